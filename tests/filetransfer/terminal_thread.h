// A simulated terminal's file transfer client on a thread of its own, for
// tests of the host's file sharing over real loopback TCP: the IP
// simulator's dialler and client (tools/spmsim-ip/files_link.h) in a poll
// loop. It dials 127.0.0.1:port (again after each session) once dialling
// is on; its event lines are kept for the test to wait on.
#pragma once

#include "tools/lxtp3/client.h"
#include "tools/spmsim-ip/files_link.h"
#include "tools/spmsim-ip/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lxtp3test {

// A loopback port nobody listens on now.
inline uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class TerminalThread {
public:
    TerminalThread(std::string root, uint16_t port, bool dial = true, bool durable = true) : port_(port) {
        terminal_.root = std::move(root);
        terminal_.durable = durable;
        dial_ = dial;
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { loop(); });
    }
    ~TerminalThread() {
        stop_ = true;
        poke();
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void startDialing() {
        dial_ = true;
        poke();
    }
    // A fault command for the next transfer ("stall-after 40000", ...).
    void command(const std::string &text) {
        {
            std::lock_guard<std::mutex> l(mu_);
            commands_.push_back(text);
        }
        poke();
    }
    // Index of the first event line starting with prefix at or after
    // `from`, -1 when none came in time.
    int waitEvent(const std::string &prefix, size_t from = 0, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> l(mu_);
        int found = -1;
        cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].rfind(prefix, 0) == 0) {
                    found = int(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    bool has(const std::string &prefix) {
        std::lock_guard<std::mutex> l(mu_);
        for (const auto &e : events_)
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
    size_t eventCount() {
        std::lock_guard<std::mutex> l(mu_);
        return events_.size();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(mu_);
        return events_;
    }

private:
    void poke() {
        if (wake_[1] >= 0) [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    }
    void record(const std::string &line) {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(line);
        cv_.notify_all();
    }
    void loop() {
        std::unique_ptr<spmsimip::FilesLink> link;
        while (!stop_) {
            const uint64_t now = spmsimip::nowMs();
            if (!link && dial_)
                link = std::make_unique<spmsimip::FilesLink>(
                    terminal_, faults_, htonl(INADDR_LOOPBACK), port_, [this](const std::string &l) { record(l); },
                    [](const std::string &) {});
            std::deque<std::string> commands;
            {
                std::lock_guard<std::mutex> l(mu_);
                commands.swap(commands_);
            }
            std::string error;
            for (const auto &c : commands)
                if (link) link->command(c, &error);
            if (link) link->pump(now);
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            int timeout = 1000;
            if (link) {
                link->addPoll(fds);
                const int t = link->timeout(spmsimip::nowMs());
                if (t >= 0 && t < timeout) timeout = t;
            }
            ::poll(fds.data(), fds.size(), timeout);
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
    }

    lxtp3sim::Terminal terminal_;
    lxtp3sim::Faults faults_;  // armed for the next transfer (loop thread only)
    uint16_t port_;
    std::atomic<bool> dial_{false};
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::deque<std::string> commands_;
    std::thread thread_;
};

}  // namespace lxtp3test
