// The file sharing interface (RYNFileSharing_*) over real loopback TCP,
// against the simulated terminal's client on a thread of its own: results
// through the callbacks, calls in order, start and stop at any moment, the
// update session's parameters, and the host's disk failing under a
// download. Runs in private namespaces (tests/run_private.sh): its own
// /tmp, home and mounts.
#include "filetransfer/file_sharing.h"
#include "filetransfer/lxtp3_tcp.h"
#include "filetransfer/tms.h"
#include "service/config.h"
#include "tests/filetransfer/sharing_callbacks.h"
#include "tests/filetransfer/terminal_thread.h"
#include "test_util.h"

#include "ryn_filesharing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>

namespace {

using namespace sharingtest;
namespace fs = std::filesystem;
using lxtp3test::TerminalThread;
using ryn::test::readFile;
using ryn::test::writeFile;
using namespace std::chrono_literals;

// Polls the condition every 20 ms for up to 60 seconds. It returns true as soon as the condition
// holds and false once the deadline has passed with the condition still false, so a slow result
// fails the test instead of hanging it.
bool eventually(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reports whether anything accepts a TCP connection on loopback at this port: a successful connect
// means a listener is there. The probe socket is closed at once, which is why the tests call this
// only after a stop and never while a server waits for the terminal.
bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
}

// What the library's unload hook does: every worker is joined, and the
// instance freed (ASan sees any thread still using it).
class JoinWorkersAtExit : public ::testing::Environment {
public:
    void TearDown() override { ryn::filesharing::FileSharing::release(); }
};
// Registering the environment at static initialization hands it to gtest, which calls its TearDown
// once after the last test, so worker threads still running at that point are joined before the
// process exits.
const auto *const g_joinAtExit = ::testing::AddGlobalTestEnvironment(new JoinWorkersAtExit);

// Each test gets its own temporary directory, with a home, a terminal store and a host directory,
// a free loopback port and empty callback inboxes. The session is driven only through the exported
// C calls, and their results are read back from the shared inboxes.
class FileSharing : public ::testing::Test {
protected:
    void SetUp() override {
        // RYN_HOME is set first so that every path the library builds under the home, including
        // the saved parameters file in the update tests, lands inside this test's temporary
        // directory.
        setenv("RYN_HOME", dir_.file("home").c_str(), 1);
        writeFile(dir_.file("home/.CalvorinKestova/KestovaLinux.txt"), "Type=3;AddrIP=127.0.0.1;Name=T;UseSsl=0");
        fs::create_directories(store());
        fs::create_directories(host());
        // Each test takes its own free loopback port rather than a fixed one.
        port_ = lxtp3test::freeLoopbackPort();
        // The inboxes are shared by all tests, so results left over from an earlier test would
        // otherwise be read as this test's answers.
        clearInboxes();
    }
    void TearDown() override {
        // A test that ends with the session still up, for example one stopped early by a failed
        // ASSERT, is stopped here. Its stop result is consumed so that it cannot reach the next
        // test's g_stop.
        if (RYNFileSharing_currentState() != LXTP3_STATE_DISCONNECTED) {
            RYNFileSharing_stop(onStop);
            g_stop.next();
        }
        terminal_.reset();
        // UpdateSession hands over the address of its member access_, which dies with the fixture,
        // so the hook is cleared before that happens.
        ryn::filesharing::setTmsAccessForTesting(nullptr);
        unsetenv("RYN_HOME");
    }

    std::string store() const { return dir_.file("terminal"); }
    std::string host() const { return dir_.file("host"); }

