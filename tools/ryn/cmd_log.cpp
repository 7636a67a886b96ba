// ryn log [--follow] [--lines N] [--file PATH] [--color WHEN]
#include "tools/ryn/commands.h"
#include "tools/ryn/trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

namespace ryncli {

namespace {

// "auto" colours only when stdout is a terminal, NO_COLOR is unset and TERM is not "dumb"; --json
// turns colour off, even with "always".
bool colourWanted(const Context &ctx, const std::string &when) {
    if (ctx.json || when == "never") return false;
    if (when == "always") return true;
    const char *term = getenv("TERM");
    return isatty(STDOUT_FILENO) && !getenv("NO_COLOR") && !(term && !strcmp(term, "dumb"));
}

// Prints from index from to the end, so a caller shows the last N lines by starting at size - N.
void print(const Context &ctx, const std::vector<std::string> &lines, size_t from, bool colour) {
    for (size_t i = from; i < lines.size(); ++i) {
        const TraceRecord r = parseTraceLine(lines[i]);
        if (!ctx.json) {
            ctx.out << renderTraceLine(r, colour) << '\n';
            continue;
        }
        Json j = Json::object();
        // A line that does not parse as a record has an empty level and becomes level null with
        // its raw text.
        if (r.level.empty()) {
            j.set("level", Json()).set("text", r.raw);
        } else {
            j.set("level", r.level).set("time", r.time).set("deltaMs", r.deltaMs).set("source", r.source)
                .set("message", r.message);
        }
        ctx.out << j.dump() << '\n';
    }
    // Flushed after each batch, so records appear at once while following.
    ctx.out.flush();
}

int runLog(Context &ctx) {
    const bool follow = ctx.args.has("--follow");
    const std::string path = ctx.args.get("--file").value_or(kDefaultTracePath);
    const std::string when = ctx.args.get("--color").value_or("auto");
    if (when != "auto" && when != "always" && when != "never")
        return ctx.fail(kExitUsage, "--color is auto, always or never");
    // The largest size_t means no limit; following shows the last 20 unless --lines says
    // otherwise.
    size_t last = follow ? 20 : static_cast<size_t>(-1);
    if (auto n = ctx.args.get("--lines")) {
        char *end = nullptr;
        const long long v = strtoll(n->c_str(), &end, 10);
        // Negative or partly numeric values are refused; 0 is allowed and shows none of the
        // existing lines.
        if (n->empty() || *end != '\0' || v < 0) return ctx.fail(kExitUsage, "--lines needs a number");
        last = static_cast<size_t>(v);
    }
    const bool colour = colourWanted(ctx, when);

    TraceFollower trace(path);
    std::vector<std::string> lines;
    std::string error;
    bool have = trace.start(lines, error);
    // An unreadable trace is an error only without --follow; following reports it and waits for
    // the file.
    if (!have && !follow) return ctx.fail(kExitFile, error);
    if (!have) ctx.err << "ryn: " << error << "; waiting for it\n";
    print(ctx, lines, lines.size() > last ? lines.size() - last : 0, colour);
    if (!follow) return kExitOk;

    while (!interrupted()) {
        timespec t{0, 200 * 1000000L};
        nanosleep(&t, nullptr);
        trace.poll(lines);
        // Printing from 0 each time expects poll to leave only the newly written records in lines.
        print(ctx, lines, 0, colour);
    }
    return kExitOk;  // following ends with Ctrl-C: that is its normal end
}

}  // namespace

const Command kLogCommand = {
    "log",
    "[--follow] [--lines N] [--file PATH] [--color WHEN]",
    "show the library's trace, oldest record first",
    "Shows the trace the library writes (/tmp/RYNLog.txt), in the order it was\n"
    "written, with the levels coloured on a terminal. With --follow, keeps\n"
    "showing new records as the library writes them (Ctrl-C ends it).\n"
    "With --json, one object per record: level, time, deltaMs, source and\n"
    "message (a line that is not a record gives level null and its text).\n\n"
    "Reading the trace does not change it; 'docs/troubleshooting.md' explains\n"
    "what to look for.",
    {
        {"--follow", nullptr, "keep showing new records", "-f"},
        {"--lines", "N", "only the last N records (default: all; 20 with --follow)", "-n"},
        {"--file", "PATH", "another trace file, e.g. one sent by a customer"},
        {"--color", "WHEN", "colour the levels: auto (on a terminal), always or never"},
    },
    0,
    0,
    runLog,
};

}  // namespace ryncli
