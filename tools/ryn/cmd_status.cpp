// ryn status [--wait SECONDS]
#include "tools/ryn/commands.h"
#include "tools/ryn/diagnosis.h"

#include <ostream>

namespace ryncli {

namespace {

int runStatus(Context &ctx) {
    ServiceRun run;
    // The default wait here is 10 seconds, shorter than the 30 of the other commands.
    if (const int failed = run.prepare(ctx, 10)) return failed;
    const Activation &a = run.activation;
    Json &result = run.result;
    // Starting rather than connecting lets the command report even when the terminal never
    // connects.
    if (const int failed = run.start(ctx)) return failed;
    const bool connected = run.waitConnected();
    // On the LAN there is no link of its own, so the link counts as up only when the terminal
    // connected.
    const bool linkUp = a.ip() ? connected : run.session.linkUp();
    // The trace since the start is collected while the service still runs; diagnose and the serial
    // addresses are read from it.
    const std::vector<std::string> lines = run.traceSinceStart();
    run.session.stop();

    result.set("service", "started");
    LinkAddresses la;
    if (a.ip()) {
        la.host = localAddressToward(a.address);
        la.terminal = a.address;
    } else if (linkUp) {
        la = linkAddresses(lines);
    }
    auto orNull = [](const std::string &s) { return s.empty() ? Json() : Json(s); };
    Json addresses = Json::object();
    addresses.set("host", orNull(la.host)).set("terminal", orNull(la.terminal));
    // The netmask is reported only for a serial link.
    if (!a.ip()) addresses.set("netmask", orNull(la.netmask));
    result.set("link", a.ip() ? "lan" : linkUp ? "up" : "down");
    result.set("addresses", addresses);
    result.set("connected", connected);
    // A hint is computed only when the terminal did not connect.
    const std::string hint = connected ? "" : diagnose(lines, a, linkUp);
    result.set("hint", hint.empty() ? Json() : Json(hint));
    // Checked after the result is filled in, so an interruption still reports everything gathered.
    if (interrupted()) return ctx.fail(kExitInterrupted, "interrupted", result);
    // Not connecting is not a failure here: the error object is added, the full report is still
    // printed, and the exit code says no terminal.
    if (!connected)
        result.set("error", Json::object()
                                .set("code", exitWord(kExitNoTerminal))
                                .set("message", "the terminal did not connect within " +
                                                    std::to_string(run.waitSeconds) + " s"));

    ctx.emit(result, [&](std::ostream &o) {
        o << "Mode:        " << (a.ip() ? "terminal on the LAN" : "serial terminal") << '\n';
        // A LAN terminal shows its address, its name in parentheses and ", TLS" when TLS is set; a
        // serial terminal shows only its name.
        o << "Terminal:    " << (a.ip() ? a.address + " (" + a.name + ")" + (a.tls ? ", TLS" : "") : a.name) << '\n';
        o << "Activation:  " << activationFile() << '\n';
        if (!a.ip()) o << "Link:        " << (linkUp ? "up (PPP)" : "down") << '\n';
        if (!la.host.empty() || !la.terminal.empty())
            o << "Addresses:   this computer " << (la.host.empty() ? "?" : la.host) << ", terminal "
              << (la.terminal.empty() ? "?" : la.terminal) << '\n';
        o << "Connected:   "
          << (connected ? "yes" : "no, not within " + std::to_string(run.waitSeconds) + " s") << '\n';
        if (!hint.empty()) o << "Hint:        " << hint << '\n';
    });
    return connected ? kExitOk : kExitNoTerminal;
}

}  // namespace

const Command kStatusCommand = {
    "status",
    "[--wait SECONDS] [TLS options]",
    "show the activated terminal and whether it connects",
    "Shows the activated terminal, starts the service for a moment and waits\n"
    "(10 s by default) for the terminal to connect: the link state and the\n"
    "addresses (serial terminals), and whether the terminal's services\n"
    "connected. When it does not connect, a hint names the likely cause.\n\n"
    "The terminal connects to one host program at a time: while a point-of-sale\n"
    "application runs the service, stop it before asking.\n\n"
    "Exit code 0 when the terminal connected, 5 when it did not, 4 when no\n"
    "terminal is activated.",
    serviceOptions({}),
    0,
    0,
    runStatus,
};

}  // namespace ryncli
