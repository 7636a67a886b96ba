// The commands of `ryn` and what they share: the options of the commands
// that run the service (how long to wait for the terminal, TLS files) and
// the checks before a start.
#pragma once

#include "tools/ryn/activation.h"
#include "tools/ryn/cli.h"
#include "tools/ryn/service_session.h"

#include <optional>
#include <string>
#include <vector>

namespace ryncli {

extern const Command kActivateCommand;
extern const Command kStatusCommand;
extern const Command kPayCommand;
extern const Command kLogCommand;
extern const Command kInfoCommand;

// `own` followed by --wait and the TLS options.
std::vector<Option> serviceOptions(std::vector<Option> own);

// Everything a command needs before it starts the service: the activation
// and, for a terminal on the LAN under TLS, the TLS files. On failure
// `exitCode` is set (the failure already reported) and nullopt returned.
struct ServicePlan {
    Activation activation;
    TlsFiles tls;
    int waitSeconds = 0;
};
std::optional<ServicePlan> planService(const Context &ctx, int defaultWait, Json &partial, int &exitCode);

// Starts the service and waits for the terminal. When it does not connect,
// reports that with a hint from this run's trace and returns the exit code;
// kExitOk when it is connected.
int startAndConnect(const Context &ctx, Session &session, const ServicePlan &plan, Json &result);

// The activation as JSON ("mode", "terminal").
void describeActivation(const Activation &a, Json &out);

}  // namespace ryncli