    // The terminal dials; the server takes it.
    void startConnected() {
        // The terminal thread exists before the start, so the start completes once the terminal
        // has dialed in. g_start.next() then blocks until onStart has reported.
        terminal_ = std::make_unique<TerminalThread>(store(), port_);
        RYNFileSharing_start(port_, 0, onStart);
        ASSERT_EQ(g_start.next(), 0);
        ASSERT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_CONNECTED);
        ASSERT_EQ(RYNFileSharing_isStarted(), 1);
    }
    // The expected value defaults to 0. A session that carried a failure, as in HostDisk, reports
    // that failure again at the stop, so the caller passes it in.
    void stop(int expected = 0) {
        RYNFileSharing_stop(onStop);
        EXPECT_EQ(g_stop.next(), expected);
        EXPECT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_DISCONNECTED);
    }
    std::string hostFile(const std::string &name, const std::string &content) {
        writeFile(host() + "/" + name, content);
        return host() + "/" + name;
    }
    // Returns the entries of the next listing, or an empty vector when no callback came. A missing
    // callback or a wrong error is recorded with EXPECT rather than ASSERT, so the caller goes on.
    std::vector<RYNFileSharingEntry> list(const char *dir, int expectedError = 0) {
        RYNFileSharing_list(dir, onList);
        std::optional<Listing> l = g_list.next();
        EXPECT_TRUE(l);
        if (!l) return {};
        EXPECT_EQ(l->error, expectedError);
        return l->entries;
    }

    ryn::test::TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<TerminalThread> terminal_;
};

TEST_F(FileSharing, ASessionUploadsListsDownloadsDeletesAndCommits) {
    startConnected();
    // A start on a session that is already connected still calls back, and reports 0.
    RYNFileSharing_start(port_, 0, onStart);  // connected already
    EXPECT_EQ(g_start.next(), 0);

    fs::create_directories(store() + "/apps/sub");
    writeFile(store() + "/PACKAGES/old/app.bin", "old");
    // The sizes sit at, and just past, 32768 bytes, plus one of 3 MiB, so a transfer of exactly
    // one block, one just over it and one spanning many are each checked byte for byte.
    std::vector<std::pair<std::string, std::string>> files = {
        {"one-chunk.bin", randomBytes(32768, 1)},
        {"one-chunk-and-one.bin", randomBytes(32769, 2)},
        {"several-mb.bin", randomBytes(3u << 20, 3)},
    };
    RYNFileSharing_upload(hostFile("empty.bin", "").c_str(), "/apps", onUpload);
    // An empty file is refused with an invalid parameter error, and nothing reaches the terminal
    // store.
    EXPECT_EQ(g_upload.next(), LXTP3_ERR_INVALID_PARAMETER);
    for (const auto &[name, content] : files) {
        RYNFileSharing_upload(hostFile(name, content).c_str(), "/apps", onUpload);
        EXPECT_EQ(g_upload.next(), 0) << name;
        EXPECT_EQ(readFile(store() + "/apps/" + name), content) << name;
    }

    const std::vector<RYNFileSharingEntry> entries = list("/apps");
    // There are four entries: the three uploads plus sub. The asserted order matches byte-wise
    // name order, since '-' (0x2d) sorts before '.' (0x2e), so one-chunk-and-one.bin comes before
    // one-chunk.bin, and sub comes last.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_STREQ(entries[0].name, "one-chunk-and-one.bin");
    EXPECT_STREQ(entries[0].path, "/apps/one-chunk-and-one.bin");
    EXPECT_EQ(entries[0].size, 32769u);
    EXPECT_EQ(entries[0].isDirectory, 0u);
    EXPECT_STREQ(entries[3].name, "sub");
    EXPECT_EQ(entries[3].isDirectory, 1u);
    EXPECT_EQ(entries[3].size, 0u);

    RYNFileSharing_download("/apps/one-chunk.bin", dir_.file("back").c_str(), onDownload);
    // The target directory does not exist yet, so the download fails with a file system error; it
    // is created on the next line before the downloads that must succeed.
    EXPECT_EQ(g_download.next(), LXTP3_ERR_FILE_SYSTEM);  // no such directory yet
    fs::create_directories(dir_.file("back"));
    for (const auto &[name, content] : files) {
        RYNFileSharing_download(("/apps/" + name).c_str(), dir_.file("back").c_str(), onDownload);
        EXPECT_EQ(g_download.next(), 0) << name;
        EXPECT_EQ(readFile(dir_.file("back/") + name), content) << name;
    }

    EXPECT_EQ(RYNFileSharing_delete("/apps/one-chunk.bin", onDelete), 0);
    EXPECT_EQ(g_delete.next(), 0);
    EXPECT_FALSE(fs::exists(store() + "/apps/one-chunk.bin"));
    EXPECT_EQ(RYNFileSharing_deletePackage("old", onDelete), 0);
    EXPECT_EQ(g_delete.next(), 0);
    // The package is already gone. The call itself still returns 0, and the refusal arrives only
    // through the callback, as an invalid parameter error.
    EXPECT_EQ(RYNFileSharing_deletePackage("old", onDelete), 0);
    EXPECT_EQ(g_delete.next(), LXTP3_ERR_INVALID_PARAMETER);

    stop();
    // The stop commits the job: the terminal logs the commit, then the end of the session, and the
    // port no longer accepts connections.
    EXPECT_GE(terminal_->waitEvent("FILES JOB COMMIT"), 0);
    EXPECT_GE(terminal_->waitEvent("FILES END"), 0);
    EXPECT_FALSE(listening(port_));
}

