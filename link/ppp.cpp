/*
 * Runs one PPP link over the serial line and keeps the process's single link that the rest of the
 * library reaches by unit 0. On the receive side, ppp_run reads the line into g_readBuf and feeds
 * it to Link::input, whose decoder hands each frame to a DeviceSink. The sink queues IP datagrams
 * for takeDatagram and passes every other protocol to rcv_proto_unknown. On the send side,
 * ppp_dev_xmit and output write a 4-byte header, encode the frame into the link's tx_buffer and
 * hand it to a LinkOutput, here LineOutput on the serial line. Timers live in a fixed-pool
 * CalloutList ordered by deadline and run from ppp_run. g_link is published and withdrawn under
 * both critSec and the line lock, and the addresses IPCP sets are mirrored into g_addresses under
 * g_addrMutex and forwarded to the stack's hooks; the expected order is ppp_enter, repeated
 * ppp_run, then ppp_close.
 */
#include "link/ppp.h"

#include "link/auth.h"
#include "link/capture.h"
#include "link/lcp_link.h"
#include "link/link_config.h"
#include "link/ppp_protocols.h"
#include "link/serial_line.h"
#include "service/log.h"
#include "service/timers.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ryn::ppp {

// -1 until the first ppp_enter, then 0 while a link exists and 1 once ppp_close has deleted it.
std::atomic<int32_t> ifunit{-1};

namespace {
// The PPP lock that pppLock returns; ppp_enter, ppp_run, ppp_close, takeDatagram, queuedDatagrams
// and ppp_next_deadline each take it, so one pass reads the line at most 8192 bytes at a time
// through g_readBuf.
Mutex critSec;
// The process's link: published and withdrawn under both the PPP lock and
// the transmit lock, so holding either keeps it alive.
std::atomic<Link *> g_link{nullptr};
uint8_t g_readBuf[8192] RYN_GUARDED_BY(critSec);

// Guards the mirrored addresses and the stack's hooks; each hook is called while it is held, so a
// hook must not call back into bindStack or currentAddresses.
Mutex g_addrMutex;
IpAddresses g_addresses RYN_GUARDED_BY(g_addrMutex);
StackBinding g_binding RYN_GUARDED_BY(g_addrMutex);

// The serial line as the process's link sees it.
class LineOutput final : public LinkOutput {
public:
    // Requires the line lock because sendLocked is the locked variant; only a return of 1 counts
    // as the whole frame taken, and anything else makes sendFrameLocked report 1 without counting
    // the frame.
    bool write(const uint8_t *bytes, size_t len) override {
        ryn::link::lineLock().assertHeld();
        return ryn::link::sendLocked(bytes, len) == 1;
    }
    bool needsFlag() override { return ryn::link::lineNeedsFlag(); }
    void flagSent() override { ryn::link::clearLineNeedsFlag(); }
};
LineOutput g_lineOutput;

// Only unit 0 maps to a link; every other unit yields null, so the unit wrappers below return 0 or
// -1 for it.
Link *linkFor(int unit) { return unit == 0 ? g_link.load() : nullptr; }

// Frees each queued block through its tagQUEUE pointer, which works because link is the first
// member of QueuedDatagram; the caller holds the PPP lock or owns the link alone.
void flushQueue(Link *pcb) {
    while (pcb->ppp_rcv_queue.next != &pcb->ppp_rcv_queue) {
        tagQUEUE *n = pcb->ppp_rcv_queue.next;
        QRemove(n);
        std::free(n);
    }
    pcb->queued = 0;
}

// The link is the stack's device (18), or no longer (0). Only the
// process's link reports to the stack.
void setDeviceClass(Link *pcb, int devclass) {
    if (pcb != g_link.load()) return;
    AutoLock lock(g_addrMutex);
    if (g_binding.setDeviceClass) g_binding.setDeviceClass(devclass);
}

class DeviceSink final : public FrameDecoder::Sink {
public:
    explicit DeviceSink(Link *pcb) : pcb_(pcb) {}
    // The tap sees the 4-byte header plus payload. IP is taken only while kFlagIpUp is set and the
    // payload is non-empty, so datagrams arriving before sifup are dropped silently; every other
    // protocol, LCP included, goes to rcv_proto_unknown.
    void onFrame(const ReceivedFrame &f) override {
        ppp &d = pcb_->dev;
        ++d.rx_frames;
        if (pcb_->tap) pcb_->tap->frame(FrameDirection::kFromTerminal, f.header(), f.length + kHeaderLen);
        int len = static_cast<int>(f.length);
        if (f.protocol == kProtoIp) {
            // rcv_proto_ip
            if (!(d.flags.load() & kFlagIpUp) || len == 0) return;
            d.last_ip_rx = pcb_->now;
            handle_ip_packet(pcb_, f.payload, len);
            return;
        }
        rcv_proto_unknown(pcb_, f.protocol, f.payload, len);
    }

private:
    Link *pcb_;
};
}  // namespace

