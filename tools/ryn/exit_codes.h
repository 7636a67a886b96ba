// Exit codes of `ryn`, a promise to scripts: they keep their meaning from
// one version to the next (docs/ryn.md lists them).
#pragma once

namespace ryncli {

enum ExitCode : int {
    kExitOk = 0,            // done; `pay`: approved; `status`: terminal connected
    kExitFailed = 1,        // the library refused, did not load, or the terminal gave no answer
    kExitUsage = 2,         // bad command line
    kExitDeclined = 3,      // `pay`: the terminal answered and did not approve
    kExitNotActivated = 4,  // no activated terminal (no file, or one the service cannot use)
    kExitNoTerminal = 5,    // the terminal did not connect within --wait
    kExitFile = 6,          // a file could not be read or written (trace, activation, a file to send, a folder to fetch into, a capture)
    kExitTransfer = 7,      // push, pull, ls: the file sharing session or transfer failed (nothing partial is kept)
    kExitInterrupted = 130, // stopped by Ctrl-C or SIGTERM before the end
};

// The word for a code in JSON output ("error": {"code": ...}).
const char *exitWord(int code);

}  // namespace ryncli
