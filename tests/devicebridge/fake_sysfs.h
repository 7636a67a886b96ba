// A fake sysfs tree laid out like the kernel's: class/tty entries are links
// into devices/, a tty's "device" link names the hardware behind it, and
// "subsystem" links name the bus. Enough of it for the serial port scan.
#pragma once

#include "test_util.h"

#include <filesystem>
#include <string>

namespace ryn::test {

class FakeSysfs {
public:
    // In a temporary folder, removed with the object.
    FakeSysfs() : root_(temp_.path() + "/sys") { std::filesystem::create_directories(root_ + "/class/tty"); }
    // At `root`, which stays.
    explicit FakeSysfs(std::string root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ + "/class/tty");
    }

    const std::string &root() const { return root_; }

    // A USB device on bus 1 port `port` with one interface; its tty is
    // ttyUSB<n> under a usb-serial port device, or ttyACM<n> directly under
    // the interface. Attributes given empty are left out.
    void addUsb(const std::string &tty, int port, const std::string &manufacturer, const std::string &product) {
        const std::string dev = "devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
        const std::string intf = dev + "/1-" + std::to_string(port) + ":1.0";
        mkdirs(intf);
        link(dev + "/subsystem", "bus/usb");
        link(intf + "/subsystem", "bus/usb");
        write(dev + "/idVendor", "1d6b\n");
        if (!manufacturer.empty()) write(dev + "/manufacturer", manufacturer + "\n");
        if (!product.empty()) write(dev + "/product", product + "\n");
        std::string parent = intf;
        if (tty.rfind("ttyUSB", 0) == 0) {
            parent = intf + "/" + tty;  // the usb-serial port device
            mkdirs(parent);
            link(parent + "/subsystem", "bus/usb-serial");
        }
        addTty(tty, parent);
    }

    // A UART port of the 8250 driver; `type` empty leaves the attribute out.
    void addUart(const std::string &tty, const std::string &type) {
        const std::string dev = "devices/platform/serial8250";
        mkdirs(dev);
        link(dev + "/subsystem", "bus/platform");
        const std::string ttyDir = addTty(tty, dev);
        if (!type.empty()) write(ttyDir + "/type", type + "\n");
    }

    // A tty with no hardware behind it (virtual console, ptmx).
    void addVirtual(const std::string &tty) {
        const std::string ttyDir = "devices/virtual/tty/" + tty;
        mkdirs(ttyDir);
        classLink(tty, ttyDir);
    }

    void write(const std::string &rel, const std::string &content) { writeFile(root() + "/" + rel, content); }

private:
    // devices/.../<parent>/tty/<tty>, its "device" link to the parent, and
    // the class entry; returns the tty's folder.
    std::string addTty(const std::string &tty, const std::string &parent) {
        const std::string ttyDir = parent + "/tty/" + tty;
        mkdirs(ttyDir);
        std::filesystem::create_directory_symlink("../../../" + std::filesystem::path(parent).filename().string(),
                                                  root() + "/" + ttyDir + "/device");
        classLink(tty, ttyDir);
        return ttyDir;
    }
    void classLink(const std::string &tty, const std::string &ttyDir) {
        std::filesystem::create_directory_symlink("../../" + ttyDir, root() + "/class/tty/" + tty);
    }
    // A "subsystem"-style link; the target need not exist.
    void link(const std::string &rel, const std::string &target) {
        std::error_code ec;
        std::filesystem::create_symlink(root() + "/" + target, root() + "/" + rel, ec);
    }
    void mkdirs(const std::string &rel) { std::filesystem::create_directories(root() + "/" + rel); }

    TempDir temp_;
    std::string root_;
};

}  // namespace ryn::test
