// File sharing end to end: the real libRYNService.so (public headers only)
// against each simulator serving a directory as the terminal's files: the
// IP terminal (spmsim-ip --files, over loopback TCP) and the serial one
// (spmsim --terminal --files: PPP on a pseudo-terminal, lwIP's TCP, the
// library's terminal-to-host bridge). Every file is compared by SHA-256.
// Runs in private namespaces (tests/run_private.sh): fixed ports, its own
// /tmp/RYNLog.txt and home.
#include "RYNService.h"
#include "e2e_app.h"
#include "test_util.h"
#include "tests/filetransfer/sharing_callbacks.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sharingtest;
using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::readFile;
using ryn::test::rynLog;
using ryn::test::writeFile;
using simtest::ChildProcess;

constexpr int kPort = 5190;

std::string sha256(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}
std::string sha256Of(const std::string &path) { return sha256(readFile(path)); }

enum class Link { Ip, Serial };

class FilesEndToEnd : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override { launch({}, true); }
    // The simulator with its files, the service, and file sharing started
    // when `share`.
    void launch(const std::vector<std::string> &extra, bool share) {
        setenv("RYN_HOME", dir_.file("home").c_str(), 1);
        fs::create_directories(store() + "/HOST");
        fs::create_directories(host());
        clearInboxes();
        std::vector<std::string> args;
        if (serial()) {
            writeFile(dir_.file("home/.CalvorinKestova/KestovaLinux.txt"), "Name=" + dir_.file("line") + ";Type=0");
            args = {RYN_SPMSIM, "--link", dir_.file("line"), "--terminal", "--echo-interval", "0", "--files", store(),
                    "--files-port", std::to_string(kPort)};
        } else {
            writeFile(dir_.file("home/.CalvorinKestova/KestovaLinux.txt"), "Type=3;AddrIP=127.0.0.1;Name=T;UseSsl=0");
            args = {RYN_SPMSIM_IP, "--host", "127.0.0.1", "--echo-interval", "0", "--files", store(),
                    "--files-port", std::to_string(kPort)};
        }
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<ChildProcess>(args);
        ASSERT_TRUE(sim_->started());
        if (serial()) {
            ASSERT_GE(sim_->waitLine("READY ", true), 0) << sim_->errText();
        }
        ASSERT_EQ(startRynService(), 1);
        ASSERT_TRUE(eventually([] { return connected(); })) << sim_->errText() << "\nlog:\n" << rynLog();
        if (!share) return;
        RYNFileSharing_start(kPort, serial() ? 1 : 0, onStart);
        ASSERT_EQ(g_start.next(), 0) << sim_->errText() << "\nlog:\n" << rynLog();
    }
    void TearDown() override {
        if (RYNFileSharing_currentState() != LXTP3_STATE_DISCONNECTED) {
            RYNFileSharing_stop(onStop);
            g_stop.next();
        }
        stopRynService();
        if (sim_) {
            sim_->write("quit\n");
            EXPECT_EQ(sim_->waitExit(20000), 0) << sim_->errText();
        }
        unsetenv("RYN_HOME");
    }

    bool serial() const { return GetParam() == Link::Serial; }
    std::string store() const { return dir_.file("terminal"); }
    std::string host() const { return dir_.file("host"); }

    int upload(const std::string &name, const std::string &content, const char *to = "/HOST") {
        writeFile(host() + "/" + name, content);
        RYNFileSharing_upload((host() + "/" + name).c_str(), to, onUpload);
        return g_upload.next(300s).value_or(1);
    }
    int download(const std::string &path, const std::string &into) {
        fs::create_directories(into);
        RYNFileSharing_download(path.c_str(), into.c_str(), onDownload);
        return g_download.next(300s).value_or(1);
    }
    Listing list(const char *directory) {
        RYNFileSharing_list(directory, onList);
        return g_list.next().value_or(Listing{{}, 1});
    }
    int stop() {
        RYNFileSharing_stop(onStop);
        return g_stop.next(300s).value_or(1);
    }
    // The simulator's next event line starting with prefix, after *from.
    bool simEvent(const std::string &prefix, size_t *from) {
        const int at = sim_->waitLine(prefix, true, *from, 60000);
        if (at >= 0) *from = size_t(at) + 1;
        return at >= 0;
    }
    size_t files(const std::string &dir) {
        return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    ryn::test::TempDir dir_;
    std::unique_ptr<ChildProcess> sim_;
};