TEST_F(FileSharing, StartAndStopChangeTheStateBeforeTheyReturn) {
    // Nobody dials: the start waits for the terminal.
    RYNFileSharing_start(port_, 0, onStart);
    // The state already reads connecting when start returns, even though its callback is still
    // pending.
    EXPECT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_CONNECTING);
    RYNFileSharing_start(port_, 0, onStart);  // in progress: nothing reported
    // Listening (a probe connection would be taken for the terminal).
    ASSERT_TRUE(eventually([&] { return ryn::filesharing::FileSharing::instance().listeningPort() == port_; }));
    RYNFileSharing_stop(onStop);
    // Disconnecting, or done already: no longer "connecting".
    const int state = RYNFileSharing_currentState();
    EXPECT_TRUE(state == LXTP3_STATE_DISCONNECTING || state == LXTP3_STATE_DISCONNECTED) << state;
    // The pending start is reported as interrupted, then the stop reports 0.
    EXPECT_EQ(g_start.next(), LXTP3_ERR_INTERRUPTED);
    EXPECT_EQ(g_stop.next(), 0);
    EXPECT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_DISCONNECTED);
    // After 200 ms with no further start result, the start made while connecting is shown to have
    // reported nothing.
    EXPECT_FALSE(g_start.next(200ms));  // the second start said nothing
    EXPECT_FALSE(listening(port_));
    // Stopped: a stop reports at once.
    RYNFileSharing_stop(onStop);
    EXPECT_EQ(g_stop.next(), 0);

    // A stop made before the start's worker got its turn still wins.
    RYNFileSharing_start(port_, 0, onStart);
    // The stop comes right after the start, so the start may not have reached its worker yet. It
    // is still interrupted rather than left running.
    RYNFileSharing_stop(onStop);
    EXPECT_EQ(g_start.next(), LXTP3_ERR_INTERRUPTED);
    EXPECT_EQ(g_stop.next(), 0);
    // And a start after a stop runs after it.
    terminal_ = std::make_unique<TerminalThread>(store(), port_);
    RYNFileSharing_start(port_, 0, onStart);
    RYNFileSharing_stop(onStop);
    RYNFileSharing_start(port_, 0, onStart);
    // How far the first start gets before the stop depends on timing, so either 0 or interrupted
    // is accepted. The stop after it always reports 0, and the last start connects because the
    // terminal dials again.
    const std::optional<int> first = g_start.next();
    EXPECT_TRUE(first == 0 || first == LXTP3_ERR_INTERRUPTED);
    EXPECT_EQ(g_stop.next(), 0);
    EXPECT_EQ(g_start.next(), 0);
    EXPECT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_CONNECTED);
    stop();
}

