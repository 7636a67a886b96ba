// Command line of spmsim-ip, the simulated IP-attached payment terminal.
// parseOptions is pure (no I/O) so the rules are testable; usage() is the
// --help text, which also states the approve/decline rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spmsimip {

struct Options {
    // Where the host is: given, or learnt from its discovery broadcast.
    std::string host;                 // --host
    bool listenDiscovery = false;     // --listen-discovery
    std::string bindAddress = "0.0.0.0";
    uint16_t discoveryPort = 65004;
    uint16_t channelPort = 5188;
    uint16_t servicesPort = 5186;

    bool tls = false;
    bool tls13Only = false;
    std::string caFile, certFile, keyFile;

    uint64_t declineAbove = 100000;
    uint32_t delayMs = 0;
    bool receipt = true;
    bool pushResult = false;
    uint32_t echoIntervalMs = 5000;
    uint32_t answerTimeoutMs = 10000;
    uint32_t connectTimeoutMs = 5000;
    uint32_t retryMaxMs = 10000;
    // The order of the two connections, and a pause between them (a
    // terminal that comes back on one port before the other).
    bool servicesFirst = false;       // --services-first
    bool holdSecond = false;          // --hold-second: the second waits for "connect" on stdin
    std::string merchant = "SPMSIM MERCHANT";
    std::string terminalNumber = "01";
    // Ask for the cardholder's signature during approved payments (width 0:
    // never); keep the received bitmaps in signatureOut.
    uint16_t signatureWidth = 0, signatureHeight = 0;
    std::string signatureOut;
    std::string scanCode = "4006381333931";  // what a scan started by the host reads
    std::string scanSymbology = "F";         // its symbology identifier; empty: plain events
    uint32_t scanDelayMs = 500;
    // File transfer: the store (a directory) and the host's LXTP3 port.
    std::string filesRoot;            // --files
    uint16_t filesPort = 5190;        // --files-port
    bool filesOnUpdate = false;       // --files-on-update

    // Faults for tests.
    std::string cutAnswer;            // --cut-answer echo|transaction
    bool stopReading = false;         // --stop-reading

    bool help = false;
};

// nullopt with *error set when the command line is wrong.
std::optional<Options> parseOptions(const std::vector<std::string> &args, std::string *error);

std::string usage(const std::string &program);

}  // namespace spmsimip