TEST_P(FilesEndToEnd, EveryKindOfFileGoesThereAndBackIntact) {
    struct File {
        std::string name;
        std::string content;
    };
    std::vector<File> sent = {
        {"one-chunk.bin", randomBytes(32768, 1)},
        {"one-chunk-and-one.bin", randomBytes(32769, 2)},
        {"several-mb.bin", randomBytes(3u << 20, 3)},
        // Names at the edges of the character filter a terminal applies.
        {"space and 0x20.txt", "space"},
        {std::string("bytes \x7f\x80\x8d\x91\xfe\xff.txt"), "high bytes"},
    };
    EXPECT_EQ(upload("empty.bin", ""), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_EQ(upload(std::string("bad\x81.txt"), "x"), LXTP3_ERR_INVALID_PARAMETER);
    for (const File &f : sent) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(upload(f.name, f.content), 0) << sim_->errText();
        EXPECT_EQ(sha256Of(store() + "/HOST/" + f.name), sha256(f.content));
    }
    const Listing l = list("/HOST");
    EXPECT_EQ(l.error, 0);
    EXPECT_EQ(l.entries.size(), sent.size());
    for (const File &f : sent) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(download("/HOST/" + f.name, dir_.file("back")), 0) << sim_->errText();
        EXPECT_EQ(sha256Of(dir_.file("back/") + f.name), sha256(f.content));
    }
    EXPECT_EQ(files(dir_.file("back")), sent.size());  // and nothing else

    writeFile(store() + "/PACKAGES/app/a.bin", "a");
    EXPECT_EQ(RYNFileSharing_delete("/HOST/one-chunk.bin", onDelete), 0);
    EXPECT_EQ(g_delete.next(), 0);
    EXPECT_EQ(RYNFileSharing_deletePackage("app", onDelete), 0);
    EXPECT_EQ(g_delete.next(), 0);
    EXPECT_FALSE(fs::exists(store() + "/HOST/one-chunk.bin"));
    EXPECT_FALSE(fs::exists(store() + "/PACKAGES/app"));

    size_t from = 0;
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(simEvent("FILES JOB COMMIT", &from)) << sim_->errText();
    EXPECT_TRUE(simEvent("FILES END", &from));
}

TEST_P(FilesEndToEnd, AListingLargerThanOneFrameEndsWithTheFrame) {
    for (int i = 0; i < 1500; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "%04d-%s.dat", i, std::string(60, 'n').c_str());
        writeFile(store() + "/many/" + name, "");
    }
    const Listing l = list("/many");
    EXPECT_EQ(l.error, 0);
    EXPECT_GT(l.entries.size(), 500u);
    EXPECT_LT(l.entries.size(), 1500u);
    EXPECT_STREQ(l.entries.back().path, ("/many/" + std::string(l.entries.back().name)).c_str());
    // The session goes on.
    EXPECT_EQ(upload("after.bin", "after"), 0);
}

// The terminal ends a transfer part way: it aborts, or its connection is
// reset (the IP terminal) or its cable pulled (the serial one). The
// transfer fails, neither side keeps part of a file, the host's old file
// of that name is untouched, and a new session works.
TEST_P(FilesEndToEnd, ATransferCutShortLeavesNothingHalfDone) {
    writeFile(store() + "/HOST/big.bin", randomBytes(1u << 20, 4));
    writeFile(dir_.file("in/big.bin"), "the old file");
    struct Cut {
        const char *what;
        const char *command;  // to the simulator, before the transfer
        bool upload;
        int result;
    };
    std::vector<Cut> cuts = {
        {"abort during an upload", "files abort-after 100000", true, LXTP3_ERR_ABORTED},
        {"abort during a download", "files abort-after 100000", false, LXTP3_ERR_ABORTED},
        {"reset during an upload", "files drop-after 100000", true, LXTP3_ERR_COMMUNICATION},
        {"reset during a download", "files drop-after 100000", false, LXTP3_ERR_COMMUNICATION},
    };
    if (serial()) {
        cuts.push_back({"cable pulled during an upload", "unplug", true, LXTP3_ERR_COMMUNICATION});
        cuts.push_back({"cable pulled during a download", "unplug", false, LXTP3_ERR_COMMUNICATION});
    }
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.what);
        size_t from = sim_->lineCount();
        const bool unplug = std::string(c.command) == "unplug";
        // The line is fast enough for a whole transfer to finish before an
        // unplug lands: the terminal holds the transfer while the cable goes.
        sim_->write(unplug ? std::string("files stall-after 100000\n") : std::string(c.command) + "\n");
        if (c.upload) {
            writeFile(host() + "/up.bin", randomBytes(1u << 20, 5));
            RYNFileSharing_upload((host() + "/up.bin").c_str(), "/HOST", onUpload);
        } else {
            RYNFileSharing_download("/HOST/big.bin", dir_.file("in").c_str(), onDownload);
        }
        if (unplug) {
            // Once the transfer runs on the line.
            ASSERT_TRUE(eventually([&] {
                return c.upload ? fs::exists(store() + "/HOST") && files(store() + "/HOST") > 1 : true;
            }));
            sim_->write("unplug\n");
        }
        const std::optional<int> r = (c.upload ? g_upload : g_download).next(300s);
        EXPECT_EQ(r, c.result) << sim_->errText();
        EXPECT_FALSE(fs::exists(store() + "/HOST/up.bin"));
        EXPECT_EQ(readFile(dir_.file("in/big.bin")), "the old file");
        EXPECT_EQ(files(dir_.file("in")), 1u);
        // The job is not committed; the next session is a fresh one.
        EXPECT_EQ(stop(), c.result);
        if (unplug) {
            sim_->write("plug\n");
            ASSERT_TRUE(simEvent("READY", &from));
            ASSERT_TRUE(eventually([] { return connected(); })) << rynLog();
        }
        // Nothing of the cut transfer is left on the terminal either.
        ASSERT_TRUE(eventually([&] { return files(store() + "/HOST") == 1; }));
        RYNFileSharing_start(kPort, serial() ? 1 : 0, onStart);
        ASSERT_EQ(g_start.next(), 0) << sim_->errText() << "\nlog:\n" << rynLog();
    }
    const std::vector<std::string> lines = sim_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "FILES JOB COMMIT"), 0);
    EXPECT_EQ(upload("after.bin", "after"), 0);
    EXPECT_EQ(stop(), 0);
}