// --- Link -----------------------------------------------------------------

Link::Link(LinkOutput &o, Mutex &tx) : out(o), txLock(tx) {
    // An empty circular queue points at itself; flushQueue and takeDatagram test emptiness by next
    // == &ppp_rcv_queue.
    ppp_rcv_queue.next = ppp_rcv_queue.prev = &ppp_rcv_queue;
    dev.magic = kDeviceMagic;
    dev.unit = 0;
    dev.in_use = 1;
    dev.decoder.reset();
}

Link::~Link() {
    dev.magic = 0;
    flushQueue(this);
}

void Link::start(int required, const char *userName, const char *password, uint32_t time) {
    now = time;
    // Backdates the last transmission by kFlagIdleMs, so an IP frame sent a millisecond or more
    // after start counts the line as idle and opens with a flag.
    dev.last_xmit = time - kFlagIdleMs;
    auth_required = required;
    memset(user, 0, sizeof user);
    memset(passwd, 0, sizeof passwd);
    // Copying at most size-1 bytes into the zeroed arrays keeps them terminated; a longer name or
    // password is cut to 79 characters.
    memcpy(passwd, password, strnlen(password, sizeof passwd - 1));
    memcpy(user, userName, strnlen(userName, sizeof user - 1));
    // Every protocol is initialised before LCP's lowerup and open, so the first Configure-Request
    // sees fresh records of the others.
    for (const ControlProtocol *p : controlProtocols())
        if (p->init) p->init(this);
    bFirst = 1;
    phase = PHASE_ESTABLISH;
    // Tells the stack this link is its device, then drops any datagrams left from before start.
    setDeviceClass(this, 18);
    flushQueue(this);
    if (const ControlProtocol *lcp = findProtocol(kProtoLcp)) {
        if (lcp->lowerup) lcp->lowerup(this);
        if (lcp->open) lcp->open(this);
    }
}

bool Link::input(const uint8_t *bytes, size_t n, uint32_t time) {
    now = time;
    DeviceSink sink(this);
    dev.decoder.feed(bytes, n, sink);
    if (!dev.decoder.restartTextSeen()) return false;
    // The terminal restarted its side of the handshake (its text came
    // outside a frame; inside one it is payload).
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "PPP: the terminal restarted its handshake");
    // Marking the link dead makes ppp_run return -1; resetting bFirst lets the next IP-up be
    // reported again.
    phase = PHASE_DEAD;
    bFirst = 1;
    return true;
}

void Link::timers(uint32_t time) {
    now = time;
    // popDue removes each node before its function runs, so a callout may set itself again; the
    // phase is rechecked before each pop, so a callout that kills the link stops the rest of the
    // pass.
    CalloutList::Fn fn;
    void *arg;
    while (phase.load() != PHASE_DEAD && callouts.popDue(time, fn, arg)) fn(arg);
}

// 0 serves for both "no timer" and "dead"; timeout never stores a real deadline of 0, so the two
// cannot be confused.
uint32_t Link::nextDeadline() const { return phase.load() == PHASE_DEAD ? 0 : callouts.firstDeadline(); }

void Link::lineLost(uint32_t time) {
    now = time;
    if (phase.load() != PHASE_DEAD) {
        // LCP is told the line went down before link_terminated runs, and only then is the phase
        // forced dead; a dead link skips both.
        if (const ControlProtocol *lcp = findProtocol(kProtoLcp); lcp && lcp->lowerdown) lcp->lowerdown(this);
        link_terminated(this);
        phase = PHASE_DEAD;
    }
    bFirst = 1;
}

