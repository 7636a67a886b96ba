// Activation writes the service's own activated-terminal file: the bytes,
// the modes, the atomic replacement, the refusals; and the service's
// readers (the start's record reader and the serial line opener) take back
// exactly the port that was activated.
#include "devicebridge/activation_store.h"
#include "devicebridge/device_manager.h"
#include "link/serial_line.h"
#include "service/config.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace {

using RynBridge::DeviceManager;
using RynBridge::SysfsDeviceUtilities;
namespace fs = std::filesystem;

// Each test points RYN_HOME at its own temporary folder, so the activation folder and file are
// created there. Members are built in declaration order: home_ must come before utilities_, which
// uses its path, and utilities_ before manager_, which is given it.
class Activation : public ::testing::Test {
protected:
    void SetUp() override { setenv("RYN_HOME", home_.path().c_str(), 1); }
    // Unset so a later test does not reuse this test's home.
    void TearDown() override { unsetenv("RYN_HOME"); }

    std::string folder() const { return home_.file(".CalvorinKestova"); }
    std::string file() const { return folder() + "/KestovaLinux.txt"; }
    // lstat reports a symbolic link's own mode rather than its target's. The mask drops the
    // file-type bits, and a missing path gives 0, which matches none of the expected modes.
    static mode_t modeOf(const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Every name in the activation folder (a temporary file left behind
    // would show here).
    std::vector<std::string> folderEntries() const {
        // Directory order is unspecified, but the tests expect exactly one name, so any extra
        // entry fails the comparison whatever its position.
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
        return names;
    }

    ryn::test::TempDir home_;
    // The sysfs root is a folder under the test home that is never created.
    SysfsDeviceUtilities utilities_{home_.path() + "/no-sysfs"};
    DeviceManager manager_{utilities_};
};

// For example, "USB:/dev/ttyACM0:Calvorin SPM-7:NO:NO" must write "Name=/dev/ttyACM0;Type=0", and
// the COM case writes Type=2. Each case overwrites the previous file, so the folder must still
// hold only that file.
TEST_F(Activation, WritesTheFileTheServiceReads) {
    const struct {
        const char *device;
        const char *bytes;
        int32_t type;
        const char *activated;
    } cases[] = {
        {"USB:/dev/ttyACM0:Calvorin SPM-7:NO:NO", "Name=/dev/ttyACM0;Type=0", 0, "USB:/dev/ttyACM0:/dev/ttyACM0:YES"},
        {"COM:/dev/ttyS0:RS232 port ttyS0:YES:NO", "Name=/dev/ttyS0;Type=2", 2, "COM:/dev/ttyS0:/dev/ttyS0:YES"},
        {"USB:/dev/serial/by-id/usb-Calvorin_SPM-7-if00:x:NO:NO",
         "Name=/dev/serial/by-id/usb-Calvorin_SPM-7-if00;Type=0", 0,
         "USB:/dev/serial/by-id/usb-Calvorin_SPM-7-if00:/dev/serial/by-id/usb-Calvorin_SPM-7-if00:YES"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(manager_.ActivateDevice(c.device), RynBridge::Success) << c.device;
        EXPECT_EQ(ryn::test::readFile(file()), c.bytes);
        EXPECT_EQ(modeOf(folder()), 0700u);
        EXPECT_EQ(modeOf(file()), 0600u);
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"KestovaLinux.txt"});

        // The start's reader: serial mode, the port as the terminal's name.
        ASSERT_EQ(getActivatedDevice(), 1) << c.device;
        // Field 1 of the device string is the port. None of these ports contains a colon, so for
        // the by-id case it is the whole path.
        const std::string port = RynBridge::DeviceManager::Split(c.device, ':')[1];
        EXPECT_EQ(std::string(g_CompanionInfo.name), port);
        EXPECT_EQ(g_CompanionInfo.type, c.type);
        EXPECT_FALSE(g_isIpCompanion.load());
        // The serial line opener: the first pair's value within its 100 bytes.
        const std::string bytes = ryn::test::readFile(file());
        // The written file is shorter than 100 bytes, so the cut keeps it whole and the opener
        // sees the same text the service does.
        EXPECT_EQ(ryn::link::devicePathFromActivation(std::string_view(bytes).substr(0, 100)), port);

        // The description field comes back replaced by the port, with YES marking the activation.
        EXPECT_EQ(manager_.GetActivatedDevice(), c.activated);
    }
}

TEST_F(Activation, RefusedPortsLeaveThePreviousActivation) {
    ASSERT_EQ(manager_.ActivateDevice("USB:/dev/ttyACM0:x:NO:NO"), RynBridge::Success);
    // Its length is exactly kMaxActivatedPort ("/dev/" is 5 bytes), so it is the largest accepted
    // port and one more byte is refused.
    const std::string longest = "/dev/" + std::string(RynBridge::kMaxActivatedPort - 5, 'p');
    const struct {
        std::string port;
        bool accepted;
    } cases[] = {
        {"", false},
        {"ttyACM1", false},                  // relative: depends on the application's folder
        {"/dev/ttyACM1;Type=3", false},      // would end the pair and make an IP terminal
        {"/dev/tty=ACM1", false},            // the opener splits at "="
        {"/dev/ttyACM1\nType=3", false},
        {"/dev/tty\x7f", false},
        {longest + "p", false},              // beyond the opener's 100 bytes
        {longest, true},
        {"/dev/pts/3", true},
        {"/dev/tty\xc3\xa9", true},          // any other byte is the file system's business
    };
    for (const auto &c : cases) {
        // Read again on every pass, because accepted cases replace the file; a refusal must leave
        // it byte for byte as it was.
        const std::string before = ryn::test::readFile(file());
        const int32_t r = manager_.ActivateDevice("USB:" + c.port + ":x:NO:NO");
        if (c.accepted) {
            EXPECT_EQ(r, RynBridge::Success) << c.port;
            EXPECT_EQ(ryn::test::readFile(file()), "Name=" + c.port + ";Type=0");
            ASSERT_EQ(getActivatedDevice(), 1);
            EXPECT_EQ(std::string(g_CompanionInfo.name), c.port);
        } else {
            EXPECT_EQ(r, RynBridge::ErrorUnknown) << c.port;
            EXPECT_EQ(ryn::test::readFile(file()), before) << c.port;
        }
        // Checked for both outcomes: neither an accepted nor a refused write may leave a temporary
        // file beside the real one.
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"KestovaLinux.txt"}) << c.port;
    }
}