TEST_F(FileSharing, AStopInterruptsATransferAndNothingHalfDoneStays) {
    startConnected();
    writeFile(host() + "/in/big.bin", "the old file");
    writeFile(store() + "/big.bin", randomBytes(2u << 20, 4));
    struct Case {
        const char *what;
        bool upload;
    } cases[] = {{"upload", true}, {"download", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = terminal_->eventCount();
        // The terminal stops answering after 100000 bytes of a 2 MiB transfer, so the transfer is
        // still in flight when the stop arrives.
        terminal_->command("stall-after 100000");
        if (c.upload) {
            RYNFileSharing_upload(hostFile("up.bin", randomBytes(2u << 20, 5)).c_str(), "/", onUpload);
        } else {
            RYNFileSharing_download("/big.bin", (host() + "/in").c_str(), onDownload);
        }
        ASSERT_GE(terminal_->waitEvent("FILES STALL", from), 0);
        RYNFileSharing_stop(onStop);
        EXPECT_EQ((c.upload ? g_upload : g_download).next(), LXTP3_ERR_INTERRUPTED);
        // The stop reports interrupted because the cut transfer left the job uncommitted.
        EXPECT_EQ(g_stop.next(), LXTP3_ERR_INTERRUPTED);  // the job was not committed
        EXPECT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_DISCONNECTED);
        ASSERT_GE(terminal_->waitEvent("FILES DISCONNECTED", from), 0);
        // Reconnects so that the next case starts from a live session.
        RYNFileSharing_start(port_, 0, onStart);
        ASSERT_EQ(g_start.next(), 0);
    }
    // After both cases, no commit was logged, the partial upload is gone from the store, and the
    // host's old big.bin is unchanged and still the only entry in its directory, so no partial
    // download was left beside it.
    EXPECT_FALSE(terminal_->has("FILES JOB COMMIT"));
    EXPECT_FALSE(fs::exists(store() + "/up.bin"));
    EXPECT_EQ(ryn::test::readFile(host() + "/in/big.bin"), "the old file");
    EXPECT_EQ(std::distance(fs::directory_iterator(host() + "/in"), fs::directory_iterator()), 1);
    stop();
}

TEST_F(FileSharing, CallsRunInTheOrderTheyWereMade) {
    startConnected();
    RYNFileSharing_upload(hostFile("a.bin", randomBytes(1u << 20, 6)).c_str(), "/", onUpload);
    RYNFileSharing_upload(hostFile("b.bin", "b").c_str(), "/", onUpload);
    RYNFileSharing_list("/", onList);
    // A 1 MiB upload, a one-byte upload and a listing are queued without waiting in between. Their
    // callbacks arrive in call order, and the listing already sees both files.
    EXPECT_EQ(g_upload.next(), 0);
    EXPECT_EQ(g_upload.next(), 0);
    std::optional<Listing> l = g_list.next();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->entries.size(), 2u);

    // Three files, the second missing: the third is not sent.
    const std::string a = hostFile("1.bin", "1"), c = hostFile("3.bin", "3"), missing = host() + "/2.bin";
    const char *paths[] = {a.c_str(), missing.c_str(), c.c_str()};
    RYNFileSharing_uploadFilesList(paths, 3, "/", onProgress);
    // The first report, (1, 3, 0), comes after 1.bin. The missing second file yields (1, 3,
    // invalid parameter), with the first number unchanged at 1, and no report follows for 3.bin.
    EXPECT_EQ(g_progress.next(), std::make_tuple(1, 3, 0));
    EXPECT_EQ(g_progress.next(), std::make_tuple(1, 3, int(LXTP3_ERR_INVALID_PARAMETER)));
    RYNFileSharing_uploadFilesList(paths, 0, "/", onProgress);
    // A count of zero is refused with (0, 0, invalid parameter).
    EXPECT_EQ(g_progress.next(), std::make_tuple(0, 0, int(LXTP3_ERR_INVALID_PARAMETER)));
    EXPECT_TRUE(fs::exists(store() + "/1.bin"));
    EXPECT_FALSE(fs::exists(store() + "/3.bin"));
    stop();
}

