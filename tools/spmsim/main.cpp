// spmsim: plays a serially attached payment terminal on a pseudo-terminal
// pair, for developing and testing the host library without hardware.
//
// One thread: a poll loop over the pty master, stdin (control commands),
// a signalfd (SIGINT/SIGTERM/SIGHUP), lwIP's timers and, in TUN mode, the
// TUN device whose datagrams the kernel's stack exchanges with the host.
// Events go to stdout, one per line, flushed; diagnostics go to stderr.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/spmsim/datagram_path.h"
#include "tools/spmsim/drop_rules.h"
#include "tools/spmsim/files_service.h"
#include "tools/spmsim/line.h"
#include "tools/spmsim/line_faults.h"
#include "tools/spmsim/terminal.h"
#include "tools/spmsim/terminal_service.h"
#include "tools/spmsim/tun.h"
#include "tools/spmsim/tx_queue.h"
#include "tools/terminal/host_requests.h"
#include "tools/terminal/signature_store.h"

extern "C" {
#include "lwip/netif.h"
}

namespace {

using spmsim::DatagramPath;
using spmsim::LineFaults;
using spmsim::ReadPace;
using spmsim::Direction;
using spmsim::Match;
using spmsim::PtyLine;
using spmsim::TunDevice;
using spmsim::Terminal;
using spmsim::TxQueue;

// Printed unchanged on stdout by --help, which then exits with status 0. The option names here and
// the entries of longOptions in parseArguments are two separate lists, so an option added to one
// must be added to the other.
const char kUsage[] =
    "Usage: spmsim [OPTIONS]\n"
    "Plays a serially attached payment terminal on a pseudo-terminal pair:\n"
    "answers \"CLIENT\" with \"CLIENTSERVER\", then runs a PPP server and TCP/IP\n"
    "stack (the terminal is 1.1.1.2 and assigns the host 1.1.1.1).\n"
    "\n"
    "Options:\n"
    "  --link PATH          make PATH a symbolic link to the pty's slave device;\n"
    "                       point the host at PATH (removed again on exit)\n"
    "  --silent             wait for the host's first LCP request (default)\n"
    "  --active             send our own LCP request first\n"
    "  --pap USER:PASS      require PAP authentication with these credentials\n"
    "  --pace BYTES_PER_SEC limit what the terminal writes to the line\n"
    "                       (11520 emulates 115200 baud); default unlimited\n"
    "  --echo-port N        TCP echo server on port N (repeatable)\n"
    "  --sink-port N        TCP sink on port N: reads everything, reports its\n"
    "                       size and CRC-32 at the client's FIN (repeatable)\n"
    "  --source-port N      TCP source on port N: the client asks for\n"
    "                       \"<bytes> fin|half|rst <seed>\\n\" (repeatable)\n"
    "  --terminal           the payment terminal: serves the host's channel on\n"
    "                       TCP port 5188, dials the host's services at\n"
    "                       1.1.1.1:5186 (receipts, echo); events CONNECTED\n"
    "                       channel|services, DISCONNECTED, TRANSACTION <amount>\n"
    "                       APPROVED|DECLINED, RECEIPT <outcome>, ECHO, ECHO-ANSWERED\n"
    "  --decline-above N    with --terminal: decline amounts above N minor units\n"
    "                       (default 100000); amounts ending in 13 are declined\n"
    "  --delay MS           with --terminal: wait before printing and answering\n"
    "  --echo-interval MS   with --terminal: idle time before the terminal's echo\n"
    "                       request to the host (default 5000; 0: never)\n"
    "  --signature WxH      with --terminal: ask the host for the cardholder's\n"
    "                       signature (W by H pixels) during approved payments\n"
    "  --signature-out FILE with --terminal: keep the signature bitmaps in FILE\n"
    "  --scan-code TEXT     with --terminal: the code a scan started by the host\n"
    "                       reads (default 4006381333931)\n"
    "  --scan-symbology ID  with --terminal: its symbology identifier (default F,\n"
    "                       EAN-13; \"\" sends plain events)\n"
    "  --scan-delay MS      with --terminal: from the start of a scan to the code\n"
    "                       (default 500)\n"
    "  --files DIR          serve DIR as the terminal's files: while PPP is up,\n"
    "                       dial the host's file transfer (LXTP3) port at\n"
    "                       1.1.1.1 and let the host upload, list, download and\n"
    "                       delete there; events FILES ...\n"
    "  --files-port N       the host's file transfer port (default 5190)\n"
    "  --files-on-update    with --files and --terminal: dial only when the host\n"
    "                       starts a software update, to the server the\n"
    "                       terminal's management parameters name\n"
    "  --retry-time SEC     PPP negotiation restart timer, 1-255 (default 3)\n"
    "  --escape HEX         control characters the terminal needs escaped (an\n"
    "                       async map, e.g. 000a0000 for XON/XOFF): a host that\n"
    "                       asks for less is Nak'd\n"
    "  --no-accm            reject the host's async map option\n"
    "  --mru N              MRU asked of the host, 128-1500 (default 1500)\n"
    "  --trace              PPP packet trace on stderr\n"
    "  --tun NETNS          TUN mode: lwIP does PPP only; IP datagrams go to a TUN\n"
    "                       device in network namespace NETNS (a name from\n"
    "                       'ip netns add', or a path such as /proc/PID/ns/net),\n"
    "                       where the Linux kernel is 1.1.1.2 peer 1.1.1.1 and\n"
    "                       runs the terminal's applications; IPv6 is switched\n"
    "                       off there. Not with --echo-port.\n"
    "  --drop-every N       drop every Nth IP datagram in each direction\n"
    "  --drop-rx-every N    drop every Nth IP datagram received from the host\n"
    "  --drop-tx-every N    drop every Nth IP datagram sent to the host\n"
    "  --drop-next DIR:KIND drop the next datagram of direction DIR (rx, tx) of\n"
    "                       KIND (any, syn, syn-ack, fin, rst, data, or the\n"
    "                       control frame ipcp-req, rx only); repeatable\n"
    "Line faults (on the framed bytes, each direction; the handshake is spared):\n"
    "  --corrupt N          corrupt one byte in N on average\n"
    "  --frame-drop PCT     lose PCT percent of the frames (e.g. 1 or 0.1)\n"
    "  --frame-duplicate PCT  send PCT percent of the frames twice\n"
    "  --frame-delay PCT:MS hold PCT percent of the frames (and what follows\n"
    "                       them) back by MS milliseconds\n"
    "  --stall-every MS:LEN the line stalls for LEN ms every MS ms\n"
    "  --pace-rx BYTES_PER_SEC  read what the host writes at most this fast\n"
    "  --fault-seed N       seed of the faults' random choices (default: random,\n"
    "                       printed on stderr)\n"
    "  --no-stdin           do not read commands from stdin (stop with a signal)\n"
    "  --help               this text\n"
    "\n"
    "Commands on stdin, one per line:\n"
    "  restart   the terminal reboots: queued output is lost, PPP ends, and it\n"
    "            sends exactly \"CLIENT\"\n"
    "  unplug    pull the cable: the pty is closed and the link removed\n"
    "  plug      plug it back in: a new pty, the link recreated\n"
    "  drop DIR KIND  like --drop-next, armed now\n"
    "  deaf      stop reading the line (what the host writes backs up on the\n"
    "            pty); the terminal still writes\n"
    "  hear      read the line again\n"
    "  stats     print the datagram counters (STATS line) and, with line\n"
    "            faults, their counters (FAULTS line)\n"
    "  stall MS  the line stalls for MS milliseconds in both directions\n"
    "  connect PORT BYTES [SEED]  open a TCP connection to the host's PORT,\n"
    "            send BYTES of the test pattern, close\n"
    "  hold / release  sinks stop / resume reading (their window closes)\n"
    "  ask KIND [ARGS]  with --terminal: a request to the host on the services\n"
    "            connection (signature [WxH] [TIMEOUT_S] [noimage], message TEXT,\n"
    "            message-hex HEX, power, pda-info, addon-info, com-state,\n"
    "            set-channel N, host-by-name NAME, domain-name ADDRESS, raw HEX);\n"
    "            the checked answer is an event: SIGNATURE ..., MESSAGE ..., ...\n"
    "  with --terminal, the device commands of docs/simulator-ip.md:\n"
    "  scan CODE [SYMBOLOGY], scan-closed, fault TAG|any KIND, fault clear\n"
    "  files abort-after|drop-after|stall-after BYTES  with --files: the next\n"
    "            transfer fails that way after BYTES of file data\n"
    "  quit      exit (end of stdin, SIGINT and SIGTERM do the same)\n"
    "\n"
    "Events on stdout, one per line:\n"
    "  READY <slave path>, HANDSHAKE, LCP-RX, PPP-UP <terminal> <host>,\n"
    "  PPP-DOWN, UNPLUGGED, BYE; with --tun first TUN <device>; for a one-shot\n"
    "  drop DROPPED <dir> <what> (e.g. DROPPED tx TCP SYN-ACK);\n"
    "  STATS rx <seen> dropped <n> tx <seen> dropped <n>;\n"
    "  SINK <port> <bytes> <crc32>, SINK-RESET <port> <bytes>,\n"
    "  SOURCE <port> SENT|GOT|RESET-SENT|RESET ..., CONNECT <port> SENT|FAILED ...;\n"
    "  FAULTS rx|tx frames <n> corrupted <n> dropped <n> duplicated <n>\n"
    "  delayed <n> lost <n> (after STATS, with line faults)\n";

// Everything parseArguments collects from the command line; Simulator keeps its own moved copy in
// settings_. startTerminalService later fills in service.terminal.device, which the command line
// never sets.
struct Settings {
  std::string link;
  Terminal::Options terminal;
  uint32_t pace = 0;
  uint32_t paceRx = 0;
  bool readStdin = true;
  std::string tunNetns;
  // Indexed with static_cast<int>(Direction); each entry stays 0 unless a --drop-every,
  // --drop-rx-every or --drop-tx-every option sets it, and is passed to setEvery as it stands.
  uint32_t dropEvery[2] = {0, 0};  // by Direction
  std::vector<std::pair<Direction, Match>> dropNext;
  bool terminalService = false;  // --terminal
  // Lets parseArguments reject --decline-above, --delay, --echo-interval, --signature*, and
  // --scan-* when --terminal is absent, whatever the order on the command line.
  bool terminalTuned = false;    // a --terminal setting was given
  spmsim::TerminalService::Options service;
  simterm::Device::Config device;
  spmsim::FilesService::Options files;  // --files
  spmsim::LineFaultConfig faults;
  uint64_t faultSeed = 0;
  // Separate from faultSeed because 0 is a valid seed; faultSeed() draws a random seed only when
  // this is false.
  bool faultSeedGiven = false;
  // A stallPeriodMs of 0 turns periodic stalls off. Otherwise parseArguments has already checked
  // that stallLengthMs is strictly below stallPeriodMs.
  uint32_t stallPeriodMs = 0, stallLengthMs = 0;
};

// "A:B" as two numbers within [min, max].
bool parsePair(const std::string& text, unsigned long min, unsigned long max, unsigned long* a, unsigned long* b);

// "rx syn-ack" or "rx:syn-ack".
bool parseDrop(const std::string& text, std::pair<Direction, Match>* out) {
  // The separator is the first ':' or space, so "rx:syn-ack" and "rx syn-ack" both work. For
  // "rx:syn-ack", sep is 2, the direction text is "rx", and kind is 3.
  size_t sep = text.find_first_of(": ");
  if (sep == std::string::npos) return false;
  // Skips any run of separators, so "rx: syn" is accepted too. A text such as "rx:" leaves kind at
  // npos and is refused.
  size_t kind = text.find_first_not_of(": ", sep);
  // Control frames are judged on the host's side of the line only.
  return kind != std::string::npos && spmsim::parseDirection(text.substr(0, sep), &out->first) &&
         spmsim::parseMatch(text.substr(kind), &out->second) &&
         !(out->first == Direction::kTx && out->second == Match::kIpcpRequest);
}

// Accepts only a whole decimal number within [min, max]. Out-of-range values, trailing text, and
// empty or null input all return false and leave *out untouched.
bool parseUnsigned(const char* text, unsigned long min, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  // strtoul reports overflow only by setting errno to ERANGE and never clears it, so errno must be
  // zeroed first for the check below to mean anything.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // *end != '\0' rejects trailing text such as "12ms". The '-' test is needed because strtoul
  // accepts a leading minus and negates the value, so "-1" would otherwise become the largest
  // unsigned long.
  if (errno != 0 || *end != '\0' || text[0] == '-' || v < min || v > max) {
    return false;
  }
  *out = v;
  return true;
}

// Bad command lines exit with status 2, --help exits with 0, and run() returns 1 when starting up
// fails. Scripts can use these codes to tell the three cases apart.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "spmsim: %s\nTry 'spmsim --help'.\n", message.c_str());
  std::exit(2);
}