// frame[2] is the protocol's high byte, which is zero for IP frames (see ppp_dev_xmit). The
// unsigned subtraction stays right across wrap: last_xmit 0xFFFFFFF0 and t 5 give 21.
int Link::sendFrameLocked(uint8_t *frame, size_t length, bool ip, uint32_t t) {
    // Control packets always open with a flag; IP frames after an idle line,
    // and any frame after one the line cut.
    bool leading = frame[2] != 0 || static_cast<uint32_t>(t - dev.last_xmit) > kFlagIdleMs || out.needsFlag();
    // A result of 0 means the frame did not fit tx_buffer. It is counted as refused, and last_xmit
    // is left alone, so the next frame is still judged against the old idle time.
    size_t n = dev.encoder.encode(frame, length, leading, dev.tx_buffer.data(), dev.tx_buffer.size());
    if (n == 0) {
        ++dev.tx_refused;
        return 1;
    }
    // last_xmit advances before the write, so even a write that fails counts as traffic for the
    // idle test.
    if (leading) out.flagSent();
    dev.last_xmit = t;
    if (!out.write(dev.tx_buffer.data(), n)) return 1;
    ++dev.tx_frames;
    // The tap sees the unencoded frame, and only after the line took it.
    if (tap) tap->frame(FrameDirection::kToTerminal, frame, length);
    if (ip) dev.last_ip_tx = t;
    return 0;
}

// --- Devices and timers of a link -------------------------------------------

void timeout(Link *pcb, void (*function)(void *), void *argument, int seconds) {
    // A negative delay becomes 0, which makes the timer due on the next timers call.
    if (seconds < 0) seconds = 0;
    uint32_t deadline = pcb->now + static_cast<uint32_t>(seconds) * 1000u;
    // Worked case: now 0xFFFFFC18 plus 1000 wraps to exactly 0, so it is stored as 1.
    if (deadline == 0) deadline = 1;  // 0 means "none"
    // With all pool nodes in use the timer is not set; the log line is the only trace.
    if (!pcb->callouts.add(function, argument, deadline))
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "PPP: no room for a timer (%zu set)", pcb->callouts.size());
}

void untimeout(Link *pcb, void (*function)(void *), void *argument) { pcb->callouts.remove(function, argument); }

int output(Link *pcb, uint8_t *frame, int length) {
    if (frame == nullptr || length < static_cast<int>(kHeaderLen)) return 1;
    AutoLock lock(pcb->txLock);
    // length includes the header, so with an MTU of 1500 a length of 1505 (payload 1501) is
    // refused.
    if (length - static_cast<int>(kHeaderLen) > pcb->dev.mtu.load()) return 1;  // never cut a packet
    return pcb->sendFrameLocked(frame, static_cast<size_t>(length), false, pcb->now);
}

void ppp_send_config(Link *pcb, int mtu, uint32_t asyncmap, int pcomp, int accomp) {
    AutoLock lock(pcb->txLock);
    ppp &d = pcb->dev;
    // Clamps the MTU into 0..kMaxMtu.
    d.mtu = mtu < kMaxMtu ? (mtu < 0 ? 0 : mtu) : kMaxMtu;
    auto map = d.encoder.xmitMap();
    // Only word 0, the control characters 0x00..0x1F, is replaced; the other seven words keep what
    // ppp_set_xaccm set.
    map[0] = asyncmap;
    d.encoder.setXmitMap(map);
    d.encoder.setCompression(pcomp != 0, accomp != 0);
    // The compression bits are rebuilt rather than ORed in, so negotiation can turn them off
    // again.
    uint32_t f = d.flags.load() & ~(kFlagPfc | kFlagAcfc);
    if (pcomp) f |= kFlagPfc;
    if (accomp) f |= kFlagAcfc;
    d.flags = f;
}

// Receive-side state belongs to the PPP lock, so no transmit lock is taken; protocol-field
// compression is not passed to the decoder.
void ppp_recv_config(Link *pcb, int mru, uint32_t asyncmap, int, int accomp) {
    ppp &d = pcb->dev;
    d.mru = mru < kDefaultMru ? (mru < 0 ? 0 : mru) : kDefaultMru;
    d.decoder.setMru(d.mru);
    d.decoder.setRecvMap(asyncmap);
    // When ACFC is not allowed, kFlagRxNoAcfc records it.
    if (accomp)
        d.flags.fetch_and(~kFlagRxNoAcfc);
    else
        d.flags.fetch_or(kFlagRxNoAcfc);
}