TEST_F(FileSharing, RefusalsComeThroughTheCallbacks) {
    // With no session, calls that take a path report a connection error, while a null path reports
    // an invalid parameter first.
    RYNFileSharing_upload("/x", "/", onUpload);
    EXPECT_EQ(g_upload.next(), LXTP3_ERR_CONNECTION);
    RYNFileSharing_upload(nullptr, "/", onUpload);
    EXPECT_EQ(g_upload.next(), LXTP3_ERR_INVALID_PARAMETER);
    RYNFileSharing_download("/x", "/tmp", onDownload);
    EXPECT_EQ(g_download.next(), LXTP3_ERR_CONNECTION);
    RYNFileSharing_download(nullptr, "/tmp", onDownload);
    EXPECT_EQ(g_download.next(), LXTP3_ERR_INVALID_PARAMETER);
    list("/", LXTP3_ERR_CONNECTION);
    list(nullptr, LXTP3_ERR_INVALID_PARAMETER);
    const char *paths[] = {"/x"};
    RYNFileSharing_uploadFilesList(paths, 1, "/", onProgress);
    EXPECT_EQ(g_progress.next(), std::make_tuple(0, 0, int(LXTP3_ERR_CONNECTION)));
    // Delete returns the current state, here disconnected, and gives the error through the
    // callback. With a null callback it still returns the same state.
    EXPECT_EQ(RYNFileSharing_delete("/x", onDelete), LXTP3_STATE_DISCONNECTED);
    EXPECT_EQ(g_delete.next(), LXTP3_ERR_CONNECTION);
    EXPECT_EQ(RYNFileSharing_delete("/x", nullptr), LXTP3_STATE_DISCONNECTED);
    EXPECT_EQ(RYNFileSharing_deletePackage("p", onDelete), LXTP3_STATE_DISCONNECTED);
    EXPECT_EQ(g_delete.next(), LXTP3_ERR_CONNECTION);
    // Port 0 is refused, and the state stays disconnected.
    RYNFileSharing_start(0, 0, onStart);
    EXPECT_EQ(g_start.next(), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_DISCONNECTED);

    // Known extensions map to type names, and an unknown one comes back as given.
    EXPECT_STREQ(RuvaloFileTypeForExtension("p3d"), "Live Data");
    EXPECT_STREQ(RuvaloFileTypeForExtension("p3t"), "TRUSTED");
    EXPECT_STREQ(RuvaloFileTypeForExtension("p3dx"), "p3dx");
}

// A refusal's callback that calls again once (a stop that retries).
std::atomic<bool> g_stopAgain{false};
void stopAgain(int r) {
    g_stop.push(r);
    // exchange(false) clears the flag as it reads it, so the callback calls stop exactly once more
    // and never again after that.
    if (g_stopAgain.exchange(false)) RYNFileSharing_stop(stopAgain);
}

TEST_F(FileSharing, ARefusalReportedOnTheCallersThreadMayCallAgain) {
    // After a shutdown no worker thread is left to report on: the callback
    // runs on the caller's thread, which must not hold the lock of start
    // and stop by then (it would deadlock on itself).
    ASSERT_TRUE(ryn::filesharing::FileSharing::instance().shutdown());
    g_stopAgain = true;
    RYNFileSharing_stop(stopAgain);
    // Two results arrive: one from the outer stop and one from the stop made inside its callback.
    EXPECT_EQ(g_stop.next(), 0);
    EXPECT_EQ(g_stop.next(), 0);
    // Releases the shut-down instance so that instance() builds a new one for the next test.
    ryn::filesharing::FileSharing::release();  // the next test gets a fresh instance
}

TEST_F(FileSharing, TheKeepAliveEchoesAnIdleSession) {
    startConnected();
    // Starts the keep-alive; the terminal logs its first echo once the session has been idle.
    LXTP3StartEcho(100);
    EXPECT_GE(terminal_->waitEvent("FILES ECHO 1"), 0);
    // A call in between is served as usual.
    RYNFileSharing_upload(hostFile("x.bin", "x").c_str(), "/", onUpload);
    EXPECT_EQ(g_upload.next(), 0);
    stop();
}

// ---- the update session ----

struct FakeTms {
    // The fake's lambdas capture nothing, so their state is global. writes is guarded by m because
    // the fake write records into it while writesOf reads it from the test thread.
    std::mutex m;
    std::vector<ryn::filesharing::TmsParameters> writes;
    bool readOk = true;
    bool writeOk = true;
    // update() tells this thread to start dialing; while it is null, update does nothing.
    TerminalThread *terminal = nullptr;
};
FakeTms g_tms;

