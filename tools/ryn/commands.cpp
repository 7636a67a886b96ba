/*
 * Builds the list of `ryn` commands, adds the options that every service-running command shares,
 * and carries one service run from checks to a connected terminal. ServiceRun::prepare must come
 * first: it fills waitSeconds, activation and tls, writes the activation into result, and opens
 * the session. Only then can connect work: it calls start, waits, and if the terminal stays away,
 * turns this run's trace into a hint. Each failure goes through ctx.fail with the result built so
 * far, so error output still shows the activation.
 */
#include "tools/ryn/commands.h"

#include "tools/ryn/diagnosis.h"

#include <unistd.h>

#include <cstdlib>

namespace ryncli {

// The command table. A new command is one Command definition and one line
// here.
std::span<const Command *const> commands() {
    // A function-local static, so the array is built once; the returned span views it in the order
    // written here.
    static const Command *const table[] = {
        &kStatusCommand,
        &kActivateCommand,
        &kPayCommand,
        &kInfoCommand,
        &kPushCommand,
        &kPullCommand,
        &kLsCommand,
        &kLogCommand,
        &kCaptureCommand,
    };
    return table;
}

// The command's own options come first, then the shared ones, in the order of `shared`.
std::vector<Option> serviceOptions(std::vector<Option> own) {
    const Option shared[] = {
        {"--wait", "SECONDS", "how long to wait for the terminal to connect"},
        {"--tls-dir", "DIR",
         "TLS files for a terminal on the LAN under TLS: DIR/host.pem, DIR/host.key, DIR/dh.pem and, when "
         "present, DIR/ca.pem"},
        {"--cert", "FILE", "this computer's certificate (PEM); overrides --tls-dir"},
        {"--key", "FILE", "its private key (PEM); a pass phrase comes from $RYN_KEY_PASSWORD"},
        {"--dh", "FILE", "Diffie-Hellman parameters (PEM, 2048 bits or more)"},
        {"--ca", "FILE", "require terminals to present a certificate signed by this CA (PEM)"},
    };
    own.insert(own.end(), std::begin(shared), std::end(shared));
    return own;
}

void describeActivation(const Activation &a, Json &out) {
    // An IP activation gives "mode":"ip" and a terminal object with name, type, address and tls. A
    // serial one gives "mode":"serial" with only name and type.
    out.set("mode", a.ip() ? "ip" : "serial");
    Json terminal = Json::object();
    terminal.set("name", a.name).set("type", a.type);
    if (a.ip()) terminal.set("address", a.address).set("tls", a.tls);
    out.set("terminal", std::move(terminal));
}

namespace {

// An empty path is refused before access(); R_OK requires that this user can read the file, not
// merely that it exists.
bool fileExists(const std::string &path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

}  // namespace

int ServiceRun::prepare(const Context &ctx, int defaultWait) {
    waitSeconds = defaultWait;
    // Worked values: "30" gives 30; "30s" stops strtol at 's' and fails the *end test; "-1" and
    // "4000" fail the range. "" would pass the *end test, because strtol stops at once, so it is
    // refused by name.
    if (auto w = ctx.args.get("--wait")) {
        char *end = nullptr;
        const long v = strtol(w->c_str(), &end, 10);
        if (w->empty() || *end != '\0' || v < 0 || v > 3600)
            return ctx.fail(kExitUsage, "--wait needs whole seconds from 0 to 3600");
        waitSeconds = static_cast<int>(v);
    }
    std::string problem;
    auto a = readActivation(problem);
    // Set before the check, so a missing or unreadable activation still reports which file was
    // read.
    result.set("activationFile", activationFile());
    if (!a) {
        result.set("activated", false);
        return ctx.fail(kExitNotActivated, problem + " ('ryn activate' names the terminal)", result);
    }
    activation = *a;
    result.set("activated", true);
    describeActivation(activation, result);

    // --tls-dir fills all four paths, ca.pem only when readable. The single options below run
    // afterwards and so override it.
    if (auto dir = ctx.args.get("--tls-dir")) {
        tls.certificate = *dir + "/host.pem";
        tls.key = *dir + "/host.key";
        tls.dhParameters = *dir + "/dh.pem";
        if (fileExists(*dir + "/ca.pem")) tls.ca = *dir + "/ca.pem";
    }
    if (auto v = ctx.args.get("--cert")) tls.certificate = *v;
    if (auto v = ctx.args.get("--key")) tls.key = *v;
    if (auto v = ctx.args.get("--dh")) tls.dhParameters = *v;
    if (auto v = ctx.args.get("--ca")) tls.ca = *v;
    if (const char *pw = getenv("RYN_KEY_PASSWORD")) tls.keyPassword = pw;
    // Only an IP terminal with TLS on needs complete TLS files; a serial activation ignores them.
    if (activation.ip() && activation.tls && !tls.complete())
        return ctx.fail(kExitUsage, "the activated terminal uses TLS: give --tls-dir DIR, or --cert, --key and --dh",
                        result);
    // Checked before session.open, so nothing is loaded while another program already serves the
    // terminal.
    if (const std::string busy = serviceInUse(activation); !busy.empty())
        return ctx.fail(kExitFailed, busy, result);
    std::string error;
    if (!session.open(error)) return ctx.fail(kExitFailed, error, result);
    return kExitOk;
}

int ServiceRun::start(const Context &ctx) {
    std::vector<std::string> before;
    std::string error;
    trace_.start(before, error);  // no trace yet: everything will be this run's
    if (!session.start(tls, error)) return ctx.fail(kExitFailed, error, result);
    return kExitOk;
}

std::vector<std::string> ServiceRun::traceSinceStart() {
    std::vector<std::string> lines;
    trace_.poll(lines);
    return lines;
}

int ServiceRun::connect(const Context &ctx) {
    // A nonzero code means start() has already reported the failure.
    if (const int failed = start(ctx)) return failed;
    if (waitConnected()) return kExitOk;
    // Ctrl-C is told apart before diagnosing, so it exits with kExitInterrupted rather than with a
    // hint about the terminal.
    if (interrupted()) return ctx.fail(kExitInterrupted, "interrupted before the terminal connected", result);
    // linkUp lets diagnose tell a serial link that came up from one that never did.
    const std::string hint = diagnose(traceSinceStart(), activation, session.linkUp());
    result.set("hint", hint);
    return ctx.fail(kExitNoTerminal,
                    "the terminal did not connect within " + std::to_string(waitSeconds) + " s: " + hint, result);
}

}  // namespace ryncli