void ppp_set_xaccm(Link *pcb, const uint32_t map[8]) {
    std::array<uint32_t, 8> m;
    for (int i = 0; i < 8; ++i) m[i] = map[i];
    // Word index is byte>>5 and bit is byte&31; for example 0x7E is word 3, bit 30.
    m[1] = 0;  // 0x20..0x3F are never escaped
    m[0x5E >> 5] &= ~(1u << (0x5E & 31));
    m[0x7D >> 5] |= 1u << (0x7D & 31);
    m[0x7E >> 5] |= 1u << (0x7E & 31);
    // Refused when a byte and its value XOR 0x20 would both be escaped.
    if ((m[2] & m[3]) || (m[4] & m[5]) || (m[6] & m[7])) return;
    // 0x7E and 0x7D are forced into word 3, so their partners 0x5E and 0x5D in word 2 must stay
    // clear. 0x5E is cleared above, but a map escaping 0x5D fails the test and leaves the old map
    // untouched, with no error returned.
    AutoLock lock(pcb->txLock);
    pcb->dev.encoder.setXmitMap(m);
}

// kFlagIpUp is set first so DeviceSink starts queueing IP; only the process's link updates the
// mirror and the stack, and 1 is returned either way.
int sifup(Link *pcb) {
    pcb->dev.flags.fetch_or(kFlagIpUp);
    pcb->addresses.up = true;
    if (pcb != g_link.load()) return 1;
    AutoLock lock(g_addrMutex);
    g_addresses.up = true;
    if (g_binding.setLinkMtu) g_binding.setLinkMtu(pcb->dev.mtu.load());
    return 1;
}

int isifup(Link *pcb) { return (pcb->dev.flags.load() & kFlagIpUp) ? 1 : 0; }

// Clears the link's addresses, including up, and has the stack put back what setAddresses saved.
int sifdown(Link *pcb) {
    pcb->dev.flags.fetch_and(~kFlagIpUp);
    pcb->addresses = IpAddresses{};
    if (pcb != g_link.load()) return 1;
    AutoLock lock(g_addrMutex);
    g_addresses = IpAddresses{};
    if (g_binding.restoreAddresses) g_binding.restoreAddresses();
    return 1;
}

int sifaddr(Link *pcb, uint32_t our, uint32_t his, uint32_t mask) {
    // The arguments arrive in network order and are stored in host order.
    pcb->addresses.ours = ntohl(our);
    pcb->addresses.his = ntohl(his);
    pcb->addresses.mask = ntohl(mask);
    if (pcb != g_link.load()) return 1;
    AutoLock lock(g_addrMutex);
    g_addresses.ours = pcb->addresses.ours;
    g_addresses.his = pcb->addresses.his;
    g_addresses.mask = pcb->addresses.mask;
    if (g_binding.setAddresses) g_binding.setAddresses(g_addresses.ours, g_addresses.his, g_addresses.mask);
    return 1;
}

// Only the first nameserver is kept; the second is ignored.
int sifdns(Link *pcb, uint32_t dns1, uint32_t) {
    pcb->addresses.dns = ntohl(dns1);
    if (pcb != g_link.load()) return 1;
    AutoLock lock(g_addrMutex);
    g_addresses.dns = pcb->addresses.dns;
    if (g_binding.setNameserver) g_binding.setNameserver(g_addresses.dns);
    return 1;
}

int cifaddr(Link *, uint32_t, uint32_t) { return 1; }

void rcv_proto_unknown(Link *pcb, uint16_t protocol, uint8_t *payload, int length) {
    const ControlProtocol *lcp = findProtocol(kProtoLcp);
    if (protocol == kProtoLcp) {  // LCP in every state
        if (lcp && lcp->input) lcp->input(pcb, payload, length);
        return;
    }
    if (!lcp || !lcp->opened || !lcp->opened(pcb)) return;  // discarded until LCP is open
    const ControlProtocol *p = findProtocol(protocol);
    if (p && p->input) {
        p->input(pcb, payload, length);
        return;
    }
    // The reject carries the header too, so payload must be preceded by the frame's 4 header bytes
    // in the same buffer.
    if (lcp->sprotrej) lcp->sprotrej(pcb, payload - kHeaderLen, length + static_cast<int>(kHeaderLen));
}

void demuxprotrej(Link *pcb, uint16_t protocol) {
    // Only IPCP, LCP and PAP learn that the peer rejected them; other protocols are ignored.
    if (protocol != kProtoIpcp && protocol != kProtoLcp && protocol != kProtoPap) return;
    const ControlProtocol *p = findProtocol(protocol);
    if (p && p->protrej) p->protrej(pcb);
}

