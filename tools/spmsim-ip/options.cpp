/*
 * Turns the program's argument list into an Options value, or into the text of the first problem
 * found. Each option that takes a value maps to a setter that parses the value and stores it into
 * a field of the local Options. Most setters come from a few shapes: bounded number, non-zero port
 * and non-empty text. Bare flags map straight to bool fields. After the scan, rules that relate
 * options to each other run in a fixed order, and all of them are skipped when help was asked for.
 * usage returns the --help text with the program name in its first line.
 */
#include "tools/spmsim-ip/options.h"

#include "tools/terminal/signature_store.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace spmsimip {

namespace {

// Accepts only 1 to 20 ASCII digits, so signs, spaces, "0x" and trailing text that strtoull would
// tolerate are refused. errno catches 20-digit values past unsigned long long, and max bounds the
// rest. Example: "65536" with max 65535 returns false and leaves out unchanged.
bool parseUnsigned(const std::string &text, uint64_t max, uint64_t &out) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max) return false;
    out = v;
    return true;
}

// True only for a text that inet_pton reads as an IPv4 address; host names and IPv6 texts give
// false.
bool isIpv4(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

std::optional<Options> parseOptions(const std::vector<std::string> &args, std::string *error) {
    Options o;
    // Returning nullopt lets every check read "return fail(...)". A null error pointer just drops
    // the text.
    auto fail = [error](const std::string &text) {
        if (error) *error = text;
        return std::nullopt;
    };
    using Setter = std::function<bool(const std::string &)>;
    // Builds a setter for an integer field of any width: the value is bounded by max, then
    // narrowed by static_cast to the field's own type, so each max must fit that type (3600000
    // fits uint32_t). The setters hold references into o, so they are usable only during this
    // call.
    auto number = [](auto &field, uint64_t max) {
        return Setter([&field, max](const std::string &v) {
            uint64_t n = 0;
            if (!parseUnsigned(v, max, n)) return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(n);
            return true;
        });
    };
    // Port 0 is refused, so only 1 to 65535 reach the field.
    auto port = [](uint16_t &field) {
        return Setter([&field](const std::string &v) {
            uint64_t n = 0;
            if (!parseUnsigned(v, 65535, n) || n == 0) return false;
            field = uint16_t(n);
            return true;
        });
    };
    // An empty value is an error, so "--host=" cannot clear a field back to empty.
    auto text = [](std::string &field) {
        return Setter([&field](const std::string &v) {
            if (v.empty()) return false;
            field = v;
            return true;
        });
    };
    // Looked up by the option name with any "=value" already cut off; an option given twice keeps
    // its last value.
    const std::map<std::string, Setter> withValue = {
        {"--host", text(o.host)},
        {"--bind", text(o.bindAddress)},
        {"--discovery-port", port(o.discoveryPort)},
        {"--channel-port", port(o.channelPort)},
        {"--services-port", port(o.servicesPort)},
        {"--ca", text(o.caFile)},
        {"--cert", text(o.certFile)},
        {"--key", text(o.keyFile)},
        {"--decline-above", number(o.declineAbove, 999999999999ull)},
        {"--delay", number(o.delayMs, 3600000)},
        {"--echo-interval", number(o.echoIntervalMs, 3600000)},
        {"--answer-timeout", number(o.answerTimeoutMs, 3600000)},
        {"--connect-timeout", number(o.connectTimeoutMs, 600000)},
        {"--retry-max", number(o.retryMaxMs, 3600000)},
        {"--merchant", text(o.merchant)},
        {"--terminal-number", text(o.terminalNumber)},
        {"--files", text(o.filesRoot)},
        {"--files-port", port(o.filesPort)},
        {"--signature", Setter([&o](const std::string &v) {
             // parseArea writes width and height itself; its false becomes the "bad value" error.
             return simterm::parseArea(v, o.signatureWidth, o.signatureHeight);
         })},
        {"--signature-out", text(o.signatureOut)},
        {"--cut-answer", Setter([&o](const std::string &v) {
             // Any word other than these two leaves cutAnswer untouched and fails.
             if (v != "echo" && v != "transaction") return false;
             o.cutAnswer = v;
             return true;
         })},
        {"--scan-code", text(o.scanCode)},
        {"--scan-symbology", Setter([&o](const std::string &v) {
             // The value is stored before the length check. An over-long value still fails
             // parsing, so the Options holding it is discarded. An empty value is accepted.
             o.scanSymbology = v;
             return v.size() <= 16;
         })},
        {"--scan-delay", number(o.scanDelayMs, 3600000)},
    };
    // Options that take no value; "-h" is a second spelling of --help. --no-receipt is not here
    // because it clears a default instead of setting a bool.
    const std::map<std::string, bool *> flags = {
        {"--listen-discovery", &o.listenDiscovery}, {"--tls", &o.tls},
        {"--tls13-only", &o.tls13Only},             {"--push-result", &o.pushResult},
        {"--files-on-update", &o.filesOnUpdate},
        {"--help", &o.help},                        {"-h", &o.help},
        {"--stop-reading", &o.stopReading},
        {"--services-first", &o.servicesFirst},
        {"--hold-second", &o.holdSecond},
    };
    // Applied to receipt only after the help check.
    bool noReceipt = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        // Only "--" options are split, at the first '=', so "--merchant=A=B" gives the value
        // "A=B". "-h=x" stays whole and ends up as an unknown option.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // An inline value on --no-receipt (e.g. "--no-receipt=1") is cut off above and silently
        // ignored here, unlike the other flags.
        if (arg == "--no-receipt") {
            noReceipt = true;
            continue;
        }
        // Repeating a flag just sets it again; "--tls=yes" is refused.
        if (auto f = flags.find(arg); f != flags.end()) {
            if (inlineValue) return fail("option " + arg + " takes no value");
            *f->second = true;
            continue;
        }
        auto s = withValue.find(arg);
        // The message quotes the argument as typed, including any "=value".
        if (s == withValue.end()) return fail("unknown option '" + args[i] + "'");
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            // The next argument is taken as the value even when it starts with "--". For example,
            // "--host --tls" sets host to "--tls", which then fails the IPv4 check.
            if (i + 1 >= args.size()) return fail("option " + arg + " needs a value");
            value = args[++i];
        }
        if (!s->second(value)) return fail("bad value '" + value + "' for " + arg);
    }
    // With help set, none of the rules below apply, so "--help" works on an otherwise incomplete
    // command line.
    if (o.help) return o;
    o.receipt = !noReceipt;
    // The test is true when both are given or neither is. Example: with neither, host.empty() is
    // true and !listenDiscovery is true, so it fails.
    if (o.host.empty() == !o.listenDiscovery)
        return fail("give exactly one of --host ADDR and --listen-discovery");
    if (!o.host.empty() && !isIpv4(o.host)) return fail("--host needs an IPv4 address, not '" + o.host + "'");
    if (!isIpv4(o.bindAddress)) return fail("--bind needs an IPv4 address, not '" + o.bindAddress + "'");
    if (o.certFile.empty() != o.keyFile.empty()) return fail("--cert and --key go together");
    // With --listen-discovery these are accepted without --tls, since the host's broadcast can
    // switch TLS on.
    if ((o.tls13Only || !o.caFile.empty() || !o.certFile.empty()) && !o.tls && !o.listenDiscovery)
        return fail("--tls13-only, --ca, --cert and --key need --tls");
    // Lengths are counted in bytes of the given text.
    if (o.terminalNumber.size() > 8) return fail("--terminal-number takes at most 8 characters");
    if (o.scanCode.size() > 256) return fail("--scan-code takes at most 256 characters");
    // Also compared when both keep their defaults (5188 and 5186), which differ.
    if (o.channelPort == o.servicesPort) return fail("the channel and services ports must differ");
    if (o.filesOnUpdate && o.filesRoot.empty()) return fail("--files-on-update needs --files");
    return o;
}

