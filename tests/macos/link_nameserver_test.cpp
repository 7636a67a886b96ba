// The stack over the PPP link, as the network thread sets it up: the name
// server IPCP hands over (sifdns) becomes the resolver's, and DHCP keeps
// away from addresses that PPP gives.
#include "RynMacOS.h"
#include "link/link_config.h"
#include "link/ppp.h"
#include "link/serial_line.h"
#include "stack/socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class StackOnTheLink : public ::testing::Test {
protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        peer_ = sv[1];
        ryn::link::adoptLineForTesting(sv[0]);
        Init_Config();
        ppp_init();
        ASSERT_EQ(ppp_enter(0), 0);
        sock_init();
        ASSERT_EQ(sock_enter(), 0);
        ryn::inet::setNameServer(0);
    }
    void TearDown() override {
        sock_exit();
        sock_deinit();
        // The line goes first, so the close does not wait for a Terminate-Ack.
        StopDTEsock();
        ppp_close();
        ::close(peer_);
        ryn::inet::setNameServer(0);
    }
    int peer_ = -1;
};

TEST_F(StackOnTheLink, TheTerminalsNameServerReachesTheResolver) {
    ASSERT_EQ(sifdns(0, htonl(0x01010102), 0), 1);
    EXPECT_EQ(ryn::inet::nameServer(), 0x01010102u);
    // A terminal that names none leaves the one known.
    ASSERT_EQ(sifdns(0, 0, 0), 1);
    EXPECT_EQ(ryn::inet::nameServer(), 0x01010102u);
}

TEST_F(StackOnTheLink, DhcpIsRefusedWhilePppGivesTheAddresses) {
    EXPECT_EQ(_dodhcp(), 1);
    EXPECT_EQ(ryn::inet::gethostid(), 0u);
}

}  // namespace