ryn::filesharing::TmsAccess fakeAccess() {
    ryn::filesharing::TmsAccess a;
    a.terminalConnected = [] { return true; };
    a.read = [](ryn::filesharing::TmsParameters &out) {
        // The fields are, in order, address, port, identifier and profile, the same order writesOf
        // joins them in. The output is filled even when readOk is false.
        out = {"tms.example.org", "443", "ID-7", "PROF1"};
        return g_tms.readOk;
    };
    a.write = [](const ryn::filesharing::TmsParameters &p) {
        std::lock_guard<std::mutex> l(g_tms.m);
        g_tms.writes.push_back(p);
        return g_tms.writeOk;
    };
    a.update = [] {
        // Stands for the terminal following its new parameters: a TerminalThread made with false
        // as its third argument only begins dialing here.
        if (g_tms.terminal) g_tms.terminal->startDialing();  // the terminal follows its new parameters
    };
    return a;
}

std::vector<std::string> writesOf() {
    std::lock_guard<std::mutex> l(g_tms.m);
    std::vector<std::string> out;
    for (const auto &p : g_tms.writes) out.push_back(p.address + ":" + p.port + ":" + p.identifier + ":" + p.profile);
    return out;
}

class UpdateSession : public FileSharing {
protected:
    void SetUp() override {
        FileSharing::SetUp();
        {
            std::lock_guard<std::mutex> l(g_tms.m);
            g_tms.writes.clear();
        }
        g_tms.readOk = g_tms.writeOk = true;
        access_ = fakeAccess();
        // access_ is a member, so the address passed here stays valid until the base TearDown
        // clears the hook.
        ryn::filesharing::setTmsAccessForTesting(&access_);
        g_isIpCompanion = true;  // the host address comes from the activated terminal's route
    }
    void TearDown() override {
        // The base TearDown runs first: it stops any live session, and that stop writes back the
        // saved parameters through the fake while g_tms.terminal is still set.
        FileSharing::TearDown();
        g_tms.terminal = nullptr;
        g_isIpCompanion = false;
    }
    ryn::filesharing::TmsAccess access_;
};

TEST_F(UpdateSession, PointsTheTerminalAtTheHostAndRestoresItsParameters) {
    terminal_ = std::make_unique<TerminalThread>(store(), port_, false);
    g_tms.terminal = terminal_.get();
    RYNFileSharing_startAndLaunchDoUpdate(port_, onStart);
    // Right after the call the state has already left disconnected; the callback then confirms the
    // connection.
    EXPECT_NE(RYNFileSharing_currentState(), LXTP3_STATE_DISCONNECTED);  // connecting, or done already
    ASSERT_EQ(g_start.next(), 0);
    // So far there is exactly one write: the host's loopback address and port, with identifier and
    // profile left empty.
    EXPECT_EQ(writesOf(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(port_) + "::"}));
    // The replaced parameters wait in a private file until they are back.
    struct stat st {};
    ASSERT_EQ(::stat(ryn::filesharing::tmsRestorePath().c_str(), &st), 0);
    // The saved parameters file is readable and writable by its owner only (mode 0600).
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto saved = ryn::filesharing::loadTmsRestore();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->address + saved->port + saved->identifier + saved->profile, "tms.example.org443ID-7PROF1");

    stop();
    // The stop writes the saved parameters back and deletes the file.
    EXPECT_EQ(writesOf().back(), "tms.example.org:443:ID-7:PROF1");
    EXPECT_FALSE(fs::exists(ryn::filesharing::tmsRestorePath()));

    // A plain session writes nothing.
    const size_t before = writesOf().size();
    RYNFileSharing_start(port_, 0, onStart);
    ASSERT_EQ(g_start.next(), 0);
    stop();
    EXPECT_EQ(writesOf().size(), before);
}

