// A serially attached terminal for the end-to-end tests on the real
// library: a private home whose activation names the simulator's link, the
// receipt recorder installed, and spmsim --terminal on that link once
// started. Going away, it stops the service, then the simulator, which must
// exit cleanly (in sanitizer builds: having found nothing to report).
// The test's main thread only.
#pragma once

#include "RYNService.h"
#include "e2e_app.h"
#include "test_util.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace ryn::test {

class SerialTerminal {
public:
    SerialTerminal() {
        setenv("RYN_HOME", home.path().c_str(), 1);
        writeFile(home.file(".CalvorinKestova/KestovaLinux.txt"), "Name=" + link() + ";Type=0");
        ReceiptRecorder::install();
    }
    ~SerialTerminal() {
        stopRynService();
        if (sim) {
            EXPECT_EQ(sim->quit(), 0) << sim->errText();
            sim.reset();
        }
        ReceiptRecorder::uninstall();
        unsetenv("RYN_HOME");
    }
    SerialTerminal(const SerialTerminal &) = delete;
    SerialTerminal &operator=(const SerialTerminal &) = delete;

    std::string link() const { return home.file("terminal"); }

    // Starts the simulator with `extra` arguments and waits until it is ready.
    void start(const std::vector<std::string> &extra) {
        std::vector<std::string> args{RYN_SPMSIM, "--link", link(), "--terminal"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<simtest::ChildProcess>(args);
        ASSERT_TRUE(sim->started());
        ASSERT_GE(sim->waitLine("READY ", true), 0) << sim->errText();
    }

    TempDir home;
    std::unique_ptr<simtest::ChildProcess> sim;
};

}  // namespace ryn::test
