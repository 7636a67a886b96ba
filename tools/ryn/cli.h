// The command framework of `ryn`: a table of commands, each with its
// options, help text and one function that runs it. Adding a command is one
// entry in the table (commands.cpp) and one Command definition; parsing,
// --help, --json and the exit codes are shared.
//
// Everything here runs on the main thread; nothing is shared with the
// library's threads.
#pragma once

#include "tools/ryn/exit_codes.h"
#include "tools/ryn/json.h"

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ryncli {

// One option of a command. `value` names the option's value in the help
// ("SECONDS"); null for a flag. `alias` is an optional short form ("-f").
struct Option {
    const char *name;  // "--currency"
    const char *value;
    const char *help;
    const char *alias = nullptr;
};

// What the command line gave a command: its positional arguments and the
// options seen (a flag maps to "").
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::optional<std::string> get(const std::string &name) const;
};

// Where a command writes. With --json, a command prints one JSON document on
// `out` (JSON lines for a stream such as `log --follow`); messages for people
// go to `err` either way.
class Context {
public:
    Context(Arguments args, bool json, std::ostream &out, std::ostream &err)
        : args(std::move(args)), json(json), out(out), err(err) {}

    Arguments args;
    const bool json;
    std::ostream &out;
    std::ostream &err;

    // Prints the result: `result` as JSON, or `text` renders it for people.
    void emit(const Json &result, const std::function<void(std::ostream &)> &text) const;
    // Reports a failure: the message on `err`; with --json also `partial` (an
    // object, may be empty) with an "error" member on `out`, except for a
    // usage error. Returns `code`.
    int fail(ExitCode code, const std::string &message, Json partial = Json::object()) const;
};

struct Command {
    const char *name;
    const char *synopsis;     // after "ryn NAME ": "AMOUNT [--currency CODE]"
    const char *summary;      // one line for the command list
    const char *description;  // paragraphs for `ryn NAME --help`
    std::vector<Option> options;
    size_t minArgs;
    size_t maxArgs;
    int (*run)(Context &);
};

// The command table, in the order `ryn --help` lists it.
std::span<const Command *const> commands();

// Options every command takes (--json, --help).
const std::vector<Option> &commonOptions();

// Runs `ryn` with argv[1..]; returns the process's exit code.
int runMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// Prints the help of one command, or of the whole tool when `command` is null.
void printHelp(const Command *command, std::ostream &out);

}  // namespace ryncli