TEST_P(FilesEndToEnd, AStopDuringATransferEndsItAtOnce) {
    writeFile(store() + "/HOST/big.bin", randomBytes(2u << 20, 6));
    fs::create_directories(dir_.file("in"));
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "upload" : "download");
        size_t from = sim_->lineCount();
        sim_->write("files stall-after 65536\n");
        if (up) {
            writeFile(host() + "/up.bin", randomBytes(2u << 20, 7));
            RYNFileSharing_upload((host() + "/up.bin").c_str(), "/HOST", onUpload);
        } else {
            RYNFileSharing_download("/HOST/big.bin", dir_.file("in").c_str(), onDownload);
        }
        ASSERT_TRUE(simEvent("FILES STALL", &from)) << sim_->errText();
        RYNFileSharing_stop(onStop);
        EXPECT_EQ((up ? g_upload : g_download).next(), LXTP3_ERR_INTERRUPTED);
        EXPECT_EQ(g_stop.next(), LXTP3_ERR_INTERRUPTED);
        EXPECT_TRUE(simEvent("FILES DISCONNECTED", &from)) << sim_->errText();
        RYNFileSharing_start(kPort, serial() ? 1 : 0, onStart);
        ASSERT_EQ(g_start.next(), 0);
    }
    EXPECT_FALSE(fs::exists(store() + "/HOST/up.bin"));
    EXPECT_FALSE(fs::exists(dir_.file("in/big.bin")));
}

// The update session: the terminal dials only when an update names the
// server (--files-on-update); the library points its management
// parameters at this host, launches the update, and puts them back at the
// stop.
class UpdateEndToEnd : public FilesEndToEnd {
protected:
    void SetUp() override { launch({"--files-on-update"}, false); }
};

TEST_P(UpdateEndToEnd, TheUpdatePointsTheTerminalHereAndTheStopPutsItBack) {
    size_t from = 0;
    RYNFileSharing_startAndLaunchDoUpdate(kPort, onStart);
    ASSERT_EQ(g_start.next(), 0) << sim_->errText() << "\nlog:\n" << rynLog();
    const std::string here = serial() ? "1.1.1.1" : "127.0.0.1";
    EXPECT_TRUE(simEvent("TMS read", &from));
    EXPECT_TRUE(simEvent("TMS write " + here + ":" + std::to_string(kPort), &from)) << sim_->errText();
    EXPECT_TRUE(simEvent("UPDATE done", &from));
    EXPECT_TRUE(simEvent("FILES IDENTIFIED", &from));
    // Kept until they are back, next to the activation file.
    EXPECT_TRUE(fs::exists(dir_.file("home/.CalvorinKestova/KestovaFileSharingTMS.txt")));

    EXPECT_EQ(upload("update.bin", randomBytes(50000, 9)), 0);
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(simEvent("FILES JOB COMMIT", &from));
    EXPECT_TRUE(simEvent("TMS write tms.spmsim.invalid:8443", &from)) << sim_->errText();
    EXPECT_FALSE(fs::exists(dir_.file("home/.CalvorinKestova/KestovaFileSharingTMS.txt")));
}

INSTANTIATE_TEST_SUITE_P(Terminal, UpdateEndToEnd, ::testing::Values(Link::Ip, Link::Serial),
                         [](const auto &info) { return info.param == Link::Ip ? "Ip" : "Serial"; });

INSTANTIATE_TEST_SUITE_P(Terminal, FilesEndToEnd, ::testing::Values(Link::Ip, Link::Serial),
                         [](const auto &info) { return info.param == Link::Ip ? "Ip" : "Serial"; });

}  // namespace
