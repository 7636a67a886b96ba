// The IP half of Com with a real TCP peer playing a terminal on the LAN:
// the channel it dials in is used for exchanges, a newer channel retires
// the older one and its echo task, the echo keeps a live channel and drops
// a silent one, the terminal's own echo is answered, and only the
// activated terminal (or, with none, one host at a time) is served. Ports
// are ephemeral and the echo timings short, so nothing waits for long;
// hosts are played by loopback addresses (127.0.0.2, .3, .4).
#include "services/com.h"

#include "peers.h"
#include "service/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace ryn::services;
using namespace ryn::test;

constexpr uint32_t kEchoRequest = 0x60010040;
constexpr uint32_t kEchoAnswer = 0x61010040;

std::unique_ptr<Com> ipCom(uint32_t idleMs = 3600000, uint32_t terminalPeer = 0, int replacementWaitMs = 60000) {
    logDestroy();
    ComOptions o;
    o.ipMode = true;
    o.terminalPeer = terminalPeer;
    o.servicesPort = 0;
    o.channelPort = 0;
    o.echoIdleMs = idleMs;
    o.echoRetryMs = 50;
    o.echoPeriodMs = 20;
    o.replacementWaitMs = replacementWaitMs;
    auto com = std::make_unique<Com>(o);
    waitFor([&] { return com->channelListenPort() != 0 && com->servicesPort() != 0; });
    return com;
}