// Each case builds its own folder and returns the value for RYN_HOME. A failed activation must
// also leave nothing readable as activated.
TEST_F(Activation, UnwritableHomesReportFailure) {
    const struct {
        const char *what;
        std::function<std::string(const ryn::test::TempDir &)> prepare;  // gives RYN_HOME
    } cases[] = {
        {"home is a regular file", [](const ryn::test::TempDir &d) {
             ryn::test::writeFile(d.file("home"), "x");
             return d.file("home");
         }},
        {"home does not exist", [](const ryn::test::TempDir &d) { return d.file("missing/home"); }},
        {"home is read-only, even for root", [](const ryn::test::TempDir &) { return std::string("/proc/self"); }},
        {"the folder is a symbolic link", [](const ryn::test::TempDir &d) {
             fs::create_directories(d.file("home"));
             fs::create_directories(d.file("elsewhere"));
             fs::create_directory_symlink(d.file("elsewhere"), d.file("home/.CalvorinKestova"));
             return d.file("home");
         }},
        {"the file's name is taken by a folder", [](const ryn::test::TempDir &d) {
             fs::create_directories(d.file("home/.CalvorinKestova/KestovaLinux.txt"));
             return d.file("home");
         }},
    };
    for (const auto &c : cases) {
        ryn::test::TempDir d;
        const std::string home = c.prepare(d);
        setenv("RYN_HOME", home.c_str(), 1);
        EXPECT_EQ(manager_.ActivateDevice("USB:/dev/ttyACM0:x:NO:NO"), RynBridge::ErrorUnknown) << c.what;
        EXPECT_EQ(manager_.GetActivatedDevice(), "") << c.what;
        // Only the symbolic-link case creates this folder: the write must not have followed the
        // link into it.
        if (fs::is_directory(d.file("elsewhere"))) {
            EXPECT_TRUE(fs::is_empty(d.file("elsewhere"))) << c.what;
        }
        // Only the case whose file name is taken by a folder creates this; that folder must remain
        // the single entry.
        if (fs::is_directory(d.file("home/.CalvorinKestova/KestovaLinux.txt"))) {
            EXPECT_EQ(std::distance(fs::directory_iterator(d.file("home/.CalvorinKestova")), fs::directory_iterator()),
                      1)
                << c.what << ": a temporary file was left behind";
        }
    }
}

TEST_F(Activation, TheFolderIsPrivateWhateverTheUmask) {
    const mode_t old = umask(0277);  // would leave the folder without write permission
    const int32_t r = manager_.ActivateDevice("USB:/dev/ttyACM0:x:NO:NO");
    // The umask is restored before any check, so later tests run with the previous mask.
    umask(old);
    EXPECT_EQ(r, RynBridge::Success);
    EXPECT_EQ(modeOf(folder()), 0700u);
    // An existing folder keeps its mode.
    ASSERT_EQ(chmod(folder().c_str(), 0750), 0);
    EXPECT_EQ(manager_.ActivateDevice("USB:/dev/ttyACM1:x:NO:NO"), RynBridge::Success);
    EXPECT_EQ(modeOf(folder()), 0750u);
}

// For example, Type=3 with a Name reports the name twice with kind IP. Without a Name, AddrIP
// takes its place. An unknown Type=9 leaves the kind empty.
TEST_F(Activation, ActivatedDeviceFromFilesWrittenByOthers) {
    const struct {
        std::string content;
        std::string activated;
    } cases[] = {
        {"Type=3;AddrIP=10.0.0.20;Name=lane 3;UseSsl=1", "IP:lane 3:lane 3:YES"},
        {"Type=3;AddrIP=10.0.0.20;UseSsl=1", "IP:10.0.0.20:10.0.0.20:YES"},
        {"Name=/dev/ttyACM0", "USB:/dev/ttyACM0:/dev/ttyACM0:YES"},
        {"Name=/dev/ttyACM0;Type=9", ":/dev/ttyACM0:/dev/ttyACM0:YES"},
        {"Type=0", ""},                                 // no name: nothing is activated
        {"Name=" + std::string(248, 'n'), ""},          // the service would refuse it too
        {"Name=/dev/ttyACM0;AddrIP=" + std::string(20, '1'), ""},
        {"Name=x;Type=zero", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        ryn::test::writeFile(file(), c.content);
        EXPECT_EQ(manager_.GetActivatedDevice(), c.activated) << c.content;
    }
    // With no file at all, nothing is activated.
    fs::remove(file());
    EXPECT_EQ(manager_.GetActivatedDevice(), "");
}

}  // namespace
