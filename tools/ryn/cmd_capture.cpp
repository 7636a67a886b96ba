// ryn capture FILE [--seconds N]
#include "tools/ryn/commands.h"
#include "tools/ryn/diagnosis.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>

namespace ryncli {

namespace {

// What the library's trace says about its capture (its "Capture: " records).
struct CaptureReport {
    // Filled from a "cannot record the link into " record, which is followed by the refused file
    // and the reason.
    std::string refused;  // why the file was not used, or ""
    bool counted = false;
    // Filled only from a count record; counted says whether one was parsed.
    unsigned long long frames = 0, fromTerminal = 0, toTerminal = 0, bytes = 0;
    bool limitReached = false;
};

CaptureReport readReport(const std::vector<std::string> &lines) {
    CaptureReport r;
    for (const std::string &line : lines) {
        size_t at = line.find("Capture: ");
        if (at == std::string::npos) continue;
        // Skips the nine characters of "Capture: ".
        const std::string m = line.substr(at + 9);
        if (m.rfind("cannot record the link into ", 0) == 0) {
            // 28 is the length of "cannot record the link into ".
            r.refused = m.substr(28);
        } else if (m.find("reached its limit") != std::string::npos) {
            r.limitReached = true;
        } else if (size_t holds = m.find(" holds "); holds != std::string::npos &&
                   std::sscanf(m.c_str(), "%llu frames recorded (%llu from the terminal, %llu to it)", &r.frames,
                               &r.fromTerminal, &r.toTerminal) == 3) {
            r.counted = std::sscanf(m.c_str() + holds, " holds %llu bytes", &r.bytes) == 1;
        }
    }
    return r;
}

// Measured on the monotonic clock, so changes to the wall clock do not stretch or cut the capture.
double secondsSince(const timespec &begin) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - begin.tv_sec) + static_cast<double>(now.tv_nsec - begin.tv_nsec) / 1e9;
}

int runCapture(Context &ctx) {
    const std::string file = ctx.args.positional[0];
    long seconds = 0;
    if (auto s = ctx.args.get("--seconds")) {
        char *end = nullptr;
        seconds = strtol(s->c_str(), &end, 10);
        // Rejects an empty value, trailing text such as "10s", and values outside 1 to 86400.
        if (s->empty() || *end != '\0' || seconds < 1 || seconds > 86400)
            return ctx.fail(kExitUsage, "--seconds needs whole seconds from 1 to 86400");
    }
    ServiceRun run;
    // A nonzero result is already the exit code, with the failure reported.
    if (const int failed = run.prepare(ctx, 0)) return failed;
    Json &result = run.result;
    result.set("file", file);
    // The partial result, including the file, goes out with the error under --json.
    if (run.activation.ip())
        return ctx.fail(kExitFailed,
                        "a capture records the serial link, and the activated terminal is on the LAN (no link "
                        "of the library's own to record)",
                        result);

    // The library opens the capture when the service starts.
    setenv("RYN_CAPTURE", file.c_str(), 1);
    // RYN_CAPTURE must be set before this point, because the capture is opened when the service
    // starts.
    if (const int failed = run.start(ctx)) return failed;
    std::vector<std::string> lines = run.traceSinceStart();
    // A refused file already shows in the trace right after the start, so the service is stopped
    // at once instead of recording nothing.
    if (const CaptureReport early = readReport(lines); !early.refused.empty()) {
        run.session.stop();
        return ctx.fail(kExitFile, "cannot record into " + early.refused, result);
    }
    ctx.err << "Recording the link into " << file
            << (seconds ? " for " + std::to_string(seconds) + " s" : std::string(" until Ctrl-C")) << "...\n";

    timespec begin{};
    clock_gettime(CLOCK_MONOTONIC, &begin);
    bool linkSeenUp = false;
    // Polls every 100 ms until Ctrl-C, or until the limit when seconds is nonzero; seconds 0 runs
    // until interrupted.
    while (!interrupted() && (seconds == 0 || secondsSince(begin) < static_cast<double>(seconds))) {
        // Latches: a link that came up once counts even if it later went down.
        linkSeenUp = linkSeenUp || run.session.linkUp();
        timespec pause{0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    const double elapsed = secondsSince(begin);
    run.session.stop();
    // The trace read after the stop is added to the early lines before the final report is parsed.
    for (std::string &l : run.traceSinceStart()) lines.push_back(std::move(l));
    const CaptureReport report = readReport(lines);

    // Without a parsed count record, the counts are null in JSON rather than zero.
    auto count = [&](unsigned long long v) { return report.counted ? Json(v) : Json(); };
    // Rounded to the nearest second, so 9.6 s is reported as 10.
    result.set("seconds", static_cast<long long>(elapsed + 0.5))
        .set("frames", count(report.frames))
        .set("fromTerminal", count(report.fromTerminal))
        .set("toTerminal", count(report.toTerminal))
        .set("bytes", count(report.bytes))
        .set("limitReached", report.limitReached)
        .set("linkUp", linkSeenUp);
    // A diagnosis is sought only when the link never came up.
    const std::string hint = linkSeenUp ? "" : diagnose(lines, run.activation, false);
    result.set("hint", hint.empty() ? Json() : Json(hint));

    ctx.emit(result, [&](std::ostream &o) {
        o << "Capture:     " << file << '\n';
        if (report.counted)
            o << "Frames:      " << report.frames << " (" << report.fromTerminal << " from the terminal, "
              << report.toTerminal << " to it); the file holds " << report.bytes << " bytes\n";
        else
            o << "Frames:      unknown (the trace did not say)\n";
        if (report.limitReached) o << "Full:        the file reached its size limit; later frames are missing\n";
        o << "Link:        " << (linkSeenUp ? "came up (PPP)" : "never came up") << '\n';
        if (!hint.empty()) o << "Hint:        " << hint << '\n';
        o << "Read it:     tshark -r " << file << "   (or open it in Wireshark)\n";
    });
    return kExitOk;
}

}  // namespace

// Takes exactly one argument: the capture file.
const Command kCaptureCommand = {
    "capture",
    "FILE [--seconds N]",
    "record the serial link's PPP frames into a pcap file",
    "Starts the service with the link capture on and records every PPP frame\n"
    "of the serial link, both ways, into FILE (pcap, PPP in HDLC-like\n"
    "framing) until Ctrl-C, or for N seconds. PAP's password is masked; the\n"
    "rest of the traffic, payments and receipts included, is in the file:\n"
    "keep it private (the library makes it readable by you alone).\n\n"
    "An existing capture is appended to; any other existing file is refused.\n"
    "The file stops growing at 64 MiB. Read it with 'tshark -r FILE' or\n"
    "Wireshark; 'docs/troubleshooting.md' shows what to look for.\n\n"
    "Any command that runs the service records the same way with\n"
    "RYN_CAPTURE=FILE in its environment, e.g. RYN_CAPTURE=pay.pcap ryn pay 1.00.\n\n"
    "Exit code 0 when the capture ended (Ctrl-C included), 6 when FILE cannot\n"
    "hold it, 1 for a terminal on the LAN (no serial link to record).",
    {{"--seconds", "N", "stop after N seconds (default: at Ctrl-C)"}},
    1,
    1,
    runCapture,
};

}  // namespace ryncli
