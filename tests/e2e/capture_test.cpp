// The link capture end to end: the real libRYNService.so with RYN_CAPTURE
// set runs a payment over PPP to the serial simulator (lwIP, which asks for
// PAP), and Debian's tshark reads the file back: LCP, PAP with the password
// masked, IPCP, IP and TCP to the terminal's port 5188, as many frames as
// the library's trace says it recorded, readable while the service still
// runs. An unusable capture path leaves the link running. In private
// namespaces (tests/run_private.sh).
#include "RYNService.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "e2e_pay.h"
#include "e2e/serial_terminal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using simtest::ChildProcess;
using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::rynLog;

bool haveTshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

// tshark's fields for every frame of a capture, one vector per frame.
std::vector<std::vector<std::string>> tsharkFields(const std::string &file, const std::vector<std::string> &fields) {
    std::string cmd = "tshark -r '" + file + "' -T fields -E separator=/t -E occurrence=f";
    for (const auto &f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return rows;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

class LinkCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    }
    void TearDown() override { unsetenv("RYN_CAPTURE"); }
    // The terminal asks the host for the factory credentials with PAP.
    void simulator() { terminal_.start({"--pap", "bredliwat:bredliwat"}); }

    ryn::test::SerialTerminal terminal_;
    ryn::test::TempDir &home_ = terminal_.home;
    std::unique_ptr<ChildProcess> &sim_ = terminal_.sim;
};

TEST_F(LinkCapture, PaymentOverPppReadBackByTshark) {
    const std::string file = home_.file("link.pcap");
    setenv("RYN_CAPTURE", file.c_str(), 1);
    simulator();
    ASSERT_EQ(startRynService(), 1);
    ASSERT_TRUE(eventually([] { return connected(); })) << sim_->errText() << "\nlog:\n" << rynLog();

    // Written frame by frame: the negotiation is in the file already.
    const auto early = tsharkFields(file, {"frame.protocols"});
    std::map<std::string, int> seen;
    for (const auto &row : early) ++seen[row[0]];
    EXPECT_GT(seen["ppp:lcp"], 0);
    EXPECT_GT(seen["ppp:ipcp"], 0);

    EXPECT_EQ(ryn::test::pay("2500"), "0000");
    ASSERT_EQ(stopRynService(), 1);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto rows = tsharkFields(file, {"frame.protocols", "pap.code", "pap.peer_id", "pap.password", "tcp.port"});
    seen.clear();
    int papRequests = 0, channel = 0;
    for (const auto &row : rows) {
        ++seen[row[0].substr(0, row[0].find(':', 4))];  // ppp:lcp, ppp:ipcp, ppp:pap, ppp:ip
        if (row[1] == "1") {
            ++papRequests;
            EXPECT_EQ(row[2], "bredliwat");
            EXPECT_EQ(row[3], "*********");  // the password, masked to its length
        }
        if (row[4] == "5188") ++channel;
    }
    EXPECT_GT(seen["ppp:lcp"], 0);
    EXPECT_GT(seen["ppp:ipcp"], 0);
    EXPECT_GT(seen["ppp:ip"], 0);
    EXPECT_GE(papRequests, 1);
    EXPECT_GT(channel, 0) << "no TCP segment of the payment's channel";
    const std::string bytes = ryn::test::readFile(file);
    EXPECT_EQ(bytes.find(std::string("bredliwat\x09" "bredliwat", 19)), std::string::npos) << "a password in clear";

    // As many frames as the trace says were recorded (the decoder agrees
    // with the writer on every record).
    char line[128];
    std::snprintf(line, sizeof line, "Capture: %zu frames recorded (", rows.size());
    EXPECT_NE(rynLog().find(line), std::string::npos) << "tshark read " << rows.size() << " frames\n" << rynLog();
    std::printf("[ info ] a payment over PPP: %zu frames, %lld bytes of capture\n", rows.size(),
                static_cast<long long>(st.st_size));
}

TEST_F(LinkCapture, AnUnusablePathIsLoggedAndTheLinkStillRuns) {
    const std::string file = home_.file("no-such-folder/link.pcap");
    setenv("RYN_CAPTURE", file.c_str(), 1);
    simulator();
    ASSERT_EQ(startRynService(), 1);
    EXPECT_TRUE(eventually([] { return connected(); })) << sim_->errText() << "\nlog:\n" << rynLog();
    EXPECT_NE(rynLog().find("Capture: cannot record the link into " + file + ": No such file or directory"),
              std::string::npos)
        << rynLog();
}

}  // namespace
