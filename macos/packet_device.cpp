/*
 * Runs the embedded stack over a packet descriptor. transmit writes each outgoing datagram whole.
 * start installs the device and brings the stack up before the driver thread exists. run reads
 * datagrams into the stack, then ticks it and runs its background pass, until stop. stop wakes the
 * poll through a pipe, joins the thread, and only then takes the stack down and closes the pipe.
 */
#include "macos/packet_device.h"

#include "service/service_thread.h"
#include "stack/background.h"
#include "stack/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ryn::macos {

namespace {
// The stack's timer pass wants a tick at least this often.
constexpr int kTickMs = 50;
constexpr size_t kMaxDatagram = 65535;
}  // namespace

bool FdPacketDevice::transmit(uint8_t *datagram, size_t len) {
    // A datagram refused by the filter still reports success, so the stack believes it was sent.
    if (filter_ && !filter_(datagram, len)) return true;  // lost on the way
    ssize_t n;
    do {
        n = ::write(fd_, datagram, len);
    } while (n < 0 && errno == EINTR);
    // A short write reports failure.
    return n == static_cast<ssize_t>(len);
}

bool PacketDeviceDriver::start() {
    // A joinable thread or an existing stack means a driver already owns the process's stack.
    if (thread_.joinable() || ryn::inet::theStack()) return false;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    ryn::inet::setStackDeviceForTesting(&device_);
    sock_init();
    // When the stack cannot enter, each earlier step is undone in reverse so that a later start
    // can try again.
    if (sock_enter() != 0) {
        sock_deinit();
        ryn::inet::setStackDeviceForTesting(nullptr);
        ::close(wake_[0]);
        ::close(wake_[1]);
        wake_[0] = wake_[1] = -1;
        return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void PacketDeviceDriver::stop() {
    if (!thread_.joinable()) return;
    // stop_ is set before the wake byte so the woken loop sees it; the stack comes down only after
    // join, when no tick can still run.
    stop_ = true;
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    sock_exit();
    sock_deinit();
    ryn::inet::setStackDeviceForTesting(nullptr);
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void PacketDeviceDriver::run() {
    // Marks this thread as the library's, so the exported DHCP and DNS calls refuse to run on it.
    ryn::ServiceThreadScope mark;
    std::vector<uint8_t> buf(kMaxDatagram);
    pollfd fds[2] = {{device_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stop_.load()) {
        // The kTickMs timeout lets the tick run even without traffic; a poll failure other than
        // EINTR ends the thread.
        if (::poll(fds, 2, kTickMs) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            // What one wake-up brings, then the tick takes it all.
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::read(device_.fd(), buf.data(), buf.size());
                if (n <= 0) break;
                if (ryn::inet::NetStack *st = ryn::inet::theStack()) st->inject(buf.data(), static_cast<size_t>(n));
                struct pollfd more = {device_.fd(), POLLIN, 0};
                // At most 64 datagrams per wake-up, stopping as soon as none is ready, so a flood
                // cannot hold off the tick.
                if (::poll(&more, 1, 0) <= 0) break;
            }
        }
        tcp_tick(nullptr);
        dowattcpd();
    }
}

}  // namespace ryn::macos
