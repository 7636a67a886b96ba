// ryn push FILE DIR, ryn pull PATH DIR, ryn ls DIR: files on the terminal,
// through the library's file sharing (the terminal dials the host's file
// sharing port; a serial terminal through the library's bridge).
#include "tools/ryn/commands.h"
#include "tools/ryn/file_sharing.h"
#include "tools/ryn/progress.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>

namespace ryncli {

namespace {

// The port the terminal dials when --port is not given; FilesRun starts from it, parsePort may
// replace it, and it is reported as "port" in the result.
constexpr int kDefaultFilesPort = 5190;

// Everything after the last slash, or the whole string when there is none: "dir/a.bin" gives
// "a.bin", and "/HOST/" gives an empty name, which runPull refuses.
std::string lastComponent(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Callers pass paths that terminalPathValid accepted, so a slash is always found; a slash at index
// 0 means the root: "/HOST/f.bin" gives "/HOST", "/f.bin" gives "/".
std::string parentOf(const std::string &terminalPath) {
    const size_t slash = terminalPath.rfind('/');
    return slash == 0 ? "/" : terminalPath.substr(0, slash);
}

// Needs a non-empty directory, which terminalPathValid guarantees; "/HOST" and "/HOST/" both join
// with "a.bin" to "/HOST/a.bin".
std::string joinTerminal(const std::string &directory, const std::string &name) {
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The bar, on a terminal only and never with --json; redrawn at most five
// times a second (the ticks of the waits).
class Bar {
public:
    // begin_ marks the start of the elapsed time that runPush and runPull report, whether or not
    // the bar is shown.
    Bar(const Context &ctx, uint64_t total)
        : ctx_(ctx), total_(total), on_(!ctx.json && isatty(STDOUT_FILENO)),
          begin_(std::chrono::steady_clock::now()) {}

    void draw(uint64_t done) {
        if (!on_) return;
        winsize ws{};
        // The width is read on every draw, so a resized window is followed; when the query fails
        // or reports zero columns, 80 is used.
        const int width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
        // The carriage return makes each redraw overwrite the previous one on the same line.
        ctx_.out << '\r' << progressLine(done, total_, seconds(), width) << std::flush;
    }
    // The last state stays on the screen; what follows starts a new line.
    void end(uint64_t done) {
        if (!on_) return;
        draw(done);
        ctx_.out << '\n' << std::flush;
    }
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    }

private:
    const Context &ctx_;
    uint64_t total_;
    bool on_;
    std::chrono::steady_clock::time_point begin_;
};

// A terminal directory or path: absolute, no empty name.
bool terminalPathValid(const std::string &p) { return !p.empty() && p[0] == '/' && p.find("//") == std::string::npos; }

// The steps every file command shares: the service with the terminal, then
// a file sharing session, and its end.
class FilesRun {
public:
    Json &result() { return run_.result; }
    FileSharing &files() { return *files_; }
    int waitSeconds() const { return run_.waitSeconds; }

    // The command line first: a usage error comes before any other.
    int parsePort(const Context &ctx) {
        // Every command calls this before prepare, so a bad port fails without starting the
        // service.
        if (auto p = ctx.args.get("--port")) {
            char *end = nullptr;
            const long v = strtol(p->c_str(), &end, 10);
            // end must reach the end of the string, so "80x" fails, as do an empty value, "0" and
            // "65536".
            if (p->empty() || *end != '\0' || v < 1 || v > 65535)
                return ctx.fail(kExitUsage, "--port needs a TCP port (1-65535)");
            port_ = int(v);
        }
        return kExitOk;
    }

    int prepare(const Context &ctx) {
        // The 30 is the default wait in seconds that the push and pull help texts give; a failed
        // preparation is returned as it is.
        if (const int failed = run_.prepare(ctx, 30)) return failed;
        // The file sharing object exists only from here on, built from the prepared session's
        // library; files() must not be called before prepare succeeded.
        files_.emplace(run_.session.library());
        std::string error;
        if (!files_->open(error)) return ctx.fail(kExitFailed, error, run_.result);
        return kExitOk;
    }

    // The terminal connected to the service, then to the file sharing port.
    int connect(const Context &ctx) {
        if (const int failed = run_.connect(ctx)) return failed;
        // The second argument is true for a serial terminal, one whose activation has no IP
        // address; the wait for the session uses the same --wait seconds.
        const FileSharingOutcome o = files_->start(port_, !run_.activation.ip(), run_.waitSeconds);
        // Set before the outcome is checked, so every report from here on, failed or not, names
        // the port.
        run_.result.set("port", port_);
        // A start that times out means the terminal never dialled in, so it exits with the
        // no-terminal code rather than the transfer code that failed() gives.
        if (o.kind == FileSharingOutcome::Kind::TimedOut)
            return ctx.fail(kExitNoTerminal,
                            "the terminal did not open a file sharing session on port " + std::to_string(port_) +
                                " within " + std::to_string(run_.waitSeconds) + " s",
                            run_.result);
        return failed(ctx, "the file sharing session did not start", o);
    }

    // kExitOk for a call that was done; otherwise reports it and gives the
    // exit code.
    int failed(const Context &ctx, const std::string &what, const FileSharingOutcome &o) {
        using K = FileSharingOutcome::Kind;
        if (o.kind == K::Done) return kExitOk;
        // An interruption is reported without the library code fields, which only the other
        // failures set.
        if (o.kind == K::Interrupted) return ctx.fail(kExitInterrupted, what + ": interrupted", run_.result);
        run_.result.set("fileSharingCode", o.code).set("fileSharingError", fileSharingCodeName(o.code));
        const std::string why =
            o.kind == K::TimedOut ? "no answer in time" : fileSharingCodeText(o.code) + " (" + fileSharingCodeName(o.code) + ")";
        return ctx.fail(kExitTransfer, what + ": " + why, run_.result);
    }

    // A refusal the tool found itself, with the code the library would give.
    int refused(const Context &ctx, const std::string &message, int code) {
        // Writes the same two fields as failed(), so JSON readers see a refusal found by the tool
        // in the same form as one from the library.
        run_.result.set("fileSharingCode", code).set("fileSharingError", fileSharingCodeName(code));
        return ctx.fail(kExitTransfer, message, run_.result);
    }

    // Ends the session; the job is committed only when every transfer of it
    // succeeded, which is the stop's result.
    int finish(const Context &ctx) {
        // File sharing stops before the service session; the session is stopped even when the file
        // sharing stop reports a failure.
        const FileSharingOutcome o = files_->stop();
        run_.session.stop();
        return failed(ctx, "the terminal did not commit the job", o);
    }

private:
    ServiceRun run_;
    std::optional<FileSharing> files_;  // stopped before the service
    int port_ = kDefaultFilesPort;
};

std::vector<Option> filesOptions() {
    // The service options with --port added, shared by push, pull and ls.
    return serviceOptions(
        {{"--port", "PORT", "the host's file sharing port, which the terminal dials (default 5190)"}});
}

int runPush(Context &ctx) {
    FilesRun run;
    if (const int failed = run.parsePort(ctx)) return failed;
    // Indexed without a check: the command takes exactly two positionals, FILE and DIR.
    const std::string file = ctx.args.positional[0];
    const std::string directory = ctx.args.positional[1];
    // DIR is checked before FILE, so a bad DIR is a usage error even when FILE is bad too.
    if (!terminalPathValid(directory))
        return ctx.fail(kExitUsage, "DIR is a terminal directory from its root: /HOST, for example");
    // The library reads the file itself; its checks first, in words.
    struct stat st {};
    // Opened only to test that the file can be read and to stat it; the descriptor is closed at
    // once, since upload is given the path.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool readable = fd >= 0 && fstat(fd, &st) == 0;
    if (fd >= 0) close(fd);
    // When open or fstat fails, readable is false and the message is the bare "cannot read FILE";
    // a directory or device adds ": not a regular file".
    if (!readable || !S_ISREG(st.st_mode))
        return ctx.fail(kExitFile, "cannot read " + file + (readable ? ": not a regular file" : ""));
    // Accepts 1 to 4294967295 bytes: an empty file and one of exactly 4 GiB are both refused
    // before the service starts.
    if (st.st_size == 0 || uint64_t(st.st_size) > UINT32_MAX)
        return ctx.fail(kExitFile, file + " has " + std::to_string(st.st_size) +
                                       " bytes: the terminal takes files of 1 byte up to 4 GiB - 1");
    const uint64_t size = uint64_t(st.st_size);
    // Used only in the report, since upload is given the directory: "docs/a.bin" into "/HOST" is
    // reported as "/HOST/a.bin".
    const std::string target = joinTerminal(directory, lastComponent(file));

    // All local checks come before prepare, so a bad file never starts the service or waits for
    // the terminal.
    if (const int failed = run.prepare(ctx)) return failed;
    Json &result = run.result();
    // Filled before connecting, so a failed connection also reports the file, directory, target
    // path and size.
    result.set("file", file).set("directory", directory).set("path", target).set("bytes", size);
    if (const int failed = run.connect(ctx)) return failed;

    // The upload's callback redraws the bar with the watch's byte count.
    TransferWatch watch = TransferWatch::reading(file);
    Bar bar(ctx, size);
    bar.draw(0);
    const FileSharingOutcome o = run.files().upload(file, directory, [&] { bar.draw(watch.bytes()); });
    // Read before end, so elapsedMs does not include the final redraw.
    const double seconds = bar.seconds();
    // On success the bar is drawn full whatever the watch last counted; on failure it stays at the
    // last count.
    bar.end(o.kind == FileSharingOutcome::Kind::Done ? size : watch.bytes());
    if (const int failed = run.failed(ctx, "sending " + file + " failed", o)) return failed;
    // Reached only after a successful upload; the result of finish's stop decides whether the job
    // is committed.
    if (const int failed = run.finish(ctx)) return failed;

    // Truncated to whole milliseconds: 2.3456 s gives 2345.
    result.set("elapsedMs", static_cast<long long>(seconds * 1000));
    ctx.emit(result, [&](std::ostream &out) {
        out << "Sent " << printableText(file) << " (" << size << " bytes) to " << printableText(target) << '\n';
    });
    return kExitOk;
}

int runPull(Context &ctx) {
    FilesRun run;
    if (const int failed = run.parsePort(ctx)) return failed;
    const std::string path = ctx.args.positional[0];
    const std::string directory = ctx.args.positional[1];
    const std::string name = lastComponent(path);
    // A path ending in a slash has an empty last component and cannot name a file, so it is
    // refused.
    if (!terminalPathValid(path) || name.empty())
        return ctx.fail(kExitUsage, "PATH is a terminal file from its root: /HOST/file.bin, for example");
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ctx.fail(kExitFile, directory + " is not a directory");
    // Creating a file in a directory needs both write and search permission on it.
    if (access(directory.c_str(), W_OK | X_OK) != 0) return ctx.fail(kExitFile, "cannot write into " + directory);
    // The local file keeps the terminal file's name: DIR "out" and PATH "/HOST/f.bin" give
    // "out/f.bin".
    const std::string local = (directory.back() == '/' ? directory : directory + "/") + name;

    if (const int failed = run.prepare(ctx)) return failed;
    Json &result = run.result();
    result.set("path", path).set("directory", directory).set("file", local);
    if (const int failed = run.connect(ctx)) return failed;

    // The size, from the listing of its directory (the library checks the
    // download against it too).
    std::vector<TerminalEntry> entries;
    // The parent is listed under the same --wait bound, and each entry's full path is compared
    // with PATH below.
    FileSharingOutcome o = run.files().list(parentOf(path), entries, run.waitSeconds());
    if (const int failed = run.failed(ctx, "listing " + parentOf(path) + " failed", o)) return failed;
    std::optional<uint64_t> size;
    for (const TerminalEntry &e : entries)
        if (!e.directory && e.path == path) size = e.size;
    // A missing file is refused with the library's invalid-parameter code, so it exits as a
    // refused transfer does.
    if (!size) return run.refused(ctx, "the terminal has no file " + path, LXTP3_ERR_INVALID_PARAMETER);
    result.set("bytes", *size);

    // The watch counts bytes arriving in DIR, where the download writes before the file is
    // complete.
    TransferWatch watch = TransferWatch::writingInto(directory);
    Bar bar(ctx, *size);
    bar.draw(0);
    // o is reused, since the listing's outcome was already checked.
    o = run.files().download(path, directory, [&] { bar.draw(watch.bytes()); });
    const double seconds = bar.seconds();
    bar.end(o.kind == FileSharingOutcome::Kind::Done ? *size : watch.bytes());
    // The message says local is unchanged, in line with the pull help: a failed transfer leaves no
    // partial file.
    if (const int failed = run.failed(ctx, "receiving " + path + " failed (" + local + " is unchanged)", o))
        return failed;
    if (const int failed = run.finish(ctx)) return failed;

    result.set("elapsedMs", static_cast<long long>(seconds * 1000));
    ctx.emit(result, [&](std::ostream &out) {
        out << "Received " << printableText(path) << " (" << *size << " bytes) into " << printableText(local) << '\n';
    });
    return kExitOk;
}

int runLs(Context &ctx) {
    FilesRun run;
    if (const int failed = run.parsePort(ctx)) return failed;
    const std::string directory = ctx.args.positional[0];
    if (!terminalPathValid(directory))
        return ctx.fail(kExitUsage, "DIR is a terminal directory from its root: /HOST, for example");
    if (const int failed = run.prepare(ctx)) return failed;
    Json &result = run.result();
    result.set("directory", directory);
    if (const int failed = run.connect(ctx)) return failed;
    std::vector<TerminalEntry> entries;
    const FileSharingOutcome o = run.files().list(directory, entries, run.waitSeconds());
    if (const int failed = run.failed(ctx, "listing " + directory + " failed", o)) return failed;
    // The session ends before anything is printed, so the listing appears only after finish
    // succeeded.
    if (const int failed = run.finish(ctx)) return failed;

    Json list = Json::array();
    for (const TerminalEntry &e : entries) {
        list.push(Json::object()
                      .set("name", e.name)
                      .set("path", e.path)
                      .set("directory", e.directory)
                      .set("size", e.directory ? Json() : Json(e.size)));
    }
    result.set("entries", std::move(list));
    ctx.emit(result, [&](std::ostream &out) {
        for (const TerminalEntry &e : entries) {
            char line[64];
            if (e.directory)
                snprintf(line, sizeof line, "dir  %12s  ", "-");
            else
                snprintf(line, sizeof line, "file %12u  ", static_cast<unsigned>(e.size));
            // Names go through printableText, and a directory name gets a trailing slash.
            out << line << printableText(e.name) << (e.directory ? "/" : "") << '\n';
        }
        // "1 entry", but "0 entries" and "2 entries".
        out << entries.size() << (entries.size() == 1 ? " entry" : " entries") << " in " << printableText(directory)
            << '\n';
    });
    return kExitOk;
}

}  // namespace

// The two 2s match the two positionals in the usage, FILE and DIR, which runPush indexes directly.
const Command kPushCommand = {
    "push",
    "FILE DIR [--port PORT] [--wait SECONDS] [TLS options]",
    "send a file into a directory of the terminal",
    "Starts the service, waits for the terminal and its file sharing session\n"
    "and sends FILE (1 byte up to 4 GiB - 1) into the terminal directory DIR\n"
    "under its own name, with a progress bar on a terminal.\n\n"
    "Exit code 0 when the terminal has the file, 6 when FILE cannot be read,\n"
    "7 when the transfer failed (the job is then cancelled), 5 when the\n"
    "terminal did not connect.\n\n"
    "The terminal connects to this computer's file sharing port for the\n"
    "session (a serial terminal through the library's bridge on its link);\n"
    "--wait bounds the wait for the terminal and for that connection (30 s\n"
    "by default).",
    filesOptions(),
    2,
    2,
    runPush,
};

const Command kPullCommand = {
    "pull",
    "PATH DIR [--port PORT] [--wait SECONDS] [TLS options]",
    "fetch a terminal file into a directory of this computer",
    "Starts the service, waits for the terminal and its file sharing session\n"
    "and fetches the terminal file PATH into DIR under its own name, with a\n"
    "progress bar on a terminal. The file arrives in a temporary file in DIR,\n"
    "renamed when complete: a failed transfer leaves no partial file, and a\n"
    "file of that name already in DIR stays as it was.\n\n"
    "Exit code 0 when the file is in DIR, 6 when DIR is not a writable\n"
    "directory, 7 when the terminal has no such file or the transfer failed,\n"
    "5 when the terminal did not connect.",
    filesOptions(),
    2,
    2,
    runPull,
};

// The single positional is DIR, which runLs reads as positional[0].
const Command kLsCommand = {
    "ls",
    "DIR [--port PORT] [--wait SECONDS] [TLS options]",
    "list a directory of the terminal",
    "Starts the service, waits for the terminal and its file sharing session\n"
    "and lists the terminal directory DIR: files with their sizes, then the\n"
    "count.\n\n"
    "Exit code 0 when listed, 7 when the terminal refused (no such\n"
    "directory) or the session failed, 5 when the terminal did not connect.",
    filesOptions(),
    1,
    1,
    runLs,
};

}  // namespace ryncli
