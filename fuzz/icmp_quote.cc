// Feeds ICMP error messages to the whole stack: the notice's quote of one
// of our datagrams is parsed and handed to the TCP and UDP cancel paths,
// which look up sockets by the quoted ports. The harness wraps the input in
// an IP header to us, in a buffer exactly as long as the datagram.
//
// Input: byte 0 picks the ICMP type (low 3 bits), keeps the bytes' own
// checksum (bit 7) and stamps our addresses into the quote's source and
// destination (bit 6, so that the quote passes the "ours" check); byte 1 is
// the code, bytes 2..5 the rest of the ICMP header (a redirect's gateway),
// and everything after is the quote.
#include "fuzz/inet_fuzz.h"
#include "stack/pkt_driver.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
using namespace ryn::inet;

constexpr uint32_t kUs = 0x01010101, kTerminal = 0x01010102;
constexpr uint8_t kTypes[] = {icmp::kUnreachable, icmp::kSourceQuench,   icmp::kRedirect,   icmp::kTimeExceeded,
                              icmp::kParameterProblem, icmp::kEchoReply, icmp::kEchoRequest, icmp::kTimestamp};
constexpr size_t kHeaderBytes = 6;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static inetfuzz::NullDevice dev;
    static NetStack st(dev);
    static uint32_t now = 1000;
    static bool init = [] {
        st.addressing().my_ip_addr = kUs;
        st.addressing().sin_mask = 0xFFFFFF00;
        return true;
    }();
    (void)init;
    if (size < kHeaderBytes) return 0;
    const size_t quoteLen = size - kHeaderBytes;
    const size_t total = ip::kHeaderLen + icmp::kHeaderLen + quoteLen;
    if (total > 0xFFFF) return 0;

    // Sockets the quotes can name: a connection being opened to the
    // terminal's port 80, a listener, UDP sockets bound and open.
    TcpSocket *conn = &st.tcp().pool(0), *listener = &st.tcp().pool(1);
    TcpSocket *bound = &st.tcp().pool(2), *open = &st.tcp().pool(3);
    if (!st.tcp().tcp_checkfor(conn)) st.tcp().tcp_open(conn, 40000, kTerminal, 80, now);
    if (!st.tcp().tcp_checkfor(listener)) st.tcp().tcp_listen(listener, 23, 0, 0, 0, now);
    if (bound->ip_type != ip::kProtoUdp) st.udp().open(bound, 53, kTerminal, 5353, nullptr, nullptr);
    if (open->ip_type != ip::kProtoUdp) st.udp().open(open, 68, 0, 0, nullptr, nullptr);

    const uint8_t mode = data[0];
    std::vector<uint8_t> d(total);
    writeIpv4Header(d.data(), 0, static_cast<uint16_t>(total), 1, 64, ip::kProtoIcmp, kTerminal, kUs);
    uint8_t *m = d.data() + ip::kHeaderLen;
    m[icmp::kType] = kTypes[mode & 7];
    m[icmp::kCode] = data[1];
    std::memcpy(m + icmp::kRest, data + 2, 4);
    uint8_t *q = m + icmp::kData;
    std::memcpy(q, data + kHeaderBytes, quoteLen);
    if ((mode & 0x40) && quoteLen >= ip::kHeaderLen) {
        put32(q + ip::kSource, kUs);
        put32(q + ip::kDestination, kTerminal);
    }
    if (!(mode & 0x80)) inetfuzz::fixSums(d.data(), d.size());

    st.inject(d.data(), d.size());
    now += 10;
    st.tcp_tick(now);
    return 0;
}