// The terminal's end of a channel: answers echoes (while `answering`) and
// any other request with tag + 0x01000000.
class ChannelPeer {
public:
    explicit ChannelPeer(uint16_t port, const char *from = nullptr) : fd_(connectLoopback(port, from)) {
        thread_ = std::thread([this] {
            for (;;) {
                bool eof = false;
                const std::string request = readEnvelope(fd_, 200, &eof);
                if (eof || stop_) break;
                if (request.empty()) continue;
                const uint32_t tag = rootTagOf(request);
                ++requests_;
                if (silent_) continue;
                if (tag == kEchoRequest) {
                    ++echoes_;
                    if (!answering_) continue;
                }
                writeAll(fd_, envelopeOf(tag + 0x01000000));
            }
            closed_ = true;
        });
    }
    ~ChannelPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::atomic<bool> answering_{true};
    std::atomic<bool> silent_{false};  // a vanished terminal: reads, never answers, never closes
    std::atomic<int> echoes_{0};
    std::atomic<int> requests_{0};
    int fd() const { return fd_; }
    std::atomic<bool> closed_{false};

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int exchange(Com &com, uint32_t tag, uint32_t timeoutMs = 5000) {
    uint32_t slot;
    if (!com.GetConnection(&slot)) return -100;
    const std::string request = envelopeOf(tag);
    unsigned char answer[256];
    const int n = com.ExchangeMsg(slot, timeoutMs, reinterpret_cast<const unsigned char *>(request.data()),
                                  uint32_t(request.size()), answer, sizeof answer);
    com.ReleaseConnectionUserID();
    return n > 0 ? int(rootTagOf(std::string(reinterpret_cast<char *>(answer), size_t(n)))) : n;
}

TEST(ComIp, ANewerChannelRetiresTheOlderOneAndItsEchoTask) {
    auto com = ipCom();
    auto first = std::make_unique<ChannelPeer>(com->channelListenPort());
    ASSERT_TRUE(waitFor([&] { return com->channelConnected.load(); }));
    EXPECT_EQ(exchange(*com, 0x60010010), 0x61010010);

    ChannelPeer second(com->channelListenPort());
    // The older connection is closed by the host, the newer one serves.
    EXPECT_TRUE(waitFor([&] { return first->closed_.load(); }));
    EXPECT_EQ(exchange(*com, 0x60010011), 0x61010011);
    EXPECT_TRUE(com->channelConnected.load());
}

TEST(ComIp, EchoKeepsALiveChannelAndDropsASilentOne) {
    auto com = ipCom(100);
    ChannelPeer terminal(com->channelListenPort());
    ASSERT_TRUE(waitFor([&] { return com->channelConnected.load(); }));
    ASSERT_TRUE(waitFor([&] { return terminal.echoes_.load() >= 3; }));
    EXPECT_TRUE(com->channelConnected.load());
    EXPECT_FALSE(terminal.closed_.load());

    terminal.answering_ = false;
    EXPECT_TRUE(waitFor([&] { return !com->channelConnected.load(); }));
    EXPECT_TRUE(waitFor([&] { return terminal.closed_.load(); }));
    EXPECT_GE(terminal.echoes_.load(), 4);
    uint32_t slot;
    EXPECT_FALSE(com->GetConnection(&slot));
    // The terminal dials in again and is served.
    ChannelPeer again(com->channelListenPort());
    EXPECT_TRUE(waitFor([&] { return com->channelConnected.load(); }));
    EXPECT_EQ(exchange(*com, 0x60010012), 0x61010012);
}

TEST(ComIp, OnlyTheActivatedTerminalIsServedAndNoOtherHostRetiresItsChannel) {
    struct Case {
        const char *what;
        const char *activated;  // null: none, any host
    } cases[] = {{"activated terminal", "127.0.0.2"}, {"no terminal activated", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto com = ipCom(3600000, c.activated ? inet_addr(c.activated) : 0);
        const uint16_t channelPort = com->channelListenPort(), servicesPort = com->servicesPort();
        auto refusedOnBothPorts = [&](const char *host) {
            ChannelPeer channel(channelPort, host);
            EXPECT_TRUE(waitFor([&] { return channel.closed_.load(); })) << host;
            const int services = connectLoopback(servicesPort, host);
            EXPECT_TRUE(seesClose(services)) << host;
            ::close(services);
        };
        if (c.activated) refusedOnBothPorts("127.0.0.3");  // a stranger, even with nobody connected
        EXPECT_FALSE(com->channelConnected.load());

        auto terminal = std::make_unique<ChannelPeer>(channelPort, "127.0.0.2");
        const int services = connectLoopback(servicesPort, "127.0.0.2");
        ASSERT_TRUE(waitFor([&] { return com->GetStatusCom(); }));
        EXPECT_EQ(exchange(*com, 0x60010010), 0x61010010);

        // Another host on both ports: refused, and the terminal keeps both
        // of its connections.
        refusedOnBothPorts("127.0.0.4");
        EXPECT_FALSE(terminal->closed_.load());
        EXPECT_TRUE(com->GetStatusCom());
        EXPECT_EQ(exchange(*com, 0x60010011), 0x61010011);

        // The terminal itself dialling again replaces its own channel.
        auto again = std::make_unique<ChannelPeer>(channelPort, "127.0.0.2");
        EXPECT_TRUE(waitFor([&] { return terminal->closed_.load(); }));
        EXPECT_EQ(exchange(*com, 0x60010012), 0x61010012);

        // Once the terminal has left, another host is served only when no
        // terminal is activated.
        terminal.reset();
        again.reset();
        ::close(services);
        if (c.activated) {
            refusedOnBothPorts("127.0.0.4");
        } else {
            ChannelPeer other(channelPort, "127.0.0.4");
            EXPECT_TRUE(waitFor([&] { return exchange(*com, 0x60010013) == 0x61010013; }));
            EXPECT_FALSE(other.closed_.load());
        }
    }
}

// The terminal's echo on a services connection: true when it is answered.
bool servicesAnswers(int fd) {
    writeAll(fd, envelopeOf(0x60020040));
    return rootTagOf(readEnvelope(fd)) == 0x61020040u;
}

// A terminal that vanished (its connections silent but open) comes back
// from the same address, on one port first: the old connection of the
// other kind is closed at once, the status stays false until both new
// connections are in, an operation started meanwhile waits for the new
// channel, and the new pair stays up.
TEST(ComIp, ATerminalThatStartsOverReplacesItsPairInEitherOrder) {
    for (const bool servicesFirst : {false, true}) {
        SCOPED_TRACE(servicesFirst ? "services first" : "channel first");
        auto com = ipCom();
        auto oldChannel = std::make_unique<ChannelPeer>(com->channelListenPort());
        const int oldServices = connectLoopback(com->servicesPort());
        ASSERT_TRUE(waitFor([&] { return com->GetStatusCom(); }));
        oldChannel->silent_ = true;

        std::unique_ptr<ChannelPeer> newChannel;
        int newServices = -1;
        std::future<int> during;
        if (servicesFirst) {
            newServices = connectLoopback(com->servicesPort());
            EXPECT_TRUE(waitFor([&] { return oldChannel->closed_.load(); })) << "the old channel is closed";
            EXPECT_FALSE(com->GetStatusCom());
            during = std::async(std::launch::async, [&] { return exchange(*com, 0x60010020); });
            newChannel = std::make_unique<ChannelPeer>(com->channelListenPort());
        } else {
            newChannel = std::make_unique<ChannelPeer>(com->channelListenPort());
            EXPECT_TRUE(seesClose(oldServices)) << "the old services connection is closed";
            EXPECT_FALSE(com->GetStatusCom());
            during = std::async(std::launch::async, [&] { return exchange(*com, 0x60010020); });
            newServices = connectLoopback(com->servicesPort());
        }
        EXPECT_EQ(during.get(), 0x61010020);
        EXPECT_TRUE(waitFor([&] { return com->GetStatusCom(); }));
        EXPECT_EQ(exchange(*com, 0x60010021), 0x61010021);
        EXPECT_TRUE(servicesAnswers(newServices));
        EXPECT_FALSE(newChannel->closed_.load());
        ::close(newServices);
        ::close(oldServices);
    }
}

// The terminal closes its channel (a restart): the status drops at once,
// and an operation started then waits for the channel it dials next.
TEST(ComIp, AnOperationWaitsForTheChannelOfARestartingTerminal) {
    auto com = ipCom();
    auto oldChannel = std::make_unique<ChannelPeer>(com->channelListenPort());
    int services = connectLoopback(com->servicesPort());
    ASSERT_TRUE(waitFor([&] { return com->GetStatusCom(); }));
    oldChannel.reset();  // FIN
    ::close(services);
    EXPECT_TRUE(waitFor([&] { return !com->GetStatusCom(); }));
    auto during = std::async(std::launch::async, [&] { return exchange(*com, 0x60010030); });
    ChannelPeer newChannel(com->channelListenPort());
    services = connectLoopback(com->servicesPort());
    EXPECT_EQ(during.get(), 0x61010030);
    EXPECT_TRUE(waitFor([&] { return com->GetStatusCom(); }));
    ::close(services);
}

// No new channel comes: the wait ends at its bound, or at once at the stop.
// Later operations, with no terminal expected, fail at once.
TEST(ComIp, TheWaitForANewChannelIsBoundedAndEndsAtTheStop) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "bound");
        auto com = ipCom(3600000, 0, stop ? 3600000 : 300);
        auto channel = std::make_unique<ChannelPeer>(com->channelListenPort());
        ASSERT_TRUE(waitFor([&] { return com->channelConnected.load(); }));
        channel.reset();  // the terminal closed its channel and does not come back
        auto waiting = std::async(std::launch::async, [&] { return exchange(*com, 0x60010032); });
        if (stop) {
            // Nothing shows the wait from outside; let it begin (a stop
            // before it only makes the operation fail sooner).
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            com->Stop();
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), -100);
        if (!stop) {
            EXPECT_TRUE(waitFor([&] { return exchange(*com, 0x60010033) == -100; }));
        }
    }
}