int handle_ip_packet(Link *pcb, const uint8_t *data, int length) {
    if (data == nullptr || length <= 0 || length > 0xFFFF) return 0;
    // This flag is static, so it is shared by every link and resets on the first datagram that
    // fits.
    static bool fullLogged = false;  // one line per time a queue fills
    if (pcb->queued >= kMaxQueuedDatagrams) {
        if (!fullLogged) RYN_LOG(OBJ_NETWORK, LOG_WARNING, "PPP receive queue full (%zu datagrams): dropping", pcb->queued);
        fullLogged = true;
        return 0;
    }
    fullLogged = false;
    // The block is exactly the header part plus length bytes; the earlier check keeps length
    // within the uint16_t field.
    size_t size = offsetof(QueuedDatagram, data) + static_cast<size_t>(length);
    auto *node = static_cast<QueuedDatagram *>(std::malloc(size));
    if (!node) return 0;
    node->length = static_cast<uint16_t>(length);
    memcpy(node->data, data, static_cast<size_t>(length));
    QInsert(&node->link, &pcb->ppp_rcv_queue);
    ++pcb->queued;
    return 1;
}

// --- The process's link -----------------------------------------------------

Mutex &pppLock() { return critSec; }

Link *activeLink() { return g_link.load(); }

// The cast is valid because link is the first member of QueuedDatagram; the caller frees the block
// with freeDatagram.
QueuedDatagram *takeDatagram() {
    AutoLock lock(critSec);
    Link *pcb = g_link.load();
    if (!pcb || pcb->ppp_rcv_queue.next == &pcb->ppp_rcv_queue) return nullptr;
    tagQUEUE *n = pcb->ppp_rcv_queue.next;
    QRemove(n);
    --pcb->queued;
    return reinterpret_cast<QueuedDatagram *>(n);
}

void freeDatagram(QueuedDatagram *d) { std::free(d); }

size_t queuedDatagrams() {
    AutoLock lock(critSec);
    Link *pcb = g_link.load();
    return pcb ? pcb->queued : 0;
}

IpAddresses currentAddresses() {
    AutoLock lock(g_addrMutex);
    return g_addresses;
}

void bindStack(const StackBinding &binding) {
    AutoLock lock(g_addrMutex);
    g_binding = binding;
}

CalloutList &callouts() {
    // The empty fallback list makes popDue always false and firstDeadline 0 between links.
    static CalloutList none;  // between links: nothing is ever due
    Link *pcb = g_link.load();
    return pcb ? pcb->callouts : none;
}

// Threads every pool node onto the free list; afterwards nodes only move between head_ and free_.
CalloutList::CalloutList() {
    for (Node &n : pool_) release(&n);
}

// Example: with deadlines 100, 200, 200, adding 200 lands after the second 200 and adding 150
// lands between 100 and 200, so equal deadlines fire in the order they were set.
bool CalloutList::add(Fn fn, void *arg, uint32_t deadline) {
    Node *node = free_;
    if (!node) return false;
    free_ = node->next;
    *node = Node{deadline, fn, arg, nullptr};
    Node **at = &head_;
    // After every node whose deadline is earlier or equal (wrap-safe).
    while (*at && !ryn::stack::tickAfter((*at)->deadline, deadline)) at = &(*at)->next;
    node->next = *at;
    *at = node;
    return true;
}

// Only the first matching node goes, so a function set twice with the same argument needs two
// calls.
void CalloutList::remove(Fn fn, void *arg) {
    for (Node **at = &head_; *at; at = &(*at)->next) {
        if ((*at)->fn == fn && (*at)->arg == arg) {
            Node *dead = *at;
            *at = dead->next;
            release(dead);
            return;
        }
    }
}

bool CalloutList::popDue(uint32_t now, Fn &fn, void *&arg) {
    // The list is sorted, so only the head needs checking; each call pops one node.
    if (!head_ || !ryn::stack::tickAfter(now, head_->deadline)) return false;
    Node *n = head_;
    head_ = n->next;
    fn = n->fn;
    arg = n->arg;
    release(n);
    return true;
}

void CalloutList::clear() {
    while (head_) {
        Node *n = head_;
        head_ = n->next;
        release(n);
    }
}

// Counted by walking the list, since no counter is kept.
size_t CalloutList::size() const {
    size_t n = 0;
    for (Node *p = head_; p; p = p->next) ++n;
    return n;
}

}  // namespace ryn::ppp

