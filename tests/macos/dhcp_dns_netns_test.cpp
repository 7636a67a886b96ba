// The DHCP client and the resolver against a real server: the embedded
// stack runs over a TUN device (PacketDeviceDriver), whose other end is
// the Linux kernel of a private network namespace (tests/run_private.sh),
// where dnsmasq serves DHCP and DNS on 10.7.0.1. Covered: a lease with its
// settings and its renewal, release, a server that never acknowledges,
// host records, a CNAME with compressed names, NXDOMAIN, an empty answer,
// a closed port answered by ICMP, and the calls refused on the library's
// threads. Nothing outside the namespace is touched.
#include "RynMacOS.h"
#include "macos/dhcp_service.h"
#include "macos/dhcp_wire.h"
#include "macos/dns_resolver.h"
#include "macos/packet_device.h"
#include "service/service_thread.h"
#include "stack/inet_wire.h"
#include "stack/socket.h"
#include "tests/tools/child_process.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using ryn::inet::get16;
namespace dhcp = ryn::macos::dhcp;

constexpr uint32_t kServerAddr = 0x0A070001;  // 10.7.0.1: dnsmasq
constexpr uint32_t kSilentAddr = 0x0A070002;  // 10.7.0.2: the kernel, nothing on port 53
constexpr uint32_t kStaticAddr = 0x0A070009;  // the stack's address when DHCP is not asked

// What the stack sends, as the wire sees it: UDP to a port, and the DHCP
// message type when it is DHCP. The filter may drop by the same judgement.
struct Outgoing {
    uint32_t dst = 0;
    uint16_t dstPort = 0;
    uint8_t dhcpType = 0;
};
Outgoing classify(const uint8_t *d, size_t len) {
    Outgoing o;
    if (len < 28 || d[9] != 17) return o;
    const size_t ihl = size_t(d[0] & 15) * 4;
    if (len < ihl + 8) return o;
    o.dst = ryn::inet::get32(d + 16);
    o.dstPort = get16(d + ihl + 2);
    if (o.dstPort != dhcp::kServerPort) return o;
    const uint8_t *m = d + ihl + 8;
    const size_t n = len - ihl - 8;
    for (size_t i = dhcp::kOptions; i + 2 < n && m[i] != dhcp::opt::kEnd; i += m[i] == 0 ? 1 : 2 + m[i + 1])
        if (m[i] == dhcp::opt::kMessageType) o.dhcpType = m[i + 2];
    return o;
}

int openTun(const char *name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ServerOnTun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tun_ = openTun("rtun0");
        if (tun_ < 0) return;
        // Own namespace (run_private.sh): these addresses are nobody else's.
        if (std::system("sysctl -qw net.ipv6.conf.rtun0.disable_ipv6=1 && ip addr add 10.7.0.1/24 dev rtun0 && "
                        "ip addr add 10.7.0.2/24 dev rtun0 && ip link set rtun0 up") != 0) {
            ::close(tun_);
            tun_ = -1;
            return;
        }
        dnsmasq_ = new simtest::ChildProcess(
            {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--log-facility=-", "--log-dhcp",
             "--listen-address=10.7.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--no-ping",
             "--leasefile-ro", "--pid-file=", "--dhcp-range=10.7.0.50,10.7.0.60,255.255.255.0,120",
             "--dhcp-option=option:T1,3", "--dhcp-option=option:T2,100", "--dhcp-option=option:mtu,1400",
             "--dhcp-option=option:domain-name,lan.test", "--local=/test/",
             "--host-record=host.test,10.7.0.20", "--cname=alias.test,host.test",
             "--host-record=v6only.test,fd00::1"});
        if (!dnsmasq_->started() || !dnsmasq_->waitStderr("DHCP, IP range", 20000)) {
            delete dnsmasq_;
            dnsmasq_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete dnsmasq_;
        dnsmasq_ = nullptr;
        if (tun_ >= 0) ::close(tun_);
        tun_ = -1;
    }
    void SetUp() override {
        if (tun_ < 0 || !dnsmasq_) GTEST_SKIP() << "no TUN device or no dnsmasq in this namespace";
        driver_ = std::make_unique<ryn::macos::PacketDeviceDriver>(tun_);
        driver_->device().setFilter([this](const uint8_t *d, size_t len) {
            const Outgoing o = classify(d, len);
            if (o.dstPort == 53) ++queries_;
            if (o.dhcpType == dhcp::kRequest && o.dst == kServerAddr) ++unicastRequests_;
            return !(dropRequests_ && o.dhcpType == dhcp::kRequest);
        });
        ASSERT_TRUE(driver_->start());
        dhcp::ClientIdentity who;
        const uint8_t link[6] = {0x02, 0, 0, 0, 0, uint8_t(++clients_)};  // a new client each test
        std::memcpy(who.linkAddress, link, 6);
        ryn::macos::setDhcpIdentityForTesting(who);
        // The same exchanges, with waits a test can afford.
        ryn::macos::DhcpTimings t;
        t.requestDelayMinMs = 0;
        t.requestDelayMaxMs = 200;
        t.ackWaitMs = 1500;
        ryn::macos::setDhcpTimingsForTesting(t);
    }
    void TearDown() override {
        if (!driver_) return;
        DHCP_release();
        driver_->stop();
        ryn::macos::setDhcpTimingsForTesting({});
        ryn::inet::setNameServer(0);
    }
    // The stack addressed by hand, dnsmasq as its name server.
    void staticAddress() {
        ryn::inet::theStack()->addressing().sin_mask = 0xFFFFFF00u;
        ryn::inet::sethostid(kStaticAddr);
        ryn::inet::setNameServer(kServerAddr);
    }
    // dnsmasq logs before it sends: its line may still be in the pipe when
    // the answer has arrived, so a count is awaited, then compared.
    static size_t awaitCount(const std::string &what, size_t atLeast) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        size_t n;
        while ((n = countInLog(what)) < atLeast && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return n;
    }
    static size_t countInLog(const std::string &what) {
        const std::string log = dnsmasq_->errText();
        size_t n = 0;
        for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    }

    static int tun_;
    static simtest::ChildProcess *dnsmasq_;
    static int clients_;
    std::unique_ptr<ryn::macos::PacketDeviceDriver> driver_;
    std::atomic<int> queries_{0};
    std::atomic<int> unicastRequests_{0};
    std::atomic<bool> dropRequests_{false};
};
int ServerOnTun::tun_ = -1;
simtest::ChildProcess *ServerOnTun::dnsmasq_ = nullptr;
int ServerOnTun::clients_ = 0;

