// ryn activate serial DEVICE | ip ADDRESS [--tls] [--name NAME]
#include "tools/ryn/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

namespace ryncli {

namespace {

// What the service will find at a serial device path, without opening it
// (opening and closing a line may drop its control lines).
std::string deviceNote(const std::string &path) {
    // Uses stat and access only, so the device is never opened.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "it does not exist now; the service waits for it to appear";
    if (!S_ISCHR(st.st_mode)) return "it is not a character device, so not a serial port";
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return "this user may not open it (on Debian, serial ports belong to the group dialout)";
    return "";
}

int runActivate(Context &ctx) {
    // Both positional words exist because the command takes exactly two arguments.
    const std::string kind = ctx.args.positional[0];
    const std::string target = ctx.args.positional[1];
    Activation a;
    std::string problem;
    if (kind == "serial") {
        // Rejected before any check, so a serial activation never carries LAN-only options.
        if (ctx.args.has("--tls") || ctx.args.has("--name"))
            return ctx.fail(kExitUsage, "--tls and --name are for a terminal on the LAN ('ryn activate ip')");
        problem = checkDevicePath(target);
        a.name = target;
        a.type = 0;
    } else if (kind == "ip") {
        problem = checkIpv4(target);
        a.address = target;
        // Without --name, the name is the address itself.
        a.name = ctx.args.get("--name").value_or(target);
        // The name is checked only when the address is valid, so one problem is reported at a
        // time.
        if (problem.empty()) problem = checkName(a.name);
        a.type = 3;
        a.tls = ctx.args.has("--tls");
    } else {
        return ctx.fail(kExitUsage, "the terminal is 'serial DEVICE' or 'ip ADDRESS', not '" + kind + "'");
    }
    // Every value problem is a usage error, and nothing is written.
    if (!problem.empty()) return ctx.fail(kExitUsage, problem);

    std::string error;
    if (!writeActivation(a, error)) return ctx.fail(kExitFile, error);

    Json result = Json::object();
    result.set("activated", true);
    describeActivation(a, result);
    result.set("activationFile", activationFile());
    // Only a serial terminal has a device to inspect. Its JSON always carries deviceNote, null
    // when there is nothing to say; a LAN result has no such member.
    const std::string note = a.ip() ? "" : deviceNote(a.name);
    if (!a.ip()) result.set("deviceNote", note.empty() ? Json() : Json(note));
    // The warning goes to err only without --json, because the JSON result already holds the note.
    if (!note.empty() && !ctx.json) ctx.err << "ryn: warning: " << a.name << ": " << note << '\n';
    ctx.emit(result, [&](std::ostream &o) {
        if (a.ip())
            o << "Activated the terminal on the LAN at " << a.address << " (" << a.name << ")"
              << (a.tls ? ", over TLS" : "") << ".\n";
        else
            o << "Activated the serial terminal on " << a.name << ".\n";
        o << "The service uses it from its next start (file " << activationFile() << ").\n";
    });
    return kExitOk;
}

}  // namespace

// Takes exactly two arguments: the kind and the target.
const Command kActivateCommand = {
    "activate",
    "serial DEVICE | ip ADDRESS [--tls] [--name NAME]",
    "choose the terminal the service connects to",
    "Makes a terminal the activated one: the service of every application of\n"
    "this user connects to it from its next start.\n\n"
    "  ryn activate serial /dev/ttyACM0     a terminal on a USB or RS232 serial port\n"
    "  ryn activate ip 10.0.0.20 --tls      a terminal on the LAN, here over TLS\n\n"
    "The choice is written to ~/.CalvorinKestova/KestovaLinux.txt (or under\n"
    "$RYN_HOME when set), replacing the previous one.",
    {
        {"--tls", nullptr, "the terminal on the LAN talks TLS 1.2 (ip only)"},
        {"--name", "NAME", "a name for the terminal on the LAN (ip only; default: its address)"},
    },
    2,
    2,
    runActivate,
};

}  // namespace ryncli