using namespace ryn::ppp;

// --- PPP main -----------------------------------------------------------

void ppp_init() { magic_init(); }

void ppp_deinit() {}

// Lock order is the PPP lock, then the line lock; publishing under the line lock lets ppp_dev_xmit
// rely on that lock alone. The tap is set before start so it sees LCP's first frame.
int ppp_enter(int required) {
    AutoLock lock(critSec);
    if (g_link.load() != nullptr) return -1;  // a link exists
    auto *pcb = new (std::nothrow) Link(g_lineOutput, ryn::link::lineLock());
    if (!pcb) return -1;
    pcb->tap = processCapture();
    {
        AutoLock tx(ryn::link::lineLock());
        g_link.store(pcb);
    }
    ifunit = 0;
    const tagConfig &cfg = CfgActive;
    // Each buffer is one byte longer than its config field, so a field filled to its full size
    // still ends up terminated.
    char name[sizeof cfg.user + 1] = {}, secret[sizeof cfg.password + 1] = {};
    memcpy(name, cfg.user, strnlen(cfg.user, sizeof cfg.user));
    memcpy(secret, cfg.password, strnlen(cfg.password, sizeof cfg.password));
    pcb->start(required, name, secret, TIME_READ_MS());
    return 0;
}

int ppp_run(int report) {
    AutoLock lock(critSec);
    Link *pcb = g_link.load();
    if (!pcb) return -1;  // no link: never eat bytes meant for the handshake
    const uint32_t now = TIME_READ_MS();
    // A result of 0 or less feeds nothing; a restart seen by input ends the pass with -1 before
    // the line check.
    int n = RcvFromDteSock(g_readBuf, sizeof g_readBuf);
    if (n > 0 && pcb->input(g_readBuf, static_cast<size_t>(n), now)) return -1;
    if (sockdtefd.load() < 0) {
        pcb->lineLost(now);
        return -1;
    }
    if (pcb->phase.load() == PHASE_DEAD) {
        pcb->bFirst = 1;
        return -1;
    }
    pcb->timers(now);
    // bFirst is cleared after the report, so 1 comes back only once per IP-up.
    if (report && pcb->phase.load() == PHASE_NETWORK && (pcb->dev.flags.load() & kFlagIpUp) && pcb->bFirst) {
        pcb->bFirst = 0;
        return 1;
    }
    return 0;
}

// LCP is closed under the PPP lock, which is then released because ppp_run takes it itself. The
// loop runs at most 5 seconds in 100 ms steps, and the link is then deleted under both locks
// whatever phase it reached.
void ppp_close() {
    bool running;
    {
        AutoLock lock(critSec);
        Link *pcb = g_link.load();
        running = pcb != nullptr;
        if (running && sockdtefd.load() >= 0) {
            pcb->now = TIME_READ_MS();
            if (const ControlProtocol *lcp = findProtocol(kProtoLcp); lcp && lcp->close) lcp->close(pcb);
        }
    }
    if (running && sockdtefd.load() >= 0) {
        // LCP's termination timers end this within a few seconds; the bound
        // only guards against a protocol that never reaches the dead phase.
        uint64_t start = GetTickCount64();
        for (;;) {
            Link *pcb = g_link.load();  // only this thread withdraws it
            if (!pcb || pcb->phase.load() == PHASE_DEAD || GetTickCount64() - start >= 5000) break;
            ppp_run(0);
            // Rechecked after the pass so a link that just died skips the flush and the sleep.
            if (pcb->phase.load() == PHASE_DEAD) break;
            ryn::link::flushLine();  // the Terminate-Request goes out although the network thread waits here
            usleep(100 * 1000);
        }
    }
    AutoLock lock(critSec);
    Link *pcb = g_link.load();
    if (!pcb) return;
    pcb->phase = PHASE_DEAD;
    // Must come before g_link is cleared, since setDeviceClass acts only on the published link.
    setDeviceClass(pcb, 0);
    {
        AutoLock tx(ryn::link::lineLock());
        g_link.store(nullptr);
    }
    ifunit = 1;
    delete pcb;
    // Only up is cleared; the last addresses stay readable through currentAddresses.
    AutoLock alock(g_addrMutex);
    g_addresses.up = false;
}

// No dereference: callers hold no lock that keeps the record alive.
int ppp_is_running() { return g_link.load() != nullptr ? 1 : 0; }

