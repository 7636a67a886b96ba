/*
 * Runs ryn's command line. runMain handles the tool-level forms (no arguments, --help, --version,
 * help COMMAND) and accepts --json before the command. It then finds the command in commands(),
 * and parseArguments fills an Arguments from the remaining words. The command's run function then
 * gets a Context: emit prints either JSON or the text rendering, and fail writes the message to
 * err and, under --json, an error object to out. Help pages are laid out from the Command and
 * Option tables.
 */
#include "tools/ryn/cli.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

#ifndef RYN_VERSION
// Used when the build does not define the version.
#define RYN_VERSION "unknown"
#endif

namespace ryncli {

// These words fill the "code" member of a JSON error.
const char *exitWord(int code) {
    switch (code) {
        case kExitOk: return "ok";
        case kExitFailed: return "failed";
        case kExitUsage: return "usage";
        case kExitDeclined: return "declined";
        case kExitNotActivated: return "not-activated";
        case kExitNoTerminal: return "no-terminal";
        case kExitFile: return "file";
        case kExitTransfer: return "transfer";
        case kExitInterrupted: return "interrupted";
        default: return "unknown";
    }
}

std::optional<std::string> Arguments::get(const std::string &name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

// Each call writes one JSON line, so a streaming command produces JSON lines. The flush lets a
// reader see each result at once.
void Context::emit(const Json &result, const std::function<void(std::ostream &)> &text) const {
    if (json)
        out << result.dump() << '\n';
    else
        text(out);
    out.flush();
}

int Context::fail(ExitCode code, const std::string &message, Json partial) const {
    err << "ryn: " << message << '\n';
    // A bad command line is the caller's mistake: nothing on stdout to parse.
    if (json && code != kExitUsage) {
        // A non-object partial is replaced so that "error" can be set on it.
        if (!partial.isObject()) partial = Json::object();
        partial.set("error", Json::object().set("code", exitWord(code)).set("message", message));
        out << partial.dump() << '\n';
        out.flush();
    }
    return code;
}

const std::vector<Option> &commonOptions() {
    static const std::vector<Option> options = {
        {"--json", nullptr, "print the result as JSON on standard output (one object; one per line for a stream)"},
        {"--help", nullptr, "show this help", "-h"},
    };
    return options;
}

namespace {

const Command *findCommand(const std::string &name) {
    for (const Command *c : commands())
        if (name == c->name) return c;
    return nullptr;
}

// A command's own options are searched before the common ones, so a command option with the same
// name or alias takes precedence.
const Option *findOption(const Command &c, const std::string &name) {
    auto match = [&](const Option &o) { return name == o.name || (o.alias && name == o.alias); };
    for (const Option &o : c.options)
        if (match(o)) return &o;
    for (const Option &o : commonOptions())
        if (match(o)) return &o;
    return nullptr;
}

// Options in two columns, the help wrapped to fit 80 columns.
void printOptions(const std::vector<Option> &options, std::ostream &out) {
    // Help text starts at column 26. A head of 24 characters or more takes its own line, and the
    // help starts on the next one.
    constexpr size_t kIndent = 26, kWidth = 79;
    for (const Option &o : options) {
        // A head without an alias is indented four spaces, so its name lines up with names that
        // follow "-h, ".
        std::string head = o.alias ? std::string(o.alias) + ", " + o.name : std::string("    ") + o.name;
        if (o.value) head += std::string(" ") + o.value;
        out << "  " << head;
        if (head.size() < kIndent - 2)
            out << std::string(kIndent - 2 - head.size(), ' ');
        else
            out << "\n" << std::string(kIndent, ' ');
        std::istringstream words(o.help);
        size_t column = kIndent;
        bool first = true;
        for (std::string w; words >> w; first = false) {
            // The first word is always written on the head's line, even when it is too long to
            // fit.
            if (!first && column + 1 + w.size() > kWidth) {
                out << "\n" << std::string(kIndent, ' ');
                column = kIndent;
            } else if (!first) {
                out << ' ';
                ++column;
            }
            out << w;
            column += w.size();
        }
        out << '\n';
    }
}

// Parses one command's arguments; an empty string on success, else what is
// wrong with them.
std::string parseArguments(const Command &c, const std::vector<std::string> &args, size_t from, Arguments &parsed,
                           bool &json, bool &help) {
    bool optionsEnded = false;
    for (size_t i = from; i < args.size(); ++i) {
        std::string arg = args[i];
        // "-", words not starting with '-', and "-5" are positional, as is everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            // Negative numbers are arguments, so "pay -5" says what is wrong.
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        // Only long options take "=value": "--currency=978" becomes the option "--currency" with
        // value "978". "-x=1" is looked up whole and is rejected as unknown.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const Option *o = findOption(c, arg);
        if (!o) return "unknown option '" + arg + "' for '" + c.name + "'";
        if (!o->value) {
            if (inlineValue) return "option " + std::string(o->name) + " takes no value";
            // --json and --help set the caller's flags instead of options, so a --json given
            // before the command stays in effect.
            if (!strcmp(o->name, "--json"))
                json = true;
            else if (!strcmp(o->name, "--help"))
                help = true;
            else
                parsed.options[o->name] = "";
            continue;
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= args.size()) return "option " + std::string(o->name) + " needs a value (" + o->value + ")";
            // The next word is taken as the value even when it starts with '-'.
            value = args[++i];
        }
        // A repeated option keeps its last value.
        parsed.options[o->name] = value;
    }
    // --help skips the argument count checks, so "ryn pay --help" works without an amount.
    if (help) return "";
    if (parsed.positional.size() < c.minArgs) return std::string("'") + c.name + "' needs more arguments";
    if (parsed.positional.size() > c.maxArgs)
        return "unexpected argument '" + parsed.positional[c.maxArgs] + "' for '" + c.name + "'";
    return "";
}

}  // namespace

void printHelp(const Command *c, std::ostream &out) {
    if (c) {
        // An empty synopsis leaves no trailing space after the name.
        out << "usage: ryn " << c->name << (c->synopsis[0] ? " " : "") << c->synopsis << "\n\n"
            << c->description << "\n\noptions:\n";
        printOptions(c->options, out);
        printOptions(commonOptions(), out);
        return;
    }
    out << "usage: ryn COMMAND [ARGUMENTS] [--json] [--help]\n\n"
           "Looks after the payment terminal that this computer's point-of-sale\n"
           "application reaches through libRYNService: activates it, shows whether\n"
           "it is connected, runs a payment, moves files to and from it, reads\n"
           "the library's trace and records the serial link.\n\n"
           "commands:\n";
    for (const Command *cmd : commands()) {
        std::string head = cmd->name;
        // Names are padded to 12 columns; a longer name gets a single space before its summary.
        out << "  " << head << std::string(head.size() < 12 ? 12 - head.size() : 1, ' ') << cmd->summary << '\n';
    }
    out << "\n'ryn COMMAND --help' describes a command and its options.\n"
           "Exit codes: 0 done (approved, connected), 1 failed, 2 bad command line,\n"
           "3 payment declined, 4 no activated terminal, 5 terminal not connected,\n"
           "6 file not readable or writable, 7 file transfer failed, 130 interrupted.\n";
}

int runMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    if (args.empty()) {
        // With nothing asked for, the help goes to err and the exit code marks a usage error.
        printHelp(nullptr, err);
        return kExitUsage;
    }
    const std::string &first = args[0];
    if (first == "--help" || first == "-h") {
        printHelp(nullptr, out);
        return kExitOk;
    }
    if (first == "--version") {
        out << "ryn " << RYN_VERSION << '\n';
        return kExitOk;
    }
    if (first == "help") {
        if (args.size() < 2) {
            printHelp(nullptr, out);
            return kExitOk;
        }
        const Command *c = findCommand(args[1]);
        if (!c) {
            err << "ryn: no command '" << args[1] << "' (ryn --help lists them)\n";
            return kExitUsage;
        }
        printHelp(c, out);
        return kExitOk;
    }
    // --json may also come before the command.
    size_t at = 0;
    bool json = false;
    // Any number of leading --json words is accepted.
    while (at < args.size() && args[at] == "--json") {
        json = true;
        ++at;
    }
    if (at >= args.size()) {
        printHelp(nullptr, err);
        return kExitUsage;
    }
    const Command *c = findCommand(args[at]);
    if (!c) {
        err << "ryn: no command '" << args[at] << "' (ryn --help lists them)\n";
        return kExitUsage;
    }
    Arguments parsed;
    bool help = false;
    const std::string problem = parseArguments(*c, args, at + 1, parsed, json, help);
    if (help) {
        printHelp(c, out);
        return kExitOk;
    }
    if (!problem.empty()) {
        err << "ryn: " << problem << "\nusage: ryn " << c->name << ' ' << c->synopsis << "\n";
        return kExitUsage;
    }
    // The parsed arguments move into the Context that the command owns for its run.
    Context ctx(std::move(parsed), json, out, err);
    return c->run(ctx);
}

}  // namespace ryncli