TEST_F(UpdateSession, ParametersLeftByACrashAreRestoredAtTheNextStart) {
    ASSERT_TRUE(ryn::filesharing::saveTmsRestore({"10.1.2.3", "8443", "OLD", "P"}));
    // With writes failing, the restore attempted at this start leaves the file in place.
    g_tms.writeOk = false;  // the terminal cannot take them yet: they stay saved
    terminal_ = std::make_unique<TerminalThread>(store(), port_);
    RYNFileSharing_start(port_, 0, onStart);
    ASSERT_EQ(g_start.next(), 0);
    stop();
    EXPECT_TRUE(fs::exists(ryn::filesharing::tmsRestorePath()));
    g_tms.writeOk = true;
    RYNFileSharing_start(port_, 0, onStart);
    ASSERT_EQ(g_start.next(), 0);
    // Once writes succeed, the next start restores the saved parameters first and removes the
    // file.
    EXPECT_EQ(writesOf().back(), "10.1.2.3:8443:OLD:P");
    EXPECT_FALSE(fs::exists(ryn::filesharing::tmsRestorePath()));
    stop();

    // An update session after a crash restores first: the parameters it
    // saves are the terminal's, not the crashed session's host address.
    ASSERT_TRUE(ryn::filesharing::saveTmsRestore({"10.1.2.3", "8443", "OLD", "P"}));
    g_tms.writes.clear();
    g_tms.terminal = terminal_.get();
    RYNFileSharing_startAndLaunchDoUpdate(port_, onStart);
    ASSERT_EQ(g_start.next(), 0);
    // The crash's parameters are restored first, and only then is the host address written.
    EXPECT_EQ(writesOf(),
              (std::vector<std::string>{"10.1.2.3:8443:OLD:P", "127.0.0.1:" + std::to_string(port_) + "::"}));
    // The new saved file holds what read() returned, not 10.1.2.3.
    EXPECT_EQ(ryn::filesharing::loadTmsRestore()->address, "tms.example.org");
    stop();
}

TEST_F(UpdateSession, ParametersThatCannotBeReadEndTheAttempt) {
    g_tms.readOk = false;
    RYNFileSharing_startAndLaunchDoUpdate(port_, onStart);
    // A failed read ends the attempt with a communication error: nothing is written, no file is
    // saved and no port is opened.
    EXPECT_EQ(g_start.next(), LXTP3_ERR_COMMUNICATION);
    EXPECT_EQ(RYNFileSharing_currentState(), LXTP3_STATE_DISCONNECTED);
    EXPECT_TRUE(writesOf().empty());
    EXPECT_FALSE(fs::exists(ryn::filesharing::tmsRestorePath()));
    EXPECT_FALSE(listening(port_));

    access_.terminalConnected = [] { return false; };
    // A terminal reported as not connected also ends the attempt with a communication error.
    RYNFileSharing_startAndLaunchDoUpdate(port_, onStart);
    EXPECT_EQ(g_start.next(), LXTP3_ERR_COMMUNICATION);
}

// ---- the host's disk under a download ----

class HostDisk : public FileSharing {
protected:
    void SetUp() override {
        // The base SetUp runs only for root. mounted_ turns true only after a successful mount, so
        // TearDown unmounts only what this fixture mounted.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
        FileSharing::SetUp();
        small_ = dir_.file("small");
        fs::create_directories(small_);
        if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (run in tests/run_private.sh)";
        mounted_ = true;
    }
    void TearDown() override {
        FileSharing::TearDown();
        // MNT_DETACH detaches the mount even if something still holds it open.
        if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
    }
    std::string small_;
    bool mounted_ = false;
};

TEST_F(HostDisk, AFullDiskFailsTheDownloadAndKeepsTheOldFile) {
    writeFile(store() + "/big.bin", randomBytes(1u << 20, 8));
    writeFile(small_ + "/big.bin", "the old file");
    startConnected();
    // A 1 MiB file cannot fit on a 256 KiB tmpfs, so the download fails with a file system error.
    // The old file stays intact and remains the only entry.
    RYNFileSharing_download("/big.bin", small_.c_str(), onDownload);
    EXPECT_EQ(g_download.next(), LXTP3_ERR_FILE_SYSTEM);
    EXPECT_EQ(readFile(small_ + "/big.bin"), "the old file");
    EXPECT_EQ(std::distance(fs::directory_iterator(small_), fs::directory_iterator()), 1);
    // The terminal's remaining chunks are never taken for answers.
    list("/", LXTP3_ERR_FILE_SYSTEM);
    stop(LXTP3_ERR_FILE_SYSTEM);
    EXPECT_FALSE(terminal_->has("FILES JOB COMMIT"));
    // A new session works again.
    RYNFileSharing_start(port_, 0, onStart);
    ASSERT_EQ(g_start.next(), 0);
    // A fresh session lists the store again, and it holds only big.bin.
    EXPECT_EQ(list("/").size(), 1u);
    stop();
}