// A payment waits for its answer for minutes; the terminal vanishes and
// dials again. The new channel must not wait behind that exchange (nor
// behind the echo task queued after it): the exchange on the dead channel
// ends at once, and the new channel serves.
TEST(ComIp, ANewChannelEndsAnExchangeWaitingOnTheDeadOne) {
    auto com = ipCom(100);
    ChannelPeer old(com->channelListenPort());
    ASSERT_TRUE(waitFor([&] { return com->channelConnected.load(); }));
    old.silent_ = true;
    auto payment = std::async(std::launch::async, [&] { return exchange(*com, 0x60010000, 600000); });
    ASSERT_TRUE(waitFor([&] { return old.requests_.load() >= 1; }));
    // Time for the echo task (100 ms idle limit) to queue behind the payment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ChannelPeer again(com->channelListenPort());
    ASSERT_EQ(payment.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the payment still waits on the dead channel";
    EXPECT_LE(payment.get(), 0);
    EXPECT_TRUE(waitFor([&] { return old.closed_.load(); }));
    EXPECT_EQ(exchange(*com, 0x60010031), 0x61010031);
}

TEST(ComIp, TheTerminalsEchoIsAnsweredOnTheServicesConnection) {
    auto com = ipCom();
    const int fd = connectLoopback(com->servicesPort());
    ASSERT_GE(fd, 0);
    writeAll(fd, envelopeOf(0x60020040));
    EXPECT_EQ(rootTagOf(readEnvelope(fd)), 0x61020040u);
    ::close(fd);
}

TEST(ComIp, DeletionWithAChannelAndEchoRunningJoinsEverything) {
    auto com = ipCom(50);
    ChannelPeer terminal(com->channelListenPort());
    ASSERT_TRUE(waitFor([&] { return terminal.echoes_.load() >= 1; }));
    com.reset();  // joins the server, the echo task and closes the channel
    EXPECT_TRUE(waitFor([&] { return terminal.closed_.load(); }));
}

}  // namespace
