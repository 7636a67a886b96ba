// The host's LXTP3 session, driven in one thread: against the simulated
// terminal's client (tools/lxtp3) for whole sessions, and against literal
// frames where the terminal misbehaves. Files are real files in private
// temporary directories.
#include "filetransfer/host_files.h"
#include "filetransfer/lxtp3.h"
#include "tests/filetransfer/lxtp3_peer.h"
#include "tests/filetransfer/sharing_callbacks.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ryn::lxtp3;
using namespace lxtp3test;
namespace fs = std::filesystem;
using ryn::test::readFile;
using ryn::test::writeFile;
using sharingtest::randomBytes;

// Files in a directory, the download's temporary files included.
std::vector<std::string> namesIn(const std::string &dir) {
    // Sorted, so that tests can compare the list with a fixed vector whatever order the directory
    // iterator returns.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of one progress event, so the values can be checked after the callback returns.
struct Event {
    uint32_t type;
    uint32_t done, total;
    std::string name, local;
};

class Lxtp3Session : public ::testing::Test {
protected:
    // The temporary directory holds both the simulated terminal's store and the host's files. The
    // server gets the loopback transport, the host file system and the event recorder before any
    // test connects.
    void SetUp() override {
        fs::create_directories(store());
        fs::create_directories(hostDir());
        ASSERT_EQ(LXTP3_Server_Create(&ctx_), LXTP3_OK);
        terminal_.attach(ctx_);
        LXTP3_Server_SetFileSystemLayer(ctx_, files_);
        LXTP3_Server_SetEventLayer(ctx_, &onEvent, this);
    }
    // Guarded, because SetUp may fail before ctx_ is set.
    void TearDown() override {
        if (ctx_) LXTP3_Server_Destroy(ctx_);
    }

    std::string store() const { return dir_.file("terminal"); }
    std::string hostDir() const { return dir_.file("host"); }
    // The path is expected to begin with '/', mirroring terminal paths.
    std::string storeFile(const std::string &path) const { return store() + path; }

    void connect() {
        ASSERT_EQ(LXTP3_Server_Connect(ctx_), LXTP3_OK);
        ASSERT_EQ(LXTP3_Server_GetState(ctx_), uint32_t(LXTP3_SERVER_CONNECTED));
    }
    // Sends hostDir()/name into terminal directory `to`.
    int upload(const std::string &name, const std::string &content, const std::string &to = "/") {
        writeFile(hostDir() + "/" + name, content);
        return LXTP3_Server_SendFile(ctx_, (hostDir() + "/" + name).c_str(), to.c_str(), nullptr, 0);
    }
    // Creates the target directory first, because the tests check its contents afterwards.
    int download(const std::string &path, const std::string &into) {
        fs::create_directories(into);
        return LXTP3_Server_ReceiveFile(ctx_, path.c_str(), into.c_str(), nullptr, 0);
    }
    // Frame types the host sent since the last call.
    std::vector<uint16_t> sentTypes() {
        // Parses only what was sent since the last call. The mark always sits at the end of bytes
        // already sent, so parsing starts on a frame boundary.
        std::vector<uint16_t> t = frameTypes(terminal_.count.sent.substr(sentMark_));
        sentMark_ = terminal_.count.sent.size();
        return t;
    }

    // Reads done, total, name and local path for every event, whatever its type.
    static void onEvent(void *user, T_LXTP3_EVENT_CONTEXT *e) {
        auto *self = static_cast<Lxtp3Session *>(user);
        Event ev{};
        LXTP3_Event_GetType(e, &ev.type);
        T_LXTP3_EVENT_VALUE v;
        LXTP3_Event_GetData(e, LXTP3_DATA_DONE, &v);
        ev.done = v.number;
        LXTP3_Event_GetData(e, LXTP3_DATA_TOTAL, &v);
        ev.total = v.number;
        LXTP3_Event_GetData(e, LXTP3_DATA_FILE_NAME, &v);
        ev.name = v.text;
        LXTP3_Event_GetData(e, LXTP3_DATA_LOCAL_PATH, &v);
        ev.local = v.text;
        self->events_.push_back(ev);
    }

    ryn::test::TempDir dir_;
    TerminalLoopback terminal_{dir_.file("terminal")};
    T_LXTP3_FILE_SYSTEM_LAYER files_ = ryn::filesharing::hostFileSystem();
    T_LXTP3_SERVER_CONTEXT *ctx_ = nullptr;
    std::vector<Event> events_;
    size_t sentMark_ = 0;
};

// The host's first frame is 63 bytes: a length of 59, the type 0x10, a 27-character text and 30
// zero bytes (2 + 27 + 30 = 59). The terminal logs connect, identification and job start in that
// order.
TEST_F(Lxtp3Session, HandshakeIdentifiesBothSidesAndOpensTheJob) {
    connect();
    const ClientInformation info = LXTP3_Server_GetClientInformation(ctx_);
    EXPECT_EQ(info.product, "SPM1");
    EXPECT_EQ(info.manufacturing, "SIMULATE");
    EXPECT_EQ(info.contract, "CONTRACT-000001");
    EXPECT_EQ(info.serial, "SPMSIM-0000001");
    const std::string &sent = terminal_.count.sent;
    ASSERT_GE(sent.size(), 63u);
    const std::string expected = le32(59) + le16(0x10) + "LXT0300CALVORIN0000LXTP3LIB" + std::string(30, '\0');
    EXPECT_EQ(sent.substr(0, 63), expected);
    EXPECT_EQ(terminal_.events, (std::vector<std::string>{"FILES CONNECTED", "FILES IDENTIFIED", "FILES JOB START OK"}));

    EXPECT_EQ(LXTP3_Server_KeepAlive(ctx_), LXTP3_OK);
    EXPECT_EQ(LXTP3_Server_Disconnect(ctx_, 1), LXTP3_OK);
    // A clean disconnect commits the job before the terminal logs the end.
    EXPECT_TRUE(terminal_.hasEvent("FILES JOB COMMIT"));
    EXPECT_EQ(terminal_.events.back(), "FILES END");
    EXPECT_EQ(LXTP3_Server_GetState(ctx_), uint32_t(LXTP3_SERVER_DISCONNECTED));
}

// The sizes sit around one chunk of 32768 bytes: a single byte, exactly one chunk, one byte over,
// several chunks, and 3 MiB.
TEST_F(Lxtp3Session, FilesOfEverySizeGoThereAndBack) {
    connect();
    for (size_t size : {size_t(1), size_t(32768), size_t(32769), size_t(100000), size_t(3u << 20)}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        const std::string content = randomBytes(size, uint32_t(size));
        ASSERT_EQ(upload(name, content, "/"), LXTP3_OK);
        EXPECT_EQ(readFile(storeFile("/" + name)), content);
        const std::string back = hostDir() + "/back";
        ASSERT_EQ(download("/" + name, back), LXTP3_OK);
        EXPECT_EQ(readFile(back + "/" + name), content);
    }
    // The five downloads leave exactly five names, so no temporary file remains.
    EXPECT_EQ(namesIn(hostDir() + "/back").size(), 5u);  // no temporary file left
}

TEST_F(Lxtp3Session, AnUploadSendsChunksAtTheirOffsetsAndPollsForAnAbort) {
    connect();
    // Sets the mark past the handshake so that only the upload's frames are compared.
    sentTypes();
    events_.clear();
    const unsigned polls = terminal_.count.polls;
    ASSERT_EQ(upload("a.bin", randomBytes(100000, 1)), LXTP3_OK);
    // delete (old file), put, four chunks, end of command.
    EXPECT_EQ(sentTypes(), (std::vector<uint16_t>{w::kDeleteFile, w::kPutFile, w::kFileData, w::kFileData,
                                                  w::kFileData, w::kFileData, w::kEndOfCommand}));
    // The transfer polls once, after the last chunk and not between chunks.
    EXPECT_EQ(terminal_.count.polls - polls, 1u);  // once, after the last chunk
    // The offsets of the chunks.
    std::vector<uint32_t> offsets;
    const std::string &s = terminal_.count.sent;
    // Walks every frame sent so far. The offset of a data frame is the first payload field, six
    // bytes in, after the length and the type.
    for (size_t at = 0; s.size() - at >= 6;) {
        const auto *p = reinterpret_cast<const uint8_t *>(s.data() + at);
        if (w::loadLe16(p + 4) == w::kFileData) offsets.push_back(w::loadLe32(p + 6));
        at += 4 + w::loadLe32(p);
    }
    // 100000 bytes in 32768-byte chunks give four chunks; the last one starts at 98304 and carries
    // 1696 bytes.
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 32768, 65536, 98304}));
    // Progress: the first event names the file, the last reports it whole.
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_.front().type, uint32_t(LXTP3_EVENT_UPLOAD_PROGRESS));
    EXPECT_EQ(events_.front().done, 0u);
    EXPECT_EQ(events_.front().name, "a.bin");
    EXPECT_EQ(events_.front().local, hostDir() + "/a.bin");
    EXPECT_EQ(events_.back().done, 100000u);
    EXPECT_EQ(events_.back().total, 100000u);

    // A second command in the same directory changes nothing there.
    ASSERT_EQ(upload("b.bin", "b"), LXTP3_OK);
    // The second upload to the same directory again starts with a delete, with no change of
    // directory before it.
    EXPECT_EQ(sentTypes().front(), w::kDeleteFile);
}

