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
#include <memory>
#include <thread>

namespace {

using namespace ryn::services;
using namespace ryn::test;

constexpr uint32_t kEchoRequest = 0x60010040;
constexpr uint32_t kEchoAnswer = 0x61010040;

std::unique_ptr<Com> ipCom(uint32_t idleMs = 3600000, uint32_t terminalPeer = 0) {
    logDestroy();
    ComOptions o;
    o.ipMode = true;
    o.terminalPeer = terminalPeer;
    o.servicesPort = 0;
    o.channelPort = 0;
    o.echoIdleMs = idleMs;
    o.echoRetryMs = 50;
    o.echoPeriodMs = 20;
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
    std::atomic<int> echoes_{0};
    std::atomic<bool> closed_{false};

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int exchange(Com &com, uint32_t tag) {
    uint32_t slot;
    if (!com.GetConnection(&slot)) return -100;
    const std::string request = envelopeOf(tag);
    unsigned char answer[256];
    const int n = com.ExchangeMsg(slot, 5000, reinterpret_cast<const unsigned char *>(request.data()),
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