uint32_t ppp_next_deadline() {
    AutoLock lock(critSec);
    Link *pcb = g_link.load();
    return pcb ? pcb->nextDeadline() : 0;
}

// --- The process's device, by unit ----------------------------------------

ryn::ppp::ppp *ppp_dev(int unit) {
    // The link's magic cannot be read without a link, so 0 is logged in its place.
    Link *pcb = linkFor(unit);
    if (!pcb) {
        if (unit == 0)
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "ppp_dev is NULL (unit=%d) magic=%x", unit, 0);
        else
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "ppp_dev is NULL (unit=%d)", unit);
        return nullptr;
    }
    return &pcb->dev;
}

// An empty datagram returns 0 before any link check; the line lock alone keeps the link alive
// here.
int ppp_dev_xmit(int unit, uint8_t *datagram, int length) {
    if (datagram == nullptr || length <= 0) return 0;
    AutoLock lock(ryn::link::lineLock());
    Link *pcb = linkFor(unit);
    if (!pcb) return -1;
    ppp &d = pcb->dev;
    if (!(d.flags.load() & kFlagIpUp)) return 1;
    int mtu = d.mtu.load();
    // Here length is the payload only, unlike output, which subtracts the header first.
    if (length > mtu) {
        // Refused whole: a truncated datagram would be corrupt data.
        ++d.tx_refused;
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "ppp_dev_xmit: datagram of %d bytes refused, mtu %d", length, mtu);
        return 1;
    }
    // These four bytes lie in front of the caller's datagram, in the space the caller reserved.
    uint8_t *h = datagram - kHeaderLen;
    h[0] = kAllStations;
    h[1] = kUi;
    h[2] = kProtoIp >> 8;
    h[3] = kProtoIp & 0xFF;
    // The process's link has the line lock for its transmit lock.
    pcb->txLock.assertHeld();
    // The sender's own time (the link's is the network thread's): it only
    // decides whether the frame opens with a flag after an idle line.
    return pcb->sendFrameLocked(h, static_cast<size_t>(length) + kHeaderLen, true, TIME_READ_MS());
}

// 0 when there is no link, which makes the stack send nothing.
int ppp_dev_mtu(int unit) {
    AutoLock lock(ryn::link::lineLock());
    Link *pcb = linkFor(unit);
    return pcb ? pcb->dev.mtu.load() : 0;
}

int handle_ip_packet(int unit, const uint8_t *data, int length) {
    Link *pcb = linkFor(unit);
    return pcb ? handle_ip_packet(pcb, data, length) : 0;
}

void ppp_send_config(int unit, int mtu, uint32_t asyncmap, int pcomp, int accomp) {
    if (Link *pcb = linkFor(unit)) ppp_send_config(pcb, mtu, asyncmap, pcomp, accomp);
}

void ppp_set_xaccm(int unit, const uint32_t map[8]) {
    if (Link *pcb = linkFor(unit)) ppp_set_xaccm(pcb, map);
}

int sifup(int unit) {
    Link *pcb = linkFor(unit);
    return pcb ? sifup(pcb) : 0;
}

int isifup(int unit) {
    Link *pcb = linkFor(unit);
    return pcb ? isifup(pcb) : 0;
}

int sifdown(int unit) {
    Link *pcb = linkFor(unit);
    return pcb ? sifdown(pcb) : 0;
}

int sifaddr(int unit, uint32_t our, uint32_t his, uint32_t mask) {
    Link *pcb = linkFor(unit);
    return pcb ? sifaddr(pcb, our, his, mask) : 0;
}

int sifdns(int unit, uint32_t dns1, uint32_t dns2) {
    Link *pcb = linkFor(unit);
    return pcb ? sifdns(pcb, dns1, dns2) : 0;
}

void demuxprotrej(int unit, uint16_t protocol) {
    if (Link *pcb = linkFor(unit)) demuxprotrej(pcb, protocol);
}

// The link's time is refreshed from the clock so the delay counts from now; with no link the timer
// is silently not set.
void timeout(void (*function)(void *), void *argument, int seconds) {
    if (Link *pcb = g_link.load()) {
        pcb->now = TIME_READ_MS();
        timeout(pcb, function, argument, seconds);
    }
}

void untimeout(void (*function)(void *), void *argument) {
    if (Link *pcb = g_link.load()) untimeout(pcb, function, argument);
}