// Every case must be refused before the host sends a frame: an empty file, a name with a filtered
// byte, a missing file, a relative target, and a size that does not fit 32 bits.
TEST_F(Lxtp3Session, UploadsRefusedBeforeAnythingIsSent) {
    connect();
    sentTypes();
    struct Case {
        const char *what;
        std::string name;
        std::string content;
    } cases[] = {
        {"empty file", "empty.bin", ""},
        {"control character", std::string("a\x1f") + "b", "x"},
        {"byte 0x81", std::string("a\x81") + "b", "x"},
        {"byte 0x8F", std::string("a\x8f") + "b", "x"},
        {"byte 0x90", std::string("a\x90") + "b", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upload(c.name, c.content), LXTP3_ERR_INVALID_PARAMETER);
        EXPECT_TRUE(sentTypes().empty());
    }
    EXPECT_EQ(LXTP3_Server_SendFile(ctx_, dir_.file("missing").c_str(), "/", nullptr, 0), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LXTP3_Server_SendFile(ctx_, dir_.file("missing").c_str(), "relative", nullptr, 0),
              LXTP3_ERR_INVALID_PARAMETER);
    // The size field has 32 bits.
    T_LXTP3_FILE_SYSTEM_LAYER huge = files_;
    // 5 << 30 is 5368709120, above the 4294967295 that a 32-bit size field can hold.
    huge.get_size = [](const char *) { return 5LL << 30; };
    LXTP3_Server_SetFileSystemLayer(ctx_, huge);
    EXPECT_EQ(upload("huge.bin", "x"), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(sentTypes().empty());
}

TEST_F(Lxtp3Session, NamesAtTheFilterEdgesRoundTrip) {
    connect();
    // These are the bytes the codec's filter accepts. Each must survive the upload, appear in the
    // listing and come back by download.
    for (char c : {'\x20', '\x7f', '\x80', '\x8d', '\x91', '\xff'}) {
        const std::string name = std::string("n") + c + "e";
        SCOPED_TRACE(int(uint8_t(c)));
        ASSERT_EQ(upload(name, "content " + name), LXTP3_OK);
        T_LXTP3_LIST *list = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(LXTP3_Server_GetFileList(ctx_, "/", &list, &count), LXTP3_OK);
        bool listed = false;
        for (uint32_t i = 0; i < count; ++i) {
            const char *n = nullptr;
            LXTP3_Server_GetFileInformation(list, i, &n, nullptr, nullptr, nullptr);
            listed |= name == n;
        }
        LXTP3_Server_DestroyFileList(list);
        EXPECT_TRUE(listed);
        ASSERT_EQ(download("/" + name, hostDir() + "/back"), LXTP3_OK);
        EXPECT_EQ(readFile(hostDir() + "/back/" + name), "content " + name);
    }
}

// Of five entries, only file.txt and sub appear; the three with blacklisted endings are hidden
// from the listing.
TEST_F(Lxtp3Session, ListingShowsDirectoriesAndHidesBlacklistedNames) {
    writeFile(storeFile("/d/file.txt"), "12345");
    fs::create_directories(storeFile("/d/sub"));
    writeFile(storeFile("/d/app.crash"), "x");
    writeFile(storeFile("/d/Reset.Dia"), "x");
    writeFile(storeFile("/d/x.SMAPS"), "x");
    connect();
    T_LXTP3_LIST *list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(LXTP3_Server_GetFileList(ctx_, "/d", &list, &count), LXTP3_OK);
    ASSERT_EQ(count, 2u);
    const char *name, *path;
    int isFile;
    uint32_t size;
    ASSERT_EQ(LXTP3_Server_GetFileInformation(list, 0, &name, &path, &isFile, &size), LXTP3_OK);
    EXPECT_STREQ(name, "file.txt");
    EXPECT_STREQ(path, "/d/file.txt");
    EXPECT_EQ(isFile, 1);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(LXTP3_Server_GetFileInformation(list, 1, &name, &path, &isFile, &size), LXTP3_OK);
    EXPECT_STREQ(name, "sub");
    EXPECT_EQ(isFile, 0);
    EXPECT_EQ(size, 0u);
    // An index past the count is refused.
    EXPECT_EQ(LXTP3_Server_GetFileInformation(list, 2, &name, &path, &isFile, &size), LXTP3_ERR_INVALID_PARAMETER);
    LXTP3_Server_DestroyFileList(list);
    // Blacklisted names cannot be fetched either, whatever their case.
    EXPECT_EQ(download("/d/RESET.DIA", hostDir()), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_EQ(download("/d/app.crash", hostDir()), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_EQ(download("/d/missing", hostDir()), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_EQ(download("/d/sub", hostDir()), LXTP3_ERR_INVALID_PARAMETER);  // not a file
    EXPECT_EQ(LXTP3_Server_GetFileList(ctx_, "/nothing", &list, &count), LXTP3_ERR_INVALID_PARAMETER);
}

// Each name is 59 characters, so 2000 entries cannot fit one frame. The listing returns only the
// entries that one frame holds, in order, and the terminal reports how many were sent out of the
// total.
TEST_F(Lxtp3Session, AListingLargerThanOneFrameEndsWithTheFrame) {
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "%04d-%s.dat", i, std::string(50, 'n').c_str());
        names.push_back(name);
        writeFile(storeFile("/big/") + name, "");
    }
    connect();
    T_LXTP3_LIST *list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(LXTP3_Server_GetFileList(ctx_, "/big", &list, &count), LXTP3_OK);
    // What one frame holds, in order, every entry whole.
    EXPECT_GT(count, 500u);
    EXPECT_LT(count, 2000u);
    for (uint32_t i = 0; i < count; ++i) {
        const char *name;
        ASSERT_EQ(LXTP3_Server_GetFileInformation(list, i, &name, nullptr, nullptr, nullptr), LXTP3_OK);
        EXPECT_EQ(name, names[i]);
    }
    LXTP3_Server_DestroyFileList(list);
    EXPECT_TRUE(terminal_.hasEvent("FILES LIST /big " + std::to_string(count) + "/2000"));
}

TEST_F(Lxtp3Session, DeletingFilesAndPackages) {
    writeFile(storeFile("/a/b/c.txt"), "c");
    writeFile(storeFile("/a/b/d.txt"), "d");
    writeFile(storeFile("/SYSTEM/kernel"), "k");
    writeFile(storeFile("/PACKAGES/pay/app"), "p");
    connect();
    sentTypes();
    // The first delete changes into /a/b and then deletes. The second, in the same directory,
    // sends only the delete.
    EXPECT_EQ(LXTP3_Server_DeleteFile(ctx_, "/a/b/c.txt"), LXTP3_OK);
    EXPECT_EQ(sentTypes(), (std::vector<uint16_t>{w::kChangeDirectory, w::kDeleteFile}));
    EXPECT_FALSE(fs::exists(storeFile("/a/b/c.txt")));
    EXPECT_EQ(LXTP3_Server_DeleteFile(ctx_, "/a/b/d.txt"), LXTP3_OK);
    EXPECT_EQ(sentTypes(), (std::vector<uint16_t>{w::kDeleteFile}));  // already there
    EXPECT_EQ(LXTP3_Server_DeleteFile(ctx_, "/a/b/d.txt"), LXTP3_ERR_INVALID_PARAMETER);
    // Files under /SYSTEM give a rights error and stay on disk.
    EXPECT_EQ(LXTP3_Server_DeleteFile(ctx_, "/SYSTEM/kernel"), LXTP3_ERR_INVALID_RIGHTS);
    EXPECT_EQ(LXTP3_Server_DeleteFile(ctx_, "/nowhere/x"), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LXTP3_Server_DeleteFile(ctx_, "a/b"), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(fs::exists(storeFile("/SYSTEM/kernel")));
    // A package is named without a path and is removed from /PACKAGES with its whole directory.
    EXPECT_EQ(LXTP3_Server_DeletePackage(ctx_, "pay"), LXTP3_OK);
    EXPECT_FALSE(fs::exists(storeFile("/PACKAGES/pay")));
    EXPECT_EQ(LXTP3_Server_DeletePackage(ctx_, "pay"), LXTP3_ERR_INVALID_PARAMETER);
}

// With a job already open on the terminal, connect suspends it, cancels it, and then starts a new
// one.
TEST_F(Lxtp3Session, AStaleJobIsSuspendedCancelledAndStartedAgain) {
    terminal_.terminal.jobOpen = true;
    connect();
    EXPECT_EQ(terminal_.events,
              (std::vector<std::string>{"FILES CONNECTED", "FILES IDENTIFIED", "FILES JOB START ALREADY-OPEN",
                                        "FILES JOB SUSPEND", "FILES JOB CANCEL", "FILES JOB START OK"}));
}

// When the terminal rejects the identification, the state stays at connecting. Commands are
// refused as invalid calls, while disconnect still works and no job was ever opened.
TEST_F(Lxtp3Session, ARefusedIdentificationLeavesTheStateAtConnecting) {
    terminal_.terminal.identificationResult = 1;
    EXPECT_EQ(LXTP3_Server_Connect(ctx_), LXTP3_ERR_IDENTIFICATION);
    EXPECT_EQ(LXTP3_Server_GetState(ctx_), uint32_t(LXTP3_SERVER_CONNECTING));
    EXPECT_EQ(LXTP3_Server_SendFile(ctx_, "x", "/", nullptr, 0), LXTP3_ERR_INVALID_CALL);
    EXPECT_EQ(LXTP3_Server_Disconnect(ctx_, 1), LXTP3_OK);
    EXPECT_EQ(LXTP3_Server_GetState(ctx_), uint32_t(LXTP3_SERVER_DISCONNECTED));
    EXPECT_FALSE(terminal_.hasEvent("FILES JOB"));
}

// One failed transfer in a session makes disconnect return ABORTED and cancel the job rather than
// commit it, even after a good upload earlier in the same session.
TEST_F(Lxtp3Session, TheJobIsCommittedOnlyWhenEveryTransferSucceeded) {
    connect();
    ASSERT_EQ(upload("good.bin", "good"), LXTP3_OK);
    ASSERT_EQ(LXTP3_Server_Disconnect(ctx_, 1), LXTP3_OK);
    EXPECT_TRUE(terminal_.hasEvent("FILES JOB COMMIT"));

    // The terminal cannot keep a file (a directory has its name): it says
    // so at the end of the transfer, and the job is cancelled at the stop.
    terminal_.events.clear();
    fs::create_directories(storeFile("/taken"));
    connect();
    ASSERT_EQ(upload("good2.bin", "good"), LXTP3_OK);
    EXPECT_EQ(upload("taken", "data"), LXTP3_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(terminal_.hasEvent("FILES PUT-FAILED /taken"));
    EXPECT_EQ(LXTP3_Server_Disconnect(ctx_, 1), LXTP3_ERR_ABORTED);
    EXPECT_FALSE(terminal_.hasEvent("FILES JOB COMMIT"));
    EXPECT_TRUE(terminal_.hasEvent("FILES JOB CANCEL"));
}

// The fault is armed at each connect, so both directions meet the abort at 40000 bytes. Afterwards
// the store must hold only big.bin, and the host's old file must be neither replaced nor joined by
// a temporary file.
TEST_F(Lxtp3Session, TheTerminalAbortingEndsTheSessionAndLeavesNoFile) {
    writeFile(storeFile("/big.bin"), randomBytes(300000, 3));
    writeFile(hostDir() + "/in/big.bin", "the old file");
    for (const char *direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        terminal_.events.clear();
        terminal_.faults = {lxtp3sim::Faults::Kind::Abort, 40000};
        connect();
        int r;
        if (std::string(direction) == "upload") {
            r = upload("up.bin", randomBytes(300000, 4));
        } else {
            r = download("/big.bin", hostDir() + "/in");
        }
        EXPECT_EQ(r, LXTP3_ERR_ABORTED);
        EXPECT_TRUE(terminal_.hasEvent("FILES ABORT"));
        // Nothing more is sent: the next command fails at once, and the
        // stop neither commits nor says goodbye.
        sentTypes();
        T_LXTP3_LIST *list = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(LXTP3_Server_GetFileList(ctx_, "/", &list, &count), LXTP3_ERR_ABORTED);
        EXPECT_EQ(LXTP3_Server_Disconnect(ctx_, 1), LXTP3_ERR_ABORTED);
        EXPECT_TRUE(sentTypes().empty());
        EXPECT_FALSE(terminal_.hasEvent("FILES JOB COMMIT"));
    }
    EXPECT_EQ(namesIn(store()), (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(namesIn(hostDir() + "/in"), (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(readFile(hostDir() + "/in/big.bin"), "the old file");
}

// The link drops at 70000 bytes in each direction. The transfer and the disconnect both report a
// communication error, and neither side is left with a partial file.
TEST_F(Lxtp3Session, ALinkDroppedMidTransferLeavesNoPartialFileOnEitherSide) {
    writeFile(storeFile("/big.bin"), randomBytes(300000, 5));
    writeFile(hostDir() + "/in/big.bin", "the old file");
    for (const char *direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        terminal_.faults = {lxtp3sim::Faults::Kind::Drop, 70000};
        connect();
        const int r = std::string(direction) == "upload" ? upload("up.bin", randomBytes(300000, 6))
                                                         : download("/big.bin", hostDir() + "/in");
        EXPECT_EQ(r, LXTP3_ERR_COMMUNICATION);
        EXPECT_EQ(LXTP3_Server_Disconnect(ctx_, 1), LXTP3_ERR_COMMUNICATION);
    }
    EXPECT_EQ(namesIn(store()), (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(namesIn(hostDir() + "/in"), (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(readFile(hostDir() + "/in/big.bin"), "the old file");
}

// A disk that fills up after `room` bytes of any file.
size_t g_room = 0;
// Writes at most g_room bytes through the host file system and then returns whatever the host
// write reports, so once the room is used up every later write comes back short.
int fullWrite(void *h, const void *data, unsigned size) {
    const unsigned n = unsigned(std::min<size_t>(size, g_room));
    g_room -= n;
    return ryn::filesharing::hostFileSystem().write(h, data, n);
}

TEST_F(Lxtp3Session, AWriteErrorDuringADownloadPoisonsTheLink) {
    writeFile(storeFile("/big.bin"), randomBytes(200000, 7));
    writeFile(hostDir() + "/in/big.bin", "the old file");
    connect();
    T_LXTP3_FILE_SYSTEM_LAYER full = files_;
    full.write = fullWrite;
    // Room for 50000 of the file's 200000 bytes.
    g_room = 50000;
    LXTP3_Server_SetFileSystemLayer(ctx_, full);
    // The short write fails the download, and the host's old file is kept.
    EXPECT_EQ(download("/big.bin", hostDir() + "/in"), LXTP3_ERR_FILE_SYSTEM);
    EXPECT_EQ(namesIn(hostDir() + "/in"), (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(readFile(hostDir() + "/in/big.bin"), "the old file");
    // The terminal's remaining chunks are not read as answers: every
    // command fails at once until a new session.
    sentTypes();
    // The same error returns at once without a frame being sent.
    EXPECT_EQ(LXTP3_Server_DeleteFile(ctx_, "/big.bin"), LXTP3_ERR_FILE_SYSTEM);
    EXPECT_TRUE(sentTypes().empty());
    // The result is not checked here; only the missing commit matters.
    LXTP3_Server_Disconnect(ctx_, 1);
    EXPECT_FALSE(terminal_.hasEvent("FILES JOB COMMIT"));
}

// Reports zero bytes read on every call, so no file can be read to its end.
int failingRead(void *, void *, unsigned) { return 0; }

TEST_F(Lxtp3Session, AFileThatCannotBeReadToItsEndFailsTheUpload) {
    connect();
    T_LXTP3_FILE_SYSTEM_LAYER broken = files_;
    broken.read = failingRead;
    LXTP3_Server_SetFileSystemLayer(ctx_, broken);
    // The file is 10 bytes long but nothing of it can be read, so the upload fails and the
    // terminal keeps no file.
    EXPECT_EQ(upload("short.bin", "0123456789"), LXTP3_ERR_INTERNAL_RESOURCE);
    EXPECT_FALSE(fs::exists(storeFile("/short.bin")));
    EXPECT_EQ(LXTP3_Server_GetLinkError(ctx_), LXTP3_ERR_INTERNAL_RESOURCE);
}

// ---- literal frames: a terminal that does not follow the rules ----

class Lxtp3Scripted : public ::testing::Test {
protected:
    // Assigning a new ScriptedTransport clears the script and the counters, which lets the
    // download test rerun SetUp for each case.
    void SetUp() override {
        ASSERT_EQ(LXTP3_Server_Create(&ctx_), LXTP3_OK);
        peer_ = ScriptedTransport{};
        peer_.attach(ctx_);
        LXTP3_Server_SetFileSystemLayer(ctx_, ryn::filesharing::hostFileSystem());
    }
    void TearDown() override { LXTP3_Server_Destroy(ctx_); }

    // A 57-byte identification with the product at offset 0 and the serial at offset 33; all other
    // bytes are zero.
    static std::string identification() {
        std::string id(57, '\0');
        id.replace(0, 4, "SPM1");
        id.replace(33, 6, "SERIAL");
        return frame(w::kIdentification, id);
    }
    // Queues the three answers connect consumes: the identification, a result of 0, and a job
    // start answer carrying the job name, a zero byte and an empty text.
    void scriptHandshake() {
        peer_.script.push_back(identification());
        peer_.script.push_back(frame(w::kIdentificationResult, le16(0)));
        peer_.script.push_back(frame(w::kJobStartAnswer, var(w::kJobName) + std::string(1, '\0') + var("")));
    }
    // One list entry: a leading zero byte, a count of 1, the name, the file attribute, the size
    // and 20 zero bytes.
    static std::string listing(const std::string &name, uint32_t size) {
        return frame(w::kListResponse, std::string(1, '\0') + le32(1) + var(name) + std::string(1, char(w::kAttrFile)) +
                                           le32(size) + std::string(20, '\0'));
    }
    static std::string data(uint32_t offset, const std::string &bytes) {
        return frame(w::kFileData, le32(offset) + var(bytes));
    }

    ryn::test::TempDir dir_;
    ScriptedTransport peer_;
    T_LXTP3_SERVER_CONTEXT *ctx_ = nullptr;
};

// The file is listed with 10 bytes. Data must start at 0, run without gaps or repeats and end
// exactly at 10 with a successful end of command; anything else fails, and nothing is left in the
// target directory.
TEST_F(Lxtp3Scripted, ADownloadMustDeliverExactlyTheListedFile) {
    struct Case {
        const char *what;
        std::vector<std::string> frames;
        int result;
    } cases[] = {
        {"as listed", {data(0, "0123456789"), frame(w::kEndOfCommand, le32(0))}, LXTP3_OK},
        {"more than listed", {data(0, "0123456789"), data(10, "X"), frame(w::kEndOfCommand, le32(0))},
         LXTP3_ERR_PROTOCOL},
        {"one chunk larger than the file", {data(0, "0123456789AB")}, LXTP3_ERR_PROTOCOL},
        {"a gap", {data(0, "01234"), data(6, "6789")}, LXTP3_ERR_PROTOCOL},
        {"a repeat", {data(0, "01234"), data(0, "01234")}, LXTP3_ERR_PROTOCOL},
        {"ends short", {data(0, "01234"), frame(w::kEndOfCommand, le32(0))}, LXTP3_ERR_PROTOCOL},
        {"ends with a failure", {data(0, "01234"), frame(w::kEndOfCommand, le32(3))}, LXTP3_ERR_ABORTED},
        {"something else", {data(0, "01234"), frame(w::kEchoResponse, le32(0))}, LXTP3_ERR_PROTOCOL},
        {"cut chunk length", {frame(w::kFileData, le32(0) + std::string(1, char(0xF0)))}, LXTP3_ERR_PROTOCOL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        scriptHandshake();
        ASSERT_EQ(LXTP3_Server_Connect(ctx_), LXTP3_OK);
        // Queued in the order the host asks: first the listing of the file, then the
        // acknowledgement of the directory change.
        peer_.script.push_back(listing("f.bin", 10));
        peer_.script.push_back(frame(w::kAck, le16(w::kChangeDirectory) + le32(0)));
        for (const auto &f : c.frames) peer_.script.push_back(f);
        const std::string into = dir_.file(std::string("in-") + c.what);
        std::filesystem::create_directories(into);
        EXPECT_EQ(LXTP3_Server_ReceiveFile(ctx_, "/d/f.bin", into.c_str(), nullptr, 0), c.result);
        if (c.result == LXTP3_OK) {
            EXPECT_EQ(readFile(into + "/f.bin"), "0123456789");
        } else {
            // The directory must be empty, with not even the temporary file left behind.
            EXPECT_TRUE(namesIn(into).empty());  // nothing, not even the temporary file
        }
    }
}

// An identification of 20 bytes instead of 57 fails connect before the host sends anything.
TEST_F(Lxtp3Scripted, TheTerminalsIdentificationIsLengthChecked) {
    std::string shortId = frame(w::kIdentification, std::string(20, 'x'));
    peer_.script = {shortId, frame(w::kIdentificationResult, le16(0))};
    EXPECT_EQ(LXTP3_Server_Connect(ctx_), LXTP3_ERR_PROTOCOL);
    EXPECT_EQ(LXTP3_Server_GetState(ctx_), uint32_t(LXTP3_SERVER_CONNECTING));
    EXPECT_TRUE(peer_.count.sent.empty());  // no identification of ours to a malformed peer
}

TEST_F(Lxtp3Scripted, AListEntryCutByTheFrameIsAnError) {
    scriptHandshake();
    ASSERT_EQ(LXTP3_Server_Connect(ctx_), LXTP3_OK);
    // The second entry's attribute bytes would lie past the frame's end.
    const std::string entry = var("a") + std::string(1, '\1') + le32(1) + std::string(20, '\0');
    peer_.script.push_back(
        frame(w::kListResponse, std::string(1, '\0') + le32(2) + entry + var("b") + std::string(10, '\1')));
    T_LXTP3_LIST *list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(LXTP3_Server_GetFileList(ctx_, "/", &list, &count), LXTP3_ERR_PROTOCOL);
    // A name with a forbidden byte.
    peer_.script.push_back(frame(w::kListResponse, std::string(1, '\0') + le32(1) + var("a\x81") + std::string(25, '\0')));
    // A filtered byte in a listed name is an invalid parameter rather than a protocol error.
    EXPECT_EQ(LXTP3_Server_GetFileList(ctx_, "/", &list, &count), LXTP3_ERR_INVALID_PARAMETER);
}

// Keep-alive identifiers count up from 0, so the second echo must carry 1; an echo carrying 5 is
// refused.
TEST_F(Lxtp3Scripted, AnEchoWithAnotherIdentifierFails) {
    scriptHandshake();
    ASSERT_EQ(LXTP3_Server_Connect(ctx_), LXTP3_OK);
    peer_.script.push_back(frame(w::kEchoResponse, le32(0)));
    peer_.script.push_back(frame(w::kEchoResponse, le32(5)));
    EXPECT_EQ(LXTP3_Server_KeepAlive(ctx_), LXTP3_OK);  // id 0
    EXPECT_EQ(LXTP3_Server_KeepAlive(ctx_), LXTP3_ERR_PROTOCOL);  // id 1 expected
}

}  // namespace
