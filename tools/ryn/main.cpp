// ryn: the command-line tool for the people who install and look after
// payment terminals. See docs/ryn.md, or `ryn --help`.
#include "tools/ryn/cli.h"
#include "tools/ryn/service_session.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    ryncli::installInterruptHandlers();
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return ryncli::runMain(args, std::cout, std::cerr);
    } catch (const std::exception &e) {
        std::cerr << "ryn: " << e.what() << '\n';
        return ryncli::kExitFailed;
    }
}
