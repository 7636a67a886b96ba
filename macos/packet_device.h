// The embedded stack over a packet device instead of the PPP link: a file
// descriptor on which each read yields one IPv4 datagram and each write
// sends one (a Linux TUN device opened with IFF_TUN | IFF_NO_PI). With it
// the DHCP client and the resolver run against real servers.
//
// PacketDeviceDriver owns the process's stack for its lifetime: start
// builds the stack over the device (it must not exist yet) and starts the
// driver thread, which hands each datagram read to the stack, ticks it and
// runs its background pass (DHCP renewal); stop joins the thread and takes
// the stack down. The driver thread counts as a thread of the library, so
// the exported DHCP and DNS calls refuse to run on it. The descriptor stays
// the caller's.
#pragma once

#include "stack/ip_layer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace ryn::macos {

class FdPacketDevice final : public ryn::inet::IpDevice {
public:
    // Sees each outgoing datagram; false drops it (a test's lossy wire).
    using Filter = std::function<bool(const uint8_t *datagram, size_t len)>;

    explicit FdPacketDevice(int fd) : fd_(fd) {}
    bool transmit(uint8_t *datagram, size_t len) override;
    // REQUIRES: before the stack sends anything.
    void setFilter(Filter f) { filter_ = std::move(f); }
    int fd() const { return fd_; }

private:
    int fd_;
    Filter filter_;
};

class PacketDeviceDriver {
public:
    explicit PacketDeviceDriver(int fd) : device_(fd) {}
    ~PacketDeviceDriver() { stop(); }
    PacketDeviceDriver(const PacketDeviceDriver &) = delete;
    PacketDeviceDriver &operator=(const PacketDeviceDriver &) = delete;

    FdPacketDevice &device() { return device_; }
    // False when a stack already exists or the stack cannot start.
    bool start();
    void stop();

private:
    void run();

    FdPacketDevice device_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
};

}  // namespace ryn::macos