TEST_F(ServerOnTun, LeaseWithItsSettingsRenewedAndReleased) {
    const size_t acksBefore = countInLog("DHCPACK(rtun0)");
    ASSERT_EQ(_dodhcp(), 0);
    const uint32_t addr = ryn::inet::gethostid();
    EXPECT_GE(addr, 0x0A070032u);
    EXPECT_LE(addr, 0x0A07003Cu);
    EXPECT_EQ(ryn::inet::theStack()->addressing().sin_mask.load(), 0xFFFFFF00u);
    EXPECT_EQ(ryn::inet::nameServer(), kServerAddr);
    EXPECT_EQ(ryn::inet::domainName(), "lan.test");
    const ryn::macos::DhcpLease lease = ryn::macos::dhcpLease();
    EXPECT_EQ(lease.address, addr);
    EXPECT_EQ(lease.server, kServerAddr);
    EXPECT_EQ(lease.router, kServerAddr);
    EXPECT_EQ(lease.mtu, 1400);
    EXPECT_EQ(lease.lease, 120u);
    EXPECT_EQ(lease.t1, 3u);
    EXPECT_EQ(awaitCount("DHCPACK(rtun0)", acksBefore + 1), acksBefore + 1);

    // The name server from the lease answers.
    EXPECT_EQ(resolve("host.test"), 0x0A070014u);

    // T1 = 3 s: the driver thread's background pass renews with the server
    // itself, which acknowledges again; the address stays.
    EXPECT_GE(awaitCount("DHCPACK(rtun0)", acksBefore + 2), acksBefore + 2) << dnsmasq_->errText();
    EXPECT_GE(unicastRequests_.load(), 1) << "a renewal asks the server itself";
    EXPECT_EQ(ryn::inet::gethostid(), addr);
    EXPECT_TRUE(ryn::macos::dhcpState() == ryn::macos::DhcpClient::State::Bound ||
                ryn::macos::dhcpState() == ryn::macos::DhcpClient::State::Renewing);

    const size_t releases = countInLog("DHCPRELEASE(rtun0)");
    DHCP_release();
    EXPECT_EQ(awaitCount("DHCPRELEASE(rtun0)", releases + 1), releases + 1);
    EXPECT_EQ(ryn::inet::gethostid(), 0u);
}

TEST_F(ServerOnTun, AServerThatNeverAcknowledgesLeavesNoAddress) {
    // The REQUESTs are lost on the way: dnsmasq offers three times, and
    // never hears the request it would acknowledge.
    dropRequests_ = true;
    const size_t offers = countInLog("DHCPOFFER(rtun0)");
    EXPECT_EQ(_dodhcp(), 1);
    EXPECT_EQ(ryn::inet::gethostid(), 0u);
    EXPECT_EQ(awaitCount("DHCPOFFER(rtun0)", offers + 3), offers + 3);
    EXPECT_EQ(ryn::macos::dhcpState(), ryn::macos::DhcpClient::State::Failed);
}

TEST_F(ServerOnTun, LookupsAgainstTheServer) {
    staticAddress();
    struct Case {
        const char *name;
        uint32_t address;
        int queries;  // datagrams the lookup sends
    } cases[] = {
        {"host.test", 0x0A070014, 1},
        {"HOST.test.", 0x0A070014, 1},
        {"alias.test", 0x0A070014, 1},  // CNAME, then the A record, names compressed
        {"nx.test", 0, 1},              // NXDOMAIN
        {"v6only.test", 0, 1},          // NOERROR without an A record
        {"10.1.2.3", 0x0A010203, 0},    // no lookup at all
        {"host.test\r\nignored", 0x0A070014, 1},
        {"a..test", 0, 0},              // cannot be encoded
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        queries_ = 0;
        EXPECT_EQ(resolve(c.name), c.address) << c.name;
        EXPECT_EQ(queries_.load(), c.queries) << c.name;
    }
}

TEST_F(ServerOnTun, AClosedPortEndsTheLookupAtOnce) {
    staticAddress();
    // Nothing listens on 10.7.0.2:53: the kernel answers with ICMP port
    // unreachable, and the resolver gives up instead of trying four times.
    ryn::inet::setNameServer(kSilentAddr);
    EXPECT_EQ(resolve("host.test"), 0u);
    EXPECT_EQ(queries_.load(), 1);
}

TEST_F(ServerOnTun, RefusedOnTheLibrarysThreads) {
    staticAddress();
    ryn::ServiceThreadScope onLibraryThread;
    EXPECT_EQ(resolve("host.test"), 0u);
    EXPECT_EQ(_dodhcp(), 1);
    EXPECT_EQ(queries_.load(), 0);
    EXPECT_EQ(ryn::inet::gethostid(), kStaticAddr);
}

}  // namespace
