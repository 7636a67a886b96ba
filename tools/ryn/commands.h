// The commands of `ryn` and what they share: the options of the commands
// that run the service (how long to wait for the terminal, TLS files) and
// the checks before a start.
#pragma once

#include "tools/ryn/activation.h"
#include "tools/ryn/cli.h"
#include "tools/ryn/service_session.h"
#include "tools/ryn/trace.h"

#include <optional>
#include <string>
#include <vector>

namespace ryncli {

extern const Command kActivateCommand;
extern const Command kStatusCommand;
extern const Command kPayCommand;
extern const Command kLogCommand;
extern const Command kInfoCommand;
extern const Command kPushCommand;
extern const Command kPullCommand;
extern const Command kLsCommand;
extern const Command kCaptureCommand;

// `own` followed by --wait and the TLS options.
std::vector<Option> serviceOptions(std::vector<Option> own);

// A command that runs the service in this process: its result so far, the
// activation, the TLS files, how long to wait, and the loaded library.
struct ServiceRun {
    Json result = Json::object();
    Activation activation;
    TlsFiles tls;
    int waitSeconds = 0;
    Session session;

    // Reads --wait and the TLS options, the activation, checks that no other
    // program runs the service, and loads the library. On failure it has
    // reported it and returns the exit code; kExitOk when ready.
    int prepare(const Context &ctx, int defaultWait);
    // Starts the service (after noting where the trace ends); the exit code
    // of a failure, which it has reported, or kExitOk.
    int start(const Context &ctx);
    // Waits for the terminal, at most waitSeconds (over the serial link,
    // the link must be up too).
    bool waitConnected() { return session.waitConnected(waitSeconds, !activation.ip()); }
    // The trace records written since start().
    std::vector<std::string> traceSinceStart();
    // start() and waitConnected(). When the terminal does not connect,
    // reports that with a hint from this run's trace and returns the exit
    // code; kExitOk when it is connected.
    int connect(const Context &ctx);

private:
    TraceFollower trace_{kDefaultTracePath};
};

// The activation as JSON ("mode", "terminal").
void describeActivation(const Activation &a, Json &out);

}  // namespace ryncli
