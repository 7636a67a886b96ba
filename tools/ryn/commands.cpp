#include "tools/ryn/commands.h"

#include "tools/ryn/diagnosis.h"
#include "tools/ryn/trace.h"

#include <unistd.h>

#include <cstdlib>

namespace ryncli {

// The command table. A new command is one Command definition and one line
// here.
std::span<const Command *const> commands() {
    static const Command *const table[] = {
        &kStatusCommand,
        &kActivateCommand,
        &kPayCommand,
        &kInfoCommand,
        &kLogCommand,
    };
    return table;
}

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
    out.set("mode", a.ip() ? "ip" : "serial");
    Json terminal = Json::object();
    terminal.set("name", a.name).set("type", a.type);
    if (a.ip()) terminal.set("address", a.address).set("tls", a.tls);
    out.set("terminal", std::move(terminal));
}

namespace {

bool fileExists(const std::string &path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

}  // namespace

std::optional<ServicePlan> planService(const Context &ctx, int defaultWait, Json &partial, int &exitCode) {
    ServicePlan plan;
    plan.waitSeconds = defaultWait;
    if (auto w = ctx.args.get("--wait")) {
        char *end = nullptr;
        const long v = strtol(w->c_str(), &end, 10);
        if (w->empty() || *end != '\0' || v < 0 || v > 3600) {
            exitCode = ctx.fail(kExitUsage, "--wait needs whole seconds from 0 to 3600");
            return std::nullopt;
        }
        plan.waitSeconds = static_cast<int>(v);
    }
    std::string problem;
    auto a = readActivation(problem);
    partial.set("activationFile", activationFile());
    if (!a) {
        partial.set("activated", false);
        exitCode = ctx.fail(kExitNotActivated, problem + " ('ryn activate' names the terminal)", partial);
        return std::nullopt;
    }
    plan.activation = *a;
    partial.set("activated", true);
    describeActivation(*a, partial);

    if (auto dir = ctx.args.get("--tls-dir")) {
        plan.tls.certificate = *dir + "/host.pem";
        plan.tls.key = *dir + "/host.key";
        plan.tls.dhParameters = *dir + "/dh.pem";
        if (fileExists(*dir + "/ca.pem")) plan.tls.ca = *dir + "/ca.pem";
    }
    if (auto v = ctx.args.get("--cert")) plan.tls.certificate = *v;
    if (auto v = ctx.args.get("--key")) plan.tls.key = *v;
    if (auto v = ctx.args.get("--dh")) plan.tls.dhParameters = *v;
    if (auto v = ctx.args.get("--ca")) plan.tls.ca = *v;
    if (const char *pw = getenv("RYN_KEY_PASSWORD")) plan.tls.keyPassword = pw;
    if (const std::string busy = serviceInUse(*a); !busy.empty()) {
        exitCode = ctx.fail(kExitFailed, busy, partial);
        return std::nullopt;
    }
    if (a->ip() && a->tls && !plan.tls.complete()) {
        exitCode = ctx.fail(kExitUsage,
                            "the activated terminal uses TLS: give --tls-dir DIR, or --cert, --key and --dh",
                            partial);
        return std::nullopt;
    }
    return plan;
}

int startAndConnect(const Context &ctx, Session &session, const ServicePlan &plan, Json &result) {
    TraceFollower trace(kDefaultTracePath);  // this run's records, for a hint
    std::vector<std::string> lines;
    std::string error;
    trace.start(lines, error);
    if (!session.start(plan.tls, error)) return ctx.fail(kExitFailed, error, result);
    if (session.waitConnected(plan.waitSeconds, !plan.activation.ip())) return kExitOk;
    if (interrupted()) return ctx.fail(kExitInterrupted, "interrupted before the terminal connected", result);
    trace.poll(lines);
    const std::string hint = diagnose(lines, plan.activation, session.linkUp());
    result.set("hint", hint);
    return ctx.fail(kExitNoTerminal,
                    "the terminal did not connect within " + std::to_string(plan.waitSeconds) + " s: " + hint, result);
}

}  // namespace ryncli
