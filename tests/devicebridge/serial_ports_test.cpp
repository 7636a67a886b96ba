// The serial port scan over fake sysfs trees, as a table: each tree and the
// device strings the device manager lists from it.
#include "devicebridge/device_manager.h"
#include "devicebridge/device_record.h"
#include "devicebridge/serial_ports.h"
#include "fake_sysfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using RynBridge::DeviceManager;
using RynBridge::SysfsDeviceUtilities;
using ryn::test::FakeSysfs;

// Same walk as in the device manager tests: an empty string ends the listing.
std::vector<std::string> listAll(DeviceManager &m) {
    std::vector<std::string> out;
    for (std::string d = m.GetDevice(); !d.empty(); d = m.GetNextDevice()) out.push_back(d);
    return out;
}

// Each test gets an empty RYN_HOME of its own, so no earlier activation marks a port.
class SerialPorts : public ::testing::Test {
protected:
    void SetUp() override { setenv("RYN_HOME", home_.path().c_str(), 1); }  // no activation unless a test writes one
    void TearDown() override { unsetenv("RYN_HOME"); }
    ryn::test::TempDir home_;
};

TEST_F(SerialPorts, ListsUsbAndRs232PortsOfFakeTrees) {
    const std::string longProduct(5000, 'x');
    struct Case {
        const char *what;
        std::function<void(FakeSysfs &)> build;
        std::vector<std::string> expected;
    } cases[] = {
        {"none at all", [](FakeSysfs &) {}, {}},
        {"virtual consoles and ptmx have no device", [](FakeSysfs &s) {
             s.addVirtual("tty0");
             s.addVirtual("ptmx");
             s.addVirtual("console");
         }, {}},
        {"usb-serial adapter", [](FakeSysfs &s) { s.addUsb("ttyUSB0", 2, "Calvorin", "SPM-7 Serial"); },
         {"USB:/dev/ttyUSB0:Calvorin SPM-7 Serial:NO:NO"}},
        {"modem-class terminal", [](FakeSysfs &s) { s.addUsb("ttyACM0", 3, "Calvorin", "SPM-7"); },
         {"USB:/dev/ttyACM0:Calvorin SPM-7:NO:NO"}},
        {"RS232: type 4 is a UART, type 0 is none, no type is none", [](FakeSysfs &s) {
             s.addUart("ttyS0", "4");
             s.addUart("ttyS1", "0");
             s.addUart("ttyS2", "");
             s.addUart("ttyS3", "junk");
         }, {"COM:/dev/ttyS0:RS232 port ttyS0:NO:NO"}},
        {"USB listed before RS232, each in natural order", [](FakeSysfs &s) {
             s.addUart("ttyS10", "4");
             s.addUart("ttyS2", "4");
             s.addUsb("ttyACM10", 4, "B", "b");
             s.addUsb("ttyACM2", 5, "A", "a");
         }, {"USB:/dev/ttyACM2:A a:NO:NO", "USB:/dev/ttyACM10:B b:NO:NO", "COM:/dev/ttyS2:RS232 port ttyS2:NO:NO",
             "COM:/dev/ttyS10:RS232 port ttyS10:NO:NO"}},
        {"missing manufacturer and product: the tty's name", [](FakeSysfs &s) { s.addUsb("ttyACM0", 2, "", ""); },
         {"USB:/dev/ttyACM0:ttyACM0:NO:NO"}},
        {"product alone", [](FakeSysfs &s) { s.addUsb("ttyACM0", 2, "", "SPM-7"); }, {"USB:/dev/ttyACM0:SPM-7:NO:NO"}},
        {"over-long product: cut to the record's field",
         [&](FakeSysfs &s) { s.addUsb("ttyACM0", 2, "", longProduct); },
         {"USB:/dev/ttyACM0:" + std::string(263, 'x') + ":NO:NO"}},
        {"non-ASCII bytes, control characters and ':' replaced",
         [](FakeSysfs &s) { s.addUsb("ttyACM0", 2, "M\xc3\xbcller\x01", "A:B\xff"); },
         {"USB:/dev/ttyACM0:M??ller? A?B?:NO:NO"}},
        {"a port whose path does not fit the record is left out", [](FakeSysfs &s) {
             // The port path here is one character longer than the one that fits, and the whole
             // port is dropped rather than cut.
             s.addUsb("ttyUSB12345", 2, "Calvorin", "long");
             s.addUsb("ttyUSB1234", 3, "Calvorin", "fits");
         }, {"USB:/dev/ttyUSB1234:Calvorin fits:NO:NO"}},
    };
    for (const auto &c : cases) {
        FakeSysfs sys;
        c.build(sys);
        SysfsDeviceUtilities utilities(sys.root());
        DeviceManager m(utilities);
        EXPECT_EQ(listAll(m), c.expected) << c.what;
    }
}