// The help text; only the program name is spliced in.
std::string usage(const std::string &program) {
    return "Usage: " + program + R"( (--host ADDR | --listen-discovery) [options]

Plays a payment terminal attached over IP. It connects to the host's channel
port (the host sends requests, the terminal answers) and to its services port
(the terminal sends its own requests: receipt printing, pushed results, echo).

Finding the host:
  --host ADDR             connect to the host at this IPv4 address
  --listen-discovery      wait for the host's discovery broadcast and connect
                          to the address it announces (TLS when it says so)
  --bind ADDR             address to receive discovery on (default 0.0.0.0)
  --discovery-port N      UDP port of the discovery broadcast (default 65004)
  --channel-port N        host's channel port (default 5188)
  --services-port N       host's services port (default 5186)
  --connect-timeout MS    per connection attempt (default 5000)
  --retry-max MS          longest wait between reconnection attempts; the wait
                          starts at 500 ms and doubles (default 10000)
  --services-first        open the services connection before the channel
  --hold-second           open the second connection only after a "connect"
                          line on standard input (one line per connection)

TLS (the terminal is the TLS client on both connections):
  --tls                   use TLS 1.2
  --ca FILE               verify the host's certificate against this CA (PEM);
                          without it the host is not verified
  --cert FILE --key FILE  present this client certificate and key (PEM)
  --tls13-only            offer TLS 1.3 only (a terminal the host must refuse)

Payments:
  A transaction is approved unless its amount, in minor units, is above the
  --decline-above limit or its last two digits are 13 (e.g. 12.13). An amount
  that is not 1 to 12 digits is declined; a missing amount counts as 0.
  --decline-above N       decline amounts above N minor units (default 100000,
                          i.e. 1000.00)
  --delay MS              wait this long before printing and answering
  --no-receipt            do not print the receipt on the host
  --push-result           after answering, push the result on the services
                          connection as well
  --merchant TEXT         first receipt line (default "SPMSIM MERCHANT")
  --terminal-number NN    terminal number when the request has none (default 01)
  --answer-timeout MS     wait for each host answer on the services connection
                          (default 10000)
  --echo-interval MS      echo the host after this much idle time on the
                          services connection; 0 disables (default 5000).
                          Three unanswered echoes in a row drop the connections.
  --signature WxH         ask the host for the cardholder's signature (an area
                          of W by H pixels) during each approved payment
  --signature-out FILE    keep the signature bitmaps the host sends in FILE