// Long options only: the short-option string is empty. The enum values start at 1000 and above, so
// no option value can collide with a character or with the '?' that getopt_long returns on errors.
// Every error exits through usageError, so the caller receives only valid settings.
Settings parseArguments(int argc, char** argv) {
  enum {
    kLink = 1000,
    kSilent,
    kActive,
    kPap,
    kPace,
    kEcho,
    kRetry,
    kTrace,
    kNoStdin,
    kHelp,
    kTun,
    kDropEvery,
    kDropRxEvery,
    kDropTxEvery,
    kDropNext,
    kSink,
    kSource
  };
  enum {
    kTerminal = 2000,
    kDeclineAbove,
    kDelay,
    kEchoInterval,
    kSignature,
    kSignatureOut,
    kScanCode,
    kScanSymbology,
    kScanDelay,
    kFiles,
    kFilesPort,
    kFilesOnUpdate
  };
  enum { kMru = 3000 };
  enum { kEscape = 3100, kNoAccm };
  enum { kCorrupt = 3200, kFrameDrop, kFrameDuplicate, kFrameDelay, kStallEvery, kPaceRx, kFaultSeed };
  // getopt_long needs the all-zero entry at the end to find where the table stops.
  static const option longOptions[] = {
      {"link", required_argument, nullptr, kLink},       {"silent", no_argument, nullptr, kSilent},
      {"active", no_argument, nullptr, kActive},         {"pap", required_argument, nullptr, kPap},
      {"pace", required_argument, nullptr, kPace},       {"echo-port", required_argument, nullptr, kEcho},
      {"retry-time", required_argument, nullptr, kRetry}, {"trace", no_argument, nullptr, kTrace},
      {"no-stdin", no_argument, nullptr, kNoStdin},      {"help", no_argument, nullptr, kHelp},
      {"tun", required_argument, nullptr, kTun},          {"drop-every", required_argument, nullptr, kDropEvery},
      {"drop-rx-every", required_argument, nullptr, kDropRxEvery},
      {"drop-tx-every", required_argument, nullptr, kDropTxEvery},
      {"drop-next", required_argument, nullptr, kDropNext},
      {"sink-port", required_argument, nullptr, kSink},
      {"source-port", required_argument, nullptr, kSource},
      {"terminal", no_argument, nullptr, kTerminal},
      {"decline-above", required_argument, nullptr, kDeclineAbove},
      {"delay", required_argument, nullptr, kDelay},
      {"echo-interval", required_argument, nullptr, kEchoInterval},
      {"escape", required_argument, nullptr, kEscape},
      {"no-accm", no_argument, nullptr, kNoAccm},
      {"signature", required_argument, nullptr, kSignature},
      {"signature-out", required_argument, nullptr, kSignatureOut},
      {"scan-code", required_argument, nullptr, kScanCode},
      {"scan-symbology", required_argument, nullptr, kScanSymbology},
      {"scan-delay", required_argument, nullptr, kScanDelay},
      {"files", required_argument, nullptr, kFiles},
      {"files-port", required_argument, nullptr, kFilesPort},
      {"files-on-update", no_argument, nullptr, kFilesOnUpdate},
      {"mru", required_argument, nullptr, kMru},
      {"corrupt", required_argument, nullptr, kCorrupt},
      {"frame-drop", required_argument, nullptr, kFrameDrop},
      {"frame-duplicate", required_argument, nullptr, kFrameDuplicate},
      {"frame-delay", required_argument, nullptr, kFrameDelay},
      {"stall-every", required_argument, nullptr, kStallEvery},
      {"pace-rx", required_argument, nullptr, kPaceRx},
      {"fault-seed", required_argument, nullptr, kFaultSeed},
      {nullptr, 0, nullptr, 0}};
  Settings s;
  // Turns off getopt_long's own error messages; the default branch below reports errors in this
  // program's own format instead.
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, "", longOptions, nullptr);
    if (c == -1) {
      break;
    }
    unsigned long v = 0;
    switch (c) {
      case kLink:
        // Every option with required_argument gets a non-null optarg from getopt_long, so checking
        // its first character for an empty value is enough.
        if (optarg[0] == '\0') usageError("--link needs a path");
        s.link = optarg;
        break;
      case kSilent:
        s.terminal.ppp.active = false;
        break;
      case kActive:
        s.terminal.ppp.active = true;
        break;
      case kPap: {
        std::string arg = optarg;
        size_t colon = arg.find(':');
        // Refuses an empty user name (a colon at position 0) but allows an empty password. For
        // example, "u:" gives papUser "u" and papPassword "".
        if (colon == std::string::npos || colon == 0) usageError("--pap wants USER:PASS");
        s.terminal.ppp.papUser = arg.substr(0, colon);
        s.terminal.ppp.papPassword = arg.substr(colon + 1);
        // PAP carries the peer id and the password, each behind a one-octet length, so 255 bytes
        // is the most either can hold.
        if (s.terminal.ppp.papUser.size() > 255 || s.terminal.ppp.papPassword.size() > 255) {
          usageError("--pap: user name and password are limited to 255 bytes each");
        }
        break;
      }
      case kPace:
        if (!parseUnsigned(optarg, 1, 100000000, &v)) usageError("--pace wants bytes per second (1-100000000)");
        s.pace = static_cast<uint32_t>(v);
        break;
      case kEcho:
        if (!parseUnsigned(optarg, 1, 65535, &v)) usageError("--echo-port wants a TCP port (1-65535)");
        s.terminal.echoPorts.push_back(static_cast<uint16_t>(v));
        break;
      case kSink:
      case kSource:
        if (!parseUnsigned(optarg, 1, 65535, &v)) usageError("--sink-port/--source-port want a TCP port (1-65535)");
        (c == kSink ? s.terminal.sinkPorts : s.terminal.sourcePorts).push_back(static_cast<uint16_t>(v));
        break;
      case kTerminal:
        s.terminalService = true;
        break;
      case kDeclineAbove:
        // The upper bound needs more than 32 bits and the value is stored unchanged in
        // declineAbove.
        if (!parseUnsigned(optarg, 0, 999999999999ul, &v)) usageError("--decline-above wants minor units (0-999999999999)");
        s.service.terminal.rule.declineAbove = v;
        s.terminalTuned = true;
        break;
      case kDelay:
      case kEchoInterval:
        if (!parseUnsigned(optarg, 0, 3600000, &v)) usageError("--delay and --echo-interval want milliseconds (0-3600000)");
        (c == kDelay ? s.service.terminal.delayMs : s.service.terminal.echoIntervalMs) = static_cast<uint32_t>(v);
        s.terminalTuned = true;
        break;
      case kSignature:
        if (!simterm::parseArea(optarg, s.service.terminal.signatureWidth, s.service.terminal.signatureHeight)) {
          usageError("--signature wants WIDTHxHEIGHT (1-65535 each)");
        }
        s.terminalTuned = true;
        break;
      case kSignatureOut: {
        if (optarg[0] == '\0') usageError("--signature-out needs a path");
        std::string path = optarg;
        // The lambda holds its own std::string copy of the path. Each signature bitmap is then
        // written through storeSignatureFile to that path, and its result is returned.
        s.service.terminal.storeSignature = [path](const std::string& bitmap) {
          return simterm::storeSignatureFile(path, bitmap);
        };
        s.terminalTuned = true;
        break;
      }
      case kScanCode:
        if (optarg[0] == '\0' || std::strlen(optarg) > 256) usageError("--scan-code wants 1 to 256 characters");
        s.device.scanCode = optarg;
        s.terminalTuned = true;
        break;
      case kScanSymbology:
        // The empty string is allowed here; according to the usage text, it makes the terminal
        // send plain scan events.
        if (std::strlen(optarg) > 16) usageError("--scan-symbology wants at most 16 characters");
        s.device.scanSymbology = optarg;
        s.terminalTuned = true;
        break;
      case kScanDelay:
        if (!parseUnsigned(optarg, 0, 3600000, &v)) usageError("--scan-delay wants milliseconds (0-3600000)");
        s.device.scanDelayMs = static_cast<uint32_t>(v);
        s.terminalTuned = true;
        break;
      case kFiles:
        if (optarg[0] == '\0') usageError("--files needs a directory");
        s.files.root = optarg;
        break;
      case kFilesPort:
        if (!parseUnsigned(optarg, 1, 65535, &v)) usageError("--files-port wants a TCP port (1-65535)");
        s.files.port = static_cast<uint16_t>(v);
        break;
      case kFilesOnUpdate:
        s.files.onUpdate = true;
        break;
      case kRetry:
        if (!parseUnsigned(optarg, 1, 255, &v)) usageError("--retry-time wants seconds (1-255)");
        s.terminal.ppp.retrySeconds = static_cast<int>(v);
        break;
      case kMru:
        if (!parseUnsigned(optarg, 128, 1500, &v)) usageError("--mru wants a size (128-1500)");
        s.terminal.ppp.mru = static_cast<int>(v);
        break;
      case kTrace:
        s.terminal.ppp.trace = true;
        break;
      case kEscape: {
        char* end = nullptr;
        errno = 0;
        // Base 16, so both "000a0000" and a "0x"-prefixed map are parsed. The map must be checked
        // against 0xFFFFFFFF because unsigned long can be wider than 32 bits.
        unsigned long map = std::strtoul(optarg, &end, 16);
        if (optarg[0] == '\0' || *end != '\0' || errno != 0 || map > 0xFFFFFFFFul) {
          usageError("--escape wants a 32-bit hexadecimal map");
        }
        s.terminal.ppp.escape = static_cast<uint32_t>(map);
        break;
      }
      case kNoAccm:
        s.terminal.ppp.refuseAccm = true;
        break;
      case kNoStdin:
        s.readStdin = false;
        break;
      case kCorrupt:
        if (!parseUnsigned(optarg, 1, 4000000000ul, &v)) usageError("--corrupt wants N (1-4000000000): one byte in N");
        s.faults.corruptOneIn = static_cast<uint32_t>(v);
        break;
      case kFrameDrop:
      case kFrameDuplicate:
        // The pointer chooses which of the two rates the percentage goes into, so one branch
        // serves both options.
        if (!spmsim::parsePercent(optarg, c == kFrameDrop ? &s.faults.dropRate : &s.faults.duplicateRate)) {
          usageError("--frame-drop and --frame-duplicate want a percentage (0-100)");
        }
        break;
      case kFrameDelay: {
        std::string arg = optarg;
        size_t colon = arg.find(':');
        unsigned long ms = 0;
        // "1:200" gives delayRate from "1" through parsePercent and delayMs 200 from the text
        // after the colon. If the colon is missing, evaluation stops at the first test, so the
        // substr calls never see npos.
        if (colon == std::string::npos || !spmsim::parsePercent(arg.substr(0, colon), &s.faults.delayRate) ||
            !parseUnsigned(arg.c_str() + colon + 1, 1, 600000, &ms)) {
          usageError("--frame-delay wants PCT:MS (a percentage, 1-600000 ms)");
        }
        s.faults.delayMs = static_cast<uint32_t>(ms);
        break;
      }
      case kStallEvery: {
        unsigned long period = 0, length = 0;
        // Both parts must be in 1-3600000, and the length must be strictly below the period. For
        // example, "1000:200" is accepted, while "1000:1000" is refused because the line would
        // never be free.
        if (!parsePair(optarg, 1, 3600000, &period, &length) || length >= period) {
          usageError("--stall-every wants PERIOD:LENGTH in ms (1-3600000, LENGTH below PERIOD)");
        }
        s.stallPeriodMs = static_cast<uint32_t>(period);
        s.stallLengthMs = static_cast<uint32_t>(length);
        break;
      }
      case kPaceRx:
        if (!parseUnsigned(optarg, 1, 100000000, &v)) usageError("--pace-rx wants bytes per second (1-100000000)");
        s.paceRx = static_cast<uint32_t>(v);
        break;
      case kFaultSeed:
        // ~0ul as the maximum admits any unsigned long as a seed.
        if (!parseUnsigned(optarg, 0, ~0ul, &v)) usageError("--fault-seed wants a number");
        s.faultSeed = v;
        s.faultSeedGiven = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        std::exit(0);
      case kTun:
        if (optarg[0] == '\0') usageError("--tun needs a network namespace");
        s.tunNetns = optarg;
        break;
      case kDropEvery:
      case kDropRxEvery:
      case kDropTxEvery:
        if (!parseUnsigned(optarg, 1, 1000000, &v)) usageError("--drop-*every wants a count (1-1000000)");
        // --drop-every sets both directions, and each of the other two options sets only its own.
        // For example, with kDropRxEvery the first test is true (rx is set) and the second is
        // false (tx is left alone).
        if (c != kDropTxEvery) s.dropEvery[static_cast<int>(Direction::kRx)] = static_cast<uint32_t>(v);
        if (c != kDropRxEvery) s.dropEvery[static_cast<int>(Direction::kTx)] = static_cast<uint32_t>(v);
        break;
      case kDropNext: {
        std::pair<Direction, Match> rule;
        if (!parseDrop(optarg, &rule)) {
          usageError("--drop-next wants DIR:KIND (DIR rx or tx; KIND any, syn, syn-ack, fin, rst, data, ipcp-req)");
        }
        s.dropNext.push_back(rule);
        break;
      }
      default:
        // A set optopt means a known option came without its value. Otherwise the word itself is
        // unknown. argv[optind - 1] is the word getopt_long just rejected.
        if (optopt != 0) {
          usageError(std::string("option ") + argv[optind - 1] + " needs a value");
        }
        usageError(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  // The program takes no positional arguments, so anything left after the options is an error.
  if (optind < argc) {
    usageError(std::string("unexpected argument: ") + argv[optind]);
  }
  // The cross-option checks run only after every option has been read, so they do not depend on
  // the order of the options on the command line.
  if (!s.tunNetns.empty() && !s.terminal.echoPorts.empty()) {
    usageError("--echo-port has no effect with --tun (run the server in the namespace)");
  }
  if (!s.tunNetns.empty() && (!s.terminal.sinkPorts.empty() || !s.terminal.sourcePorts.empty())) {
    usageError("--sink-port and --source-port have no effect with --tun (run the program in the namespace)");
  }
  if (s.terminalService && !s.tunNetns.empty()) {
    usageError("--terminal does not work with --tun (the kernel in the namespace has the terminal's IP)");
  }
  for (uint16_t port : s.terminal.echoPorts) {
    // Compares against the service's channel port, which is still at its default because no option
    // changes it.
    if (s.terminalService && port == s.service.channelPort) usageError("--terminal serves port 5188; choose another --echo-port");
  }
  if (s.files.onUpdate && (s.files.root.empty() || !s.terminalService)) {
    usageError("--files-on-update needs --files and --terminal (the update comes over the channel)");
  }
  if (!s.files.root.empty() && !s.tunNetns.empty()) {
    usageError("--files does not work with --tun (the kernel in the namespace has the terminal's IP)");
  }
  if (s.terminalTuned && !s.terminalService) {
    usageError("--decline-above, --delay, --echo-interval, --signature* and --scan-* need --terminal");
  }
  return s;
}

// Splits at the first colon and holds both halves to the same range. For example, "1000:200" gives
// *a = 1000 and *b = 200; text without a colon is refused.
bool parsePair(const std::string& text, unsigned long min, unsigned long max, unsigned long* a, unsigned long* b) {
  size_t colon = text.find(':');
  return colon != std::string::npos && parseUnsigned(text.substr(0, colon).c_str(), min, max, a) &&
         parseUnsigned(text.c_str() + colon + 1, min, max, b);
}

// Uses the monotonic clock in microseconds, so wall-clock changes do not move any deadline.
// Millisecond values elsewhere are derived from this as nowUs() / 1000.
uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The flush after each line lets a reader on a pipe see every event as soon as it happens, instead
// of when the stdio buffer fills.
void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The Line of the terminal: a pace-limited queue in front of the pty.
class QueuedLine : public Terminal::Line {
 public:
  // faults: the line faults toward the host; newSession runs when the
  // terminal starts a new session on the line (its handshake texts).
  QueuedLine(PtyLine& pty, TxQueue& queue, LineFaults& faults, std::function<void()> newSession)
      : pty_(pty), queue_(queue), faults_(faults), newSession_(std::move(newSession)) {}

  // Fast path: with no active faults, nothing held, and no stall, the bytes go straight into the
  // queue. Otherwise feed may return fewer bytes, more bytes (duplicates), or none yet (held or
  // stalled), and the queue receives whatever comes out.
  void send(const uint8_t* data, size_t len) override {
    if (!faults_.active() && faults_.held() == 0 && !faults_.stalled(nowUs())) {
      enqueue(data, len, false);
      return;
    }
    // faulted_ is a reused scratch buffer, so it must be cleared before feed appends to it.
    faulted_.clear();
    faults_.feed(data, len, nowUs(), &faulted_);
    enqueue(faulted_.data(), faulted_.size(), false);
  }
  // Starts a new line session before queuing, so faults and the frame filter do not carry state
  // from the old session into the handshake text. pushAtomic keeps that text in one piece.
  void sendAtomic(const uint8_t* data, size_t len) override {
    newSession_();
    enqueue(data, len, true);
  }
  // Output still queued and input the host wrote but nobody has read are both thrown away, and the
  // line faults start a fresh session, as on a reboot.
  void discardPending() override {
    queue_.clear();
    pty_.discardUnread();
    newSession_();
  }

  // Writes what the pace and the pty allow; never blocks.
  void pump() {
    // Bytes the faults held back and whose time has now come are queued first, so they go out
    // before the writes below.
    faulted_.clear();
    faults_.due(nowUs(), &faulted_);
    enqueue(faulted_.data(), faulted_.size(), false);
    // Loops until the queue offers nothing it may write yet (because it is empty or the pace
    // forbids it), the pty takes only part of a chunk, or the pty is closed.
    while (pty_.isOpen()) {
      TxQueue::Chunk chunk = queue_.writable(nowUs());
      if (chunk.len == 0) {
        return;
      }
      long n = pty_.write(chunk.data, chunk.len);
      if (n < 0) {
        std::fprintf(stderr, "spmsim: write to the pty failed: %s\n", std::strerror(errno));
        // Clearing the queue after a failed write stops the same bytes from being retried, and
        // failing again, on every pass of the loop.
        queue_.clear();
        return;
      }
      queue_.consume(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < chunk.len) {
        return;  // pty full: wait for POLLOUT
      }
    }
  }

 private:
  // With the cable pulled, the bytes are discarded before they reach the queue. A failed push
  // prints the warning once; the next successful push arms it again, so a long backlog does not
  // flood stderr.
  void enqueue(const uint8_t* data, size_t len, bool atomic) {
    if (!pty_.isOpen()) {
      return;  // cable pulled: the bytes go nowhere
    }
    bool ok = atomic ? queue_.pushAtomic(data, len) : queue_.push(data, len);
    if (!ok && !warned_) {
      std::fprintf(stderr, "spmsim: nobody reads the line; dropping output\n");
      warned_ = true;
    } else if (ok) {
      warned_ = false;
    }
  }

  PtyLine& pty_;
  TxQueue& queue_;
  LineFaults& faults_;
  std::function<void()> newSession_;
  std::vector<uint8_t> faulted_;
  bool warned_ = false;
};

// getrandom with flags 0 can wait until the kernel's entropy pool is ready. If it fails or returns
// a short result, the monotonic clock is used instead. run() prints the chosen seed, so a faulty
// run can be repeated with --fault-seed.
uint64_t faultSeed(const Settings& s) {
  if (s.faultSeedGiven) return s.faultSeed;
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = nowUs();
  return seed;
}

class Simulator {
 public:
  // Members are built in declaration order, not in the order of this list: settings_ comes first,
  // so the later members can read it, and line_ comes before terminal_, which receives it. The two
  // LineFaults get different seeds derived from one value, so the two directions do not make the
  // same random choices. The lambda calls newLineSession, which uses faults_ and frameFilter_;
  // both are declared before line_, so they already exist when line_ is built.
  explicit Simulator(Settings settings)
      : settings_(std::move(settings)),
        queue_(settings_.pace),
        seed_(faultSeed(settings_)),
        faults_{LineFaults(settings_.faults, seed_), LineFaults(settings_.faults, seed_ ^ 0x9e3779b97f4a7c15ull)},
        readPace_(settings_.paceRx),
        line_(pty_, queue_, faults_[kTx], [this] { newLineSession(); }),
        terminal_(settings_.terminal, line_, emit) {}

  // Start-up order: the terminal (which provides the PPP netif) comes first, then the services
  // that use that netif, then the datagram path and its drop rules, then signals, and only then
  // the pty. This order makes TUN appear before READY. On leaving the loop, the terminal sees the
  // line lost before the pty closes and BYE is printed.
  int run() {
    std::string error;
    if (!terminal_.start(&error)) {
      std::fprintf(stderr, "spmsim: %s\n", error.c_str());
      return 1;
    }
    if (settings_.terminalService && !startTerminalService()) {
      return 1;
    }
    if (!settings_.files.root.empty()) {
      files_ = std::make_unique<spmsim::FilesService>(
          settings_.files, terminal_.pppNetif(), emit,
          [](const std::string& line) { std::fprintf(stderr, "spmsim: %s\n", line.c_str()); });
    }
    if (!setUpDatagramPath()) {
      return 1;
    }
    if (!setUpSignals()) {
      return 1;
    }
    if (!plug()) {
      return 1;
    }
    if (settings_.faults.any() || settings_.stallPeriodMs != 0) {
      std::fprintf(stderr, "spmsim: line faults with --fault-seed %llu\n", static_cast<unsigned long long>(seed_));
    }
    // nextStallUs_ stays 0 without --stall-every, and stallIfDue and loop() both treat 0 as off.
    if (settings_.stallPeriodMs != 0) nextStallUs_ = nowUs() + uint64_t{settings_.stallPeriodMs} * 1000u;
    loop();
    terminal_.lineLost();
    pty_.close();
    emit("BYE");
    return 0;
  }

 private:
  // The payment application behind PPP (--terminal).
  bool startTerminalService() {
    // device_ owns the device, and the service receives only a raw pointer to it through its
    // options. device_ is declared before service_, so it is destroyed after service_.
    device_ = std::make_unique<simterm::Device>(settings_.device);
    settings_.service.terminal.device = device_.get();
    service_ = std::make_unique<spmsim::TerminalService>(
        settings_.service, terminal_.pppNetif(),
        [this](const std::string& line) {
          emit(line);
          // The update goes to the server the management parameters name.
          if (line == "UPDATE done" && files_) files_->updateTo(device_->tmsAddress(), static_cast<uint16_t>(device_->tmsPort()));
        },
        [](const std::string& line) { std::fprintf(stderr, "spmsim: %s\n", line.c_str()); });
    std::string error;
    if (!service_->start(&error)) {
      std::fprintf(stderr, "spmsim: terminal: %s\n", error.c_str());
      return false;
    }
    return true;
  }

  // The three signals are blocked before the signalfd is created, so they wait to be read through
  // the fd instead of killing the process.
  bool setUpSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
      std::perror("spmsim: sigprocmask");
      return false;
    }
    signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) {
      std::perror("spmsim: signalfd");
      return false;
    }
    // With SIGPIPE ignored, a write to a peer that has gone away fails with EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }

  // The drop rules are installed in both modes. Without --tun the function stops here, and lwIP's
  // own stack handles the datagrams. With --tun, datagrams from the host are written to the TUN
  // device, and each failed write is only counted in tunWriteLosses_.
  bool setUpDatagramPath() {
    path_ = std::make_unique<DatagramPath>(terminal_.pppNetif(), emit);
    for (Direction d : {Direction::kRx, Direction::kTx}) {
      path_->rules().setEvery(d, settings_.dropEvery[static_cast<int>(d)]);
    }
    for (const auto& rule : settings_.dropNext) path_->rules().armOnce(rule.first, rule.second);
    if (settings_.tunNetns.empty()) {
      return true;
    }
    std::string error;
    if (!tun_.open(settings_.tunNetns, &error)) {
      std::fprintf(stderr, "spmsim: %s\n", error.c_str());
      return false;
    }
    path_->forwardTo([this](const uint8_t* data, size_t len) {
      if (!tun_.write(data, len)) ++tunWriteLosses_;
    });
    emit("TUN " + tun_.name());
    return true;
  }

  // Datagrams from the kernel go out on the line; bounded per call so the
  // line and the timers get their turn.
  void readTun() {
    // Handles at most 64 datagrams per call. A read of 0 ends the batch quietly, and only a
    // negative result is reported.
    for (int i = 0; i < 64; ++i) {
      long n = tun_.read(tunBuffer_.data(), tunBuffer_.size());
      if (n <= 0) {
        if (n < 0) std::fprintf(stderr, "spmsim: reading the TUN device failed: %s\n", std::strerror(errno));
        return;
      }
      path_->sendToHost(tunBuffer_.data(), static_cast<size_t>(n));
    }
  }

  // The kernel must not send more than the PPP link carries.
  void followLinkMtu() {
    // Runs once per loop pass. The TUN MTU changes only when the PPP netif reports a different
    // value of at least 68, the IPv4 minimum, so smaller values are left alone.
    struct netif* nif = terminal_.pppNetif();
    if (tun_.isOpen() && nif->mtu >= kMinimumIpMtu && nif->mtu != tun_.mtu() && !tun_.setMtu(nif->mtu)) {
      std::fprintf(stderr, "spmsim: setting the MTU of %s failed: %s\n", tun_.name().c_str(), std::strerror(errno));
    }
  }

  // Opens a new pty, then clears old output and fault state. noHostUntilUs_ is reset so the new
  // master is polled at once. lineLost comes after the open, so the terminal starts afresh on the
  // new line before READY names the slave path.
  bool plug() {
    std::string error;
    if (!pty_.open(settings_.link, &error)) {
      std::fprintf(stderr, "spmsim: %s\n", error.c_str());
      return false;
    }
    queue_.clear();
    newLineSession();
    noHostUntilUs_ = 0;
    terminal_.lineLost();  // a fresh terminal on a fresh line
    emit("READY " + pty_.slavePath());
    return true;
  }

  // The terminal learns of the loss first, then queued output and fault state are dropped, and
  // only then is the pty closed.
  void unplug() {
    terminal_.lineLost();
    queue_.clear();
    newLineSession();
    pty_.close();
    emit("UNPLUGGED");
  }

  // Trailing CR, space, and tab are trimmed, so CRLF input works, and then leading blanks are
  // removed. The built-in commands are tried first. After them come "files " (only with --files),
  // "ask ", and then the device's commands (with --terminal). Anything left over is unknown.
  void command(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    text = start == std::string::npos ? std::string() : text.substr(start);
    if (text.empty()) {
      return;
    }
    if (text == "quit") {
      quit_ = true;
    } else if (text == "restart") {
      if (!pty_.isOpen()) {
        std::fprintf(stderr, "spmsim: restart: the line is unplugged\n");
        return;
      }
      terminal_.restart();
    } else if (text == "unplug") {
      if (!pty_.isOpen()) {
        std::fprintf(stderr, "spmsim: unplug: already unplugged\n");
        return;
      }
      unplug();
    } else if (text == "plug") {
      if (pty_.isOpen()) {
        std::fprintf(stderr, "spmsim: plug: already plugged in\n");
        return;
      }
      if (!plug()) {
        std::fprintf(stderr, "spmsim: plug failed; still unplugged\n");
      }
    } else if (text.compare(0, 5, "drop ") == 0) {
      std::pair<Direction, Match> rule;
      if (!parseDrop(text.substr(5), &rule)) {
        std::fprintf(stderr, "spmsim: drop wants DIR KIND (DIR rx or tx; KIND any, syn, syn-ack, fin, rst, data, ipcp-req)\n");
        return;
      }
      path_->rules().armOnce(rule.first, rule.second);
    } else if (text == "stats") {
      emit(path_->statsLine());
      if (settings_.faults.any() || settings_.stallPeriodMs != 0) {
        emit(faultsLine("rx", faults_[kRx].counts()));
        emit(faultsLine("tx", faults_[kTx].counts()));
      }
    } else if (text.compare(0, 6, "stall ") == 0) {
      unsigned long ms = 0;
      if (!parseUnsigned(text.c_str() + 6, 1, 3600000, &ms)) {
        std::fprintf(stderr, "spmsim: stall wants milliseconds (1-3600000)\n");
        return;
      }
      stallLine(ms);
    } else if (text.compare(0, 8, "connect ") == 0) {
      unsigned port = 0;
      unsigned long long bytes = 0;
      unsigned long seed = 1;
      std::string error;
      // At least PORT and BYTES must be read; SEED stays 1 when it is left out. Port 0 and values
      // above 65535 are refused before the narrowing cast.
      if (std::sscanf(text.c_str() + 8, "%u %llu %lu", &port, &bytes, &seed) < 2 || port == 0 || port > 65535) {
        std::fprintf(stderr, "spmsim: connect wants PORT BYTES [SEED]\n");
      } else if (!terminal_.apps().connect(static_cast<uint16_t>(port), bytes, static_cast<uint32_t>(seed), &error)) {
        emit("CONNECT " + std::to_string(port) + " FAILED " + error);
      }
    } else if (text == "hold" || text == "release") {
      terminal_.apps().hold(text == "hold");
    } else if (text == "deaf" || text == "hear") {
      deaf_ = text == "deaf";
    } else if (text.compare(0, 6, "files ") == 0 && files_) {
      std::string error;
      if (!files_->command(text.substr(6), &error)) std::fprintf(stderr, "spmsim: %s\n", error.c_str());
    } else if (text.compare(0, 4, "ask ") == 0) {
      std::string error;
      const auto request = simterm::parseHostRequest(text.substr(4), &error);
      if (!request) {
        std::fprintf(stderr, "spmsim: ask: %s\n", error.c_str());
      } else if (!service_) {
        std::fprintf(stderr, "spmsim: ask needs --terminal\n");
      } else {
        // The service and the device are given times in milliseconds from the same monotonic clock
        // the loop uses for its waits.
        service_->ask(*request, nowUs() / 1000u);
      }
    } else if (device_) {
      std::string error;
      // A successful device command may return an event line, which is printed. A failure is
      // reported on stderr only.
      if (auto done = device_->command(text, nowUs() / 1000u, &error)) {
        emit(*done);
      } else {
        std::fprintf(stderr, "spmsim: '%s': %s\n", text.c_str(), error.c_str());
      }
    } else {
      std::fprintf(stderr, "spmsim: unknown command '%s' (commands: restart, unplug, plug, drop, stats, stall, connect, hold, release, deaf, hear, files, ask, quit)\n",
                   text.c_str());
    }
  }

  // Each read appends up to 512 bytes to pendingCommand_, and every complete line is run in order.
  // On end of input, a last line without a newline is still run, and then the program quits.
  void readStdin() {
    char buf[512];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      std::fprintf(stderr, "spmsim: stdin: %s; stopping\n", std::strerror(errno));
      quit_ = true;
      return;
    }
    if (n == 0) {
      if (!pendingCommand_.empty()) command(pendingCommand_);
      quit_ = true;  // end of the control stream
      return;
    }
    pendingCommand_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Stops at quit_, so lines after "quit" in the same read are not run.
    while (!quit_ && (nl = pendingCommand_.find('\n')) != std::string::npos) {
      std::string one = pendingCommand_.substr(0, nl);
      pendingCommand_.erase(0, nl + 1);
      command(one);
    }
    // Text with no newline within 4096 bytes is dropped, so the buffer cannot grow without limit.
    if (pendingCommand_.size() > 4096) {
      pendingCommand_.clear();  // not a command stream
    }
  }

  // Line faults: a new session on the line starts unframed, with nothing
  // held from the old one.
  void newLineSession() {
    // Resets both directions and the control-frame filter together, so no held or half-parsed
    // frame from the old session reaches the new one.
    faults_[kRx].reset();
    faults_[kTx].reset();
    frameFilter_.reset();
  }

  static std::string faultsLine(const char* dir, const spmsim::LineFaultCounts& c) {
    return std::string("FAULTS ") + dir + " frames " + std::to_string(c.frames) + " corrupted " +
           std::to_string(c.corrupted) + " dropped " + std::to_string(c.dropped) + " duplicated " +
           std::to_string(c.duplicated) + " delayed " + std::to_string(c.delayed) + " lost " + std::to_string(c.lost);
  }

  // Both directions stall until the same instant, which is now plus ms milliseconds.
  void stallLine(unsigned long ms) {
    uint64_t until = nowUs() + uint64_t{ms} * 1000u;
    faults_[kRx].stall(until);
    faults_[kTx].stall(until);
  }

  // Periodic stalls (--stall-every).
  void stallIfDue(uint64_t now) {
    // The next stall is timed from the moment this one is handled, not from when it was due. A
    // late loop pass therefore delays the schedule rather than producing catch-up stalls. For
    // example, with period 1000 and length 200, a stall handled at t makes the next one due at t +
    // 1000 ms.
    if (nextStallUs_ == 0 || now < nextStallUs_) return;
    stallLine(settings_.stallLengthMs);
    nextStallUs_ = now + uint64_t{settings_.stallPeriodMs} * 1000u;
  }

  // What the host sent, through the line faults when there are any.
  void deliver(const uint8_t* data, size_t len) {
    // A call with len 0 comes from loop() and only releases rx bytes whose delay has ended. The
    // fast path needs no configured faults, nothing held, and no stall, which covers a stall
    // started by the "stall" command.
    const uint64_t now = nowUs();
    if (!settings_.faults.any() && faults_[kRx].held() == 0 && !faults_[kRx].stalled(now)) {
      if (len > 0) toTerminal(data, len);
      return;
    }
    faultedRx_.clear();
    if (len > 0) {
      faults_[kRx].feed(data, len, now, &faultedRx_);
    } else {
      faults_[kRx].due(now, &faultedRx_);
    }
    if (!faultedRx_.empty()) toTerminal(faultedRx_.data(), faultedRx_.size());
  }

  // The host's bytes to the terminal, through the control-frame drop rules
  // while any is armed.
  void toTerminal(const uint8_t* data, size_t len) {
    // The filter is bypassed only when it holds nothing from earlier bytes and no rx control-frame
    // rule is armed. Otherwise a frame split across reads could slip past a rule.
    if (frameFilter_.idle() && !(path_ && path_->rules().framesArmed(Direction::kRx))) {
      terminal_.received(data, len);
      return;
    }
    filteredRx_.clear();
    droppedFrames_.clear();
    frameFilter_.feed(data, len, path_->rules(), Direction::kRx, &filteredRx_, &droppedFrames_);
    // Each frame a rule removed is reported as one DROPPED line, and only the remaining bytes
    // reach the terminal.
    for (const std::string& what : droppedFrames_) emit("DROPPED rx " + what);
    if (!filteredRx_.empty()) terminal_.received(filteredRx_.data(), filteredRx_.size());
  }

  // The host's bytes may be read now: the read pace has credit and the
  // faults do not hold too much (else the host's writes back up on the pty).
  bool mayRead(uint64_t now) {
    // Both conditions are needed: pace credit limits how fast bytes are taken, and the hold limit
    // stops delayed frames from piling up without bound. When either fails, the host's writes back
    // up in the pty.
    return readPace_.waitMs(now) == 0 && faults_[kRx].held() < kRxHoldLimit;
  }

  void readLine() {
    uint8_t buf[4096];
    // Bounded: lwIP timers and stdin must get their turn on a busy line.
    for (int i = 0; i < 16 && pty_.isOpen(); ++i) {
      // The read size shrinks to what the read pace allows now. With no credit, or with the hold
      // limit reached, the function returns without reading.
      size_t want = std::min(sizeof buf, readPace_.allowance(nowUs()));
      if (want == 0 || faults_[kRx].held() >= kRxHoldLimit) return;
      PtyLine::ReadResult r = pty_.read(buf, want);
      if (r.status == PtyLine::Status::kData) {
        readPace_.consume(r.count);
        deliver(buf, r.count);
        continue;
      }
      if (r.status == PtyLine::Status::kNoHost) {
        // No slave side open: poll again a little later instead of spinning.
        noHostUntilUs_ = nowUs() + kNoHostRetryMs * 1000u;
      } else if (r.status == PtyLine::Status::kFailed) {
        std::fprintf(stderr, "spmsim: reading the pty failed: %s; unplugging\n", std::strerror(errno));
        // A read failure is handled like a pulled cable; the user must enter "plug" to get a new
        // pty.
        unplug();
      }
      return;
    }
  }

  // Each pass writes pending output, follows the link MTU, and builds the poll set with the
  // signalfd always at index 0. It uses the smallest non-negative wait among all timers as the
  // timeout, where -1 means no deadline. After the poll, it handles ready fds and then always
  // releases held rx bytes and runs the lwIP timers, the service, and the files service.
  void loop() {
    while (!quit_) {
      line_.pump();
      followLinkMtu();
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {signalFd_, POLLIN, 0};
      int stdinIndex = -1;
      if (settings_.readStdin && stdinOpen_) {
        stdinIndex = static_cast<int>(count);
        fds[count++] = {STDIN_FILENO, POLLIN, 0};
      }
      int lineIndex = -1;
      uint64_t now = nowUs();
      int timeout = terminal_.timerWaitMs();
      if (service_) {
        int wait = service_->waitMs(now / 1000u);
        if (wait >= 0) timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      if (files_) {
        int wait = files_->waitMs(now / 1000u);
        if (wait >= 0) timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      // While no slave is open, the master is left out of the poll set and the loop only wakes
      // when the retry time comes. Polling the master then would keep waking the loop at once.
      bool hostWait = noHostUntilUs_ > now;
      stallIfDue(now);
      for (const LineFaults& f : faults_) {
        int wait = f.waitMs(now);
        if (wait >= 0) timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      if (nextStallUs_ != 0) {
        // Rounds up to whole milliseconds, so poll does not wake just before the stall is due. For
        // example, 1500 µs left gives a 2 ms timeout.
        int wait = nextStallUs_ > now ? static_cast<int>((nextStallUs_ - now + 999) / 1000) : 0;
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      if (pty_.isOpen() && !hostWait) {
        bool readable = !deaf_ && mayRead(now);
        // The pace wait applies only when the hold limit is not what stops reading. When the limit
        // is reached, the faults' own waitMs decides when held bytes move on.
        if (!deaf_ && !readable && faults_[kRx].held() < kRxHoldLimit) {
          int wait = readPace_.waitMs(now);
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        // POLLOUT is requested only when the queue may write now. A positive wait means the pace
        // holds output back, so it becomes a timeout instead.
        short events = readable ? POLLIN : 0;
        int wait = queue_.waitMs(now);
        if (wait == 0) {
          events |= POLLOUT;
        } else if (wait > 0) {
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        lineIndex = static_cast<int>(count);
        fds[count++] = {pty_.masterFd(), events, 0};
      } else if (hostWait) {
        int wait = static_cast<int>((noHostUntilUs_ - now + 999) / 1000);
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      int tunIndex = -1;
      // While the line is backed up, datagrams wait in the kernel's queue.
      if (tun_.isOpen() && queue_.size() < kTunBackpressureBytes) {
        tunIndex = static_cast<int>(count);
        fds[count++] = {tun_.fd(), POLLIN, 0};
      }
      int ready = ::poll(fds, count, timeout);
      if (ready < 0 && errno != EINTR) {
        std::perror("spmsim: poll");
        return;
      }
      if (ready > 0) {
        if (fds[0].revents & POLLIN) {
          signalfd_siginfo info;
          // Drains every pending siginfo. SIGINT, SIGTERM, and SIGHUP all end the loop alike.
          while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          }
          quit_ = true;
        }
        if (stdinIndex >= 0 && fds[stdinIndex].revents) {
          readStdin();
        }
        // The pty is checked again because a stdin command handled just above may have unplugged
        // it or quit.
        if (!quit_ && lineIndex >= 0 && pty_.isOpen() && fds[lineIndex].revents) {
          short ev = fds[lineIndex].revents;
          // POLLERR still leads to a read when reading is allowed, so the read's own status
          // decides between no host and failure. A POLLHUP without data means no slave is open,
          // and the loop retries 100 ms later.
          if ((ev & POLLIN) || ((ev & POLLERR) && !deaf_ && mayRead(nowUs()))) {
            readLine();
          } else if (ev & POLLHUP) {
            noHostUntilUs_ = nowUs() + kNoHostRetryMs * 1000u;
          }
        }
        if (!quit_ && tunIndex >= 0 && (fds[tunIndex].revents & POLLIN)) {
          readTun();
        }
      }
      // Held rx bytes are released after every pass, whether or not the poll reported anything,
      // because their release time is not tied to any fd.
      if (faults_[kRx].held() > 0) deliver(nullptr, 0);
      terminal_.runTimers();
      if (service_) service_->poll(nowUs() / 1000u);
      if (files_) files_->poll(nowUs() / 1000u);
    }
  }

  // How long to wait before polling a master with no slave open again.
  static constexpr uint64_t kNoHostRetryMs = 100;
  static constexpr size_t kTunBackpressureBytes = 16 * 1024;
  static constexpr int kMinimumIpMtu = 68;
  // Upper bound on rx bytes the line faults may hold before reading from the pty pauses.
  static constexpr size_t kRxHoldLimit = 64 * 1024;
  static constexpr int kRx = static_cast<int>(Direction::kRx);
  static constexpr int kTx = static_cast<int>(Direction::kTx);

  Settings settings_;
  PtyLine pty_;
  TxQueue queue_;
  uint64_t seed_;
  // Indexed with kRx and kTx, which are Direction values cast to int.
  LineFaults faults_[2];  // by Direction
  ReadPace readPace_;
  uint64_t nextStallUs_ = 0;
  std::vector<uint8_t> faultedRx_;
  spmsim::ControlFrameFilter frameFilter_;
  std::vector<uint8_t> filteredRx_;
  std::vector<std::string> droppedFrames_;
  QueuedLine line_;
  Terminal terminal_;
  int signalFd_ = -1;
  bool stdinOpen_ = true;
  bool quit_ = false;
  uint64_t noHostUntilUs_ = 0;
  // Set by "deaf" and cleared by "hear". The terminal's writes continue while it is set.
  bool deaf_ = false;  // the line is not read (a terminal that stops reading)
  std::string pendingCommand_;
  // Declared after terminal_, so it is destroyed before the netif it was given.
  std::unique_ptr<DatagramPath> path_;
  std::unique_ptr<simterm::Device> device_;  // --terminal: kept across sessions; outlives service_
  std::unique_ptr<spmsim::TerminalService> service_;  // --terminal; destroyed before terminal_ (its netif)
  std::unique_ptr<spmsim::FilesService> files_;       // --files; likewise
  TunDevice tun_;
  // 65536 bytes holds any IPv4 datagram, whose total length field cannot exceed 65535.
  std::vector<uint8_t> tunBuffer_ = std::vector<uint8_t>(65536);
  uint64_t tunWriteLosses_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // parseArguments exits by itself on bad options and on --help, so only valid settings reach the
  // simulator.
  Settings settings = parseArguments(argc, argv);
  Simulator simulator(std::move(settings));
  return simulator.run();
}