TEST_F(HostDisk, ALinkToDevFullIsReplacedNotWrittenThrough) {
    const std::string content = randomBytes(100000, 9);
    writeFile(store() + "/data.bin", content);
    fs::create_symlink("/dev/full", small_ + "/data.bin");
    startConnected();
    RYNFileSharing_download("/data.bin", small_.c_str(), onDownload);
    // Writes to /dev/full fail with ENOSPC, so a 0 here, together with a regular file holding the
    // full content, shows the link was replaced rather than written through.
    EXPECT_EQ(g_download.next(), 0);
    EXPECT_FALSE(fs::is_symlink(small_ + "/data.bin"));
    EXPECT_EQ(readFile(small_ + "/data.bin"), content);
    stop();
}

// ---- who may connect ----

class Listener : public ::testing::Test {
protected:
    void TearDown() override { ryn::lxtp3::LXTP3ServerDisconnect(&ctx_); }
    int dialFrom(const char *source) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        a.sin_port = htons(ctx_.boundPort.load());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return fd;
    }
    ryn::lxtp3::T_LXTP3_TRANSPORT_CONTEXT ctx_;
};

TEST_F(Listener, ASerialTerminalsServerListensOnLoopbackOnly) {
    // Although INADDR_ANY is passed, the listener is expected to bind loopback only when the third
    // argument is true.
    ryn::lxtp3::LXTP3ServerResetTransport(&ctx_, 0, true, INADDR_ANY);
    ASSERT_EQ(ryn::lxtp3::LXTP3ServerListenTCP(&ctx_), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(ctx_.listenSocket, reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // What waits ahead of the slow line stays small: a megabyte queued on
    // loopback would hold the terminal's answer past the receive time-out.
    const int bridge = dialFrom("127.0.0.1");
    ASSERT_EQ(ryn::lxtp3::LXTP3ServerAcceptTCP(&ctx_), 0);
    int size = 0;
    len = sizeof size;
    ::getsockopt(ctx_.connectionSocket, SOL_SOCKET, SO_SNDBUF, &size, &len);
    // Linux doubles the SO_SNDBUF value it is given, so a requested 32768 reads back as at most
    // 65536.
    EXPECT_LE(size, 2 * 32768);  // the kernel doubles what it is given
    ::close(bridge);
}

TEST_F(Listener, AnIpTerminalsServerAcceptsOnlyThatTerminal) {
    in_addr terminal{};
    inet_pton(AF_INET, "127.0.0.2", &terminal);
    ryn::lxtp3::LXTP3ServerResetTransport(&ctx_, 0, false, terminal.s_addr);
    ASSERT_EQ(ryn::lxtp3::LXTP3ServerListenTCP(&ctx_), 0);
    // The stranger connects first, so the accept must pass over it to reach the expected terminal.
    const int stranger = dialFrom("127.0.0.3");
    const int expected = dialFrom("127.0.0.2");
    ASSERT_EQ(ryn::lxtp3::LXTP3ServerAcceptTCP(&ctx_), 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(ctx_.connectionSocket, reinterpret_cast<sockaddr *>(&peer), &len);
    EXPECT_EQ(peer.sin_addr.s_addr, terminal.s_addr);
    // The stranger was closed.
    char byte;
    // recv returning 0 means the server closed the stranger's connection normally.
    EXPECT_EQ(::recv(stranger, &byte, 1, 0), 0);
    ::close(stranger);
    ::close(expected);
}

}  // namespace