Host requests: type "ask KIND [ARGS]" on standard input to send one on the
services connection; the checked answer comes back as an event:
  ask signature [WxH] [TIMEOUT_S] [noimage]   SIGNATURE captured|empty|refused|...
  ask message TEXT | ask message-hex HEX      MESSAGE accepted
  ask power | pda-info | addon-info | com-state
                                              POWER ..., PDA-INFO ..., ADDON-INFO ...,
                                              COM-STATE ...
  ask set-channel N                           SET-CHANNEL status=N
  ask host-by-name NAME                       HOST-BY-NAME NAME ADDRESS|-
  ask domain-name ADDRESS                     DOMAIN-NAME ADDRESS NAME|-
  ask raw HEX                                 RAW sent N bytes (no answer awaited)
An answer that breaks the message layout is reported as "<KIND> bad-answer
<why>", none in time as "<KIND> timeout".

Devices (the host drives them over the channel; see docs/simulator-ip.md):
  printer with a logo store, barcode reader, management (TMS) parameters and
  update, information, state, reset (drops the connections), backlight,
  clock, messages, shortcuts and keys.
  --scan-code TEXT        the code a scan started by the host reads
                          (default 4006381333931)
  --scan-symbology ID     its symbology identifier (default F, EAN-13; ""
                          sends plain events)
  --scan-delay MS         from the start of a scan to the code (default 500)

Commands on standard input, one per line:
  scan CODE [SYMBOLOGY]   the reader scans CODE now (sent to the host)
  scan-closed             the reader closes itself (reported to the host)
  fault TAG|any KIND      the next request with root TAG (e.g. 0x60010020) goes
                          wrong once; KIND: status N (answer status N), silent
                          (no answer), wrong-root (answer under another root),
                          drop (half the answer, then both connections close)
  fault clear             forget the faults set
  ask KIND [ARGS]         a request to the host (see "Host requests" above)
  quit                    stop

File transfer:
  --files DIR             serve DIR as the terminal's files: while connected,
                          dial the host's file transfer (LXTP3) port and let
                          the host upload, list, download and delete there
  --files-port N          the host's file transfer port (default 5190)
  --files-on-update       dial only when the host starts a software update,
                          to the server its management parameters name

Faults, for tests of the host:
  --cut-answer KIND       the first answer of KIND (echo or transaction) goes
                          out cut in half (over TLS, inside its record); the
                          channel then stays silent but open
  --stop-reading          never read the channel (a small receive window):
                          the host's requests pile up unread

Events, one per line on standard output:
  DISCOVERED <host-ip>, CONNECTED channel, CONNECTED services, TLS <cipher>,
  ECHO (the host's echo answered), ECHO-ANSWERED (the host answered ours),
  TRANSACTION <amount> <APPROVED|DECLINED>, RECEIPT printed <n lines>,
  RECEIPT failed <timeout|refused|bad-answer>, PUSHED <0|1|timeout>,
  UNSUPPORTED <tag>, DISCONNECTED, BYE; CUT when an answer was cut,
  UNANSWERED <amount> <verdict> when a disconnect cut off a payment (pushed
  after reconnection with --push-result); the answers to "ask" (SIGNATURE ...,
  MESSAGE accepted, POWER ..., and the others above); the devices' events
  (PRINTER open, PRINT text <text>, LOGO stored <name> <size>, BARCODE open
  <ms>, BARCODE sent, BARCODE delivered|not-delivered|timeout, TMS write ...,
  UPDATE done, RESET <info>, BACKLIGHT <0|1>, TIME set ..., MESSAGE <n>
  <text>, SHORTCUT <n>, KEYS <keys>, STATE <n>, FAULT ..., SCAN queued ...);
  with --files: FILES CONNECTED, FILES PUT|GET|DELETE <path> ..., FILES JOB
  <step>, FILES END, ...
Diagnostics go to standard error. Type "quit" on standard input, or send
SIGINT or SIGTERM, to stop. With --files, "files abort-after|drop-after|
stall-after BYTES" makes the next transfer fail that way after BYTES.

Exit status: 0 after a clean stop, 1 on a fatal error (e.g. the discovery port
cannot be bound, a TLS file cannot be loaded), 2 for a bad command line.
)";
}

}  // namespace spmsimip