// Without class/tty the scan reports failure rather than an empty list: kListFailed, size and
// count reset from 7 to 0, and scanSerialPorts returning no value. The manager then lists nothing.
TEST_F(SerialPorts, NoTtyClassIsAFailureNotAnEmptyList) {
    SysfsDeviceUtilities utilities(home_.path() + "/nowhere");
    uint32_t size = 7, count = 7;
    EXPECT_EQ(utilities.getUSBDevices(nullptr, &size, &count), RynBridge::kListFailed);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(RynBridge::scanSerialPorts(home_.path() + "/nowhere").has_value());
    DeviceManager m(utilities);
    EXPECT_EQ(m.GetDevice(), "");
}

// The size query reports one record for the one port. The fill call passes back that same size, so
// a port added in between is not written.
TEST_F(SerialPorts, TwoCallProtocolAndAPortThatCameBetweenTheCalls) {
    FakeSysfs sys;
    sys.addUsb("ttyACM0", 2, "Calvorin", "SPM-7");
    SysfsDeviceUtilities utilities(sys.root());
    uint32_t size = 0, count = 0;
    ASSERT_EQ(utilities.getUSBDevices(nullptr, &size, &count), RynBridge::kListSizeOnly);
    EXPECT_EQ(size, RynBridge::record::kSize);
    EXPECT_EQ(count, 1u);
    // Another terminal is plugged in before the buffer is handed over: only
    // what fits is written.
    sys.addUsb("ttyACM1", 3, "Calvorin", "SPM-8");
    // Sixteen spare bytes of 0xee show any write past the declared size.
    std::vector<uint8_t> buffer(size + 16, 0xee);
    count = 0;
    ASSERT_EQ(utilities.getUSBDevices(buffer.data(), &size, &count), RynBridge::kListFilled);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(RynBridge::record::View(buffer.data()).port(), "/dev/ttyACM0");
    for (size_t i = RynBridge::record::kSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xee) << i;
    // No port at all: nothing to fetch.
    FakeSysfs empty;
    SysfsDeviceUtilities none(empty.root());
    // An empty tree answers the size query with kListFilled and count 0, which the manager takes
    // as nothing to fetch.
    EXPECT_EQ(none.getRS232Devices(nullptr, &size, &count), RynBridge::kListFilled);
    EXPECT_EQ(count, 0u);
}

// Activating ttyS0 marks it YES in the fourth field of the next listing, and the USB port stays
// NO.
TEST_F(SerialPorts, TheActivatedPortIsMarked) {
    FakeSysfs sys;
    sys.addUsb("ttyACM0", 2, "Calvorin", "SPM-7");
    sys.addUart("ttyS0", "4");
    SysfsDeviceUtilities utilities(sys.root());
    DeviceManager m(utilities);
    ASSERT_EQ(m.ActivateDevice("COM:/dev/ttyS0:RS232 port ttyS0:NO:NO"), RynBridge::Success);
    EXPECT_EQ(listAll(m), (std::vector<std::string>{"USB:/dev/ttyACM0:Calvorin SPM-7:NO:NO",
                                                     "COM:/dev/ttyS0:RS232 port ttyS0:YES:NO"}));
    // An IP terminal of the same name is not this port.
    ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"), "Type=3;Name=/dev/ttyS0");
    // The port is matched by type as well as name, so the IP entry with the same name leaves it
    // unmarked.
    EXPECT_EQ(listAll(m)[1], "COM:/dev/ttyS0:RS232 port ttyS0:NO:NO");
}

}  // namespace
