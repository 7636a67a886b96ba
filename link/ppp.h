// PPP over the serial line: one link object holding all the state of one
// PPP link, and the process's link behind the names the rest of the library
// uses (ppp_enter, ppp_run, ppp_close, ppp_dev_xmit, ...).
//
// Link (lwIP's per-link control block is the model): the device record
// (framing both ways, maps, MTU and MRU), the link phase, the records of
// LCP, IPCP and PAP, the callout timers and the queue of received IP
// datagrams. Bytes from the line are pushed in with the time (input), the
// timers run when the owner says (timers, nextDeadline), and frames leave
// through the LinkOutput given at construction: a Link does no I/O and
// reads no clock. A test builds one with a recording output and explicit
// time; nothing of it outlives it.
//
// The process's link: ppp_enter makes a fresh Link whose output is the
// serial line, ppp_close ends and deletes it; the stack sends and takes its
// datagrams through it (ppp_dev_xmit, takeDatagram). Functions with a unit
// argument act on that link (unit 0) for the callers that name units.
//
// Locks, in order: the PPP lock (pppLock) serialises ppp_enter, ppp_run,
// ppp_close, a link's input, timers and control protocols, and its receive
// queue; the transmit lock (the serial line lock) covers building a frame
// in a link's transmit buffer and writing it, and the lifetime of the
// process's link for senders (ppp_dev_xmit runs without the PPP lock on the
// sending thread). Code under the PPP lock takes no stack lock.
#pragma once

#include "link/ipcp.h"
#include "link/lcp_link.h"
#include "link/ppp_defs.h"
#include "link/ppp_frame.h"
#include "link/upap.h"
#include "service/primitives.h"
#include "service/queue.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ryn::ppp {

class FrameTap;

inline constexpr int32_t kDeviceMagic = 0x5002;

// The device record. Framing state lives in the encoder (transmit side,
// guarded by the transmit lock) and the decoder (receive side, PPP lock).
struct ppp {
    int32_t magic = 0;
    int32_t unit = 0;
    uint8_t in_use = 0;
    std::atomic<uint32_t> flags{0};
    std::atomic<int32_t> mtu{kMaxMtu};
    int32_t mru = kDefaultMru;
    uint32_t last_xmit = 0;  // GUARDED_BY(transmit lock)
    FrameEncoder encoder;    // GUARDED_BY(transmit lock)
    FrameDecoder decoder;    // GUARDED_BY(PPP lock)
    std::array<uint8_t, kTxCapacity> tx_buffer{};  // GUARDED_BY(transmit lock)
    // Diagnostics only.
    uint32_t rx_frames = 0, tx_frames = 0, tx_refused = 0;
    uint32_t last_ip_rx = 0, last_ip_tx = 0;
};

// Link phases (RFC 1661).
enum Phase : int32_t { PHASE_DEAD = 0, PHASE_ESTABLISH = 1, PHASE_AUTHENTICATE = 2, PHASE_NETWORK = 3, PHASE_TERMINATE = 4 };

// Received IP datagram, one heap block: queue links, length, then the bytes.
struct QueuedDatagram {
    tagQUEUE link;
    uint16_t length;
    uint8_t data[1];
};
// A link's receive queue holds at most this many datagrams; more are
// dropped (a stack that stopped reading must not let the terminal fill
// memory).
inline constexpr size_t kMaxQueuedDatagrams = 256;

// Callout list ordered by deadline; pure (time is passed in). Its nodes
// come from a fixed pool, so setting a timer never allocates: a link sets
// at most a handful at a time (each protocol's restart timer, LCP's echo,
// IPCP's wait for an address, PAP's two).
class CalloutList {
public:
    using Fn = void (*)(void *);
    static constexpr size_t kCapacity = 32;
    CalloutList();
    CalloutList(const CalloutList &) = delete;
    CalloutList &operator=(const CalloutList &) = delete;
    ~CalloutList() = default;
    // Inserted after every node with an earlier or equal deadline. False
    // when all kCapacity nodes are in use (the timer is then not set).
    bool add(Fn fn, void *arg, uint32_t deadline);
    // Removes the first node with fn and arg; nothing if none.
    void remove(Fn fn, void *arg);
    // Pops the first node whose deadline has passed at now; false if none.
    bool popDue(uint32_t now, Fn &fn, void *&arg);
    void clear();
    size_t size() const;
    // Deadline of the first node; 0 when the list is empty.
    uint32_t firstDeadline() const { return head_ ? head_->deadline : 0; }

private:
    struct Node {
        uint32_t deadline = 0;
        Fn fn = nullptr;
        void *arg = nullptr;
        Node *next = nullptr;
    };
    void release(Node *n) {
        n->next = free_;
        free_ = n;
    }
    Node pool_[kCapacity];
    Node *head_ = nullptr;
    Node *free_ = nullptr;
};

// Where a link's frames go: one encoded frame at a time.
class LinkOutput {
public:
    virtual ~LinkOutput() = default;
    // True when the whole frame was taken (written or queued for the line).
    virtual bool write(const uint8_t *bytes, size_t len) = 0;
    // The line failed in the middle of a frame: the next one must open with
    // a flag. Reset once a frame did.
    virtual bool needsFlag() { return false; }
    virtual void flagSent() {}
};

// Addresses given to the stack by sifaddr (host byte order).
struct IpAddresses {
    uint32_t ours = 0, his = 0, mask = 0, dns = 0;
    bool up = false;
};

// One PPP link (unit 0). Fields are guarded by the PPP lock unless noted;
// txLock is the transmit lock of its frames.
struct Link {
    Link(LinkOutput &out, Mutex &txLock);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // PPP start (ppp_enter): LCP comes up on the line and sends its first
    // Configure-Request. `required`: the terminal must authenticate.
    void start(int required, const char *userName, const char *password, uint32_t now);
    // Bytes from the line, at time now. True when the terminal's restart
    // text came outside a frame (the link is then dead).
    bool input(const uint8_t *bytes, size_t n, uint32_t now);
    // Runs the callouts due at now (only while the phase is not dead).
    void timers(uint32_t now);
    // The earliest callout deadline, 0 when none (or the link is dead).
    uint32_t nextDeadline() const;
    // The line is gone: LCP down, the link dead.
    void lineLost(uint32_t now);

    // Sends a frame whose 4-byte header is in place, at time t. 0 sent, 1
    // refused or not written. REQUIRES: the transmit lock.
    int sendFrameLocked(uint8_t *frame, size_t length, bool ip, uint32_t t) RYN_REQUIRES(txLock);

    LinkOutput &out;
    Mutex &txLock;
    // Sees every frame received and every frame written to the line, when
    // set (a capture); set before start, kept for the link's life.
    FrameTap *tap = nullptr;
    uint32_t now = 0;  // the time pushed in last (PPP lock)

    ppp dev;
    std::atomic<int32_t> phase{PHASE_DEAD};
    uint8_t bFirst = 1;
    int32_t auth_required = 0;
    char user[80] = {};
    char passwd[80] = {};
    std::atomic<int32_t> peer_mru{kDefaultMru};
    uint8_t outpacket_buf[kHeaderLen + kMaxMtu] = {};
    tagQUEUE ppp_rcv_queue;
    size_t queued = 0;
    CalloutList callouts;
    IpAddresses addresses;  // what sifaddr/sifdns set; up while IP runs

    fsm lcp_fsm;
    lcp_options lcp_wantoptions, lcp_gotoptions, lcp_allowoptions, lcp_hisoptions;
    uint32_t xmit_accm[8] = {};
    uint8_t lcp_echo_number = 0;
    std::atomic<int> lcp_echos_pending{0};  // also read by tests on other threads
    bool lcp_echo_timer_running = false;

    fsm ipcp_fsm;
    ipcp_options ipcp_wantoptions, ipcp_gotoptions, ipcp_allowoptions, ipcp_hisoptions;

    upap_state upap;

    int32_t auth_pending = 0;
    const char *auth_addresses = nullptr;  // granted by the authentication entry
};

// --- The link's devices and timers, for the control protocols ------------
// Timers fire only inside timers(), on the thread that runs it.
void timeout(Link *pcb, void (*function)(void *), void *argument, int seconds);
void untimeout(Link *pcb, void (*function)(void *), void *argument);
// 0 when the link took the packet, 1 otherwise.
int output(Link *pcb, uint8_t *frame, int length);
void ppp_send_config(Link *pcb, int mtu, uint32_t asyncmap, int pcomp, int accomp);
void ppp_recv_config(Link *pcb, int mru, uint32_t asyncmap, int pcomp, int accomp);
void ppp_set_xaccm(Link *pcb, const uint32_t map[8]);
int sifup(Link *pcb);
int isifup(Link *pcb);
int sifdown(Link *pcb);
int sifaddr(Link *pcb, uint32_t our, uint32_t his, uint32_t mask);
int sifdns(Link *pcb, uint32_t dns1, uint32_t dns2);
int cifaddr(Link *pcb, uint32_t our, uint32_t his);
void rcv_proto_unknown(Link *pcb, uint16_t protocol, uint8_t *payload, int length);
void demuxprotrej(Link *pcb, uint16_t protocol);
// 1 when queued, 0 when dropped.
int handle_ip_packet(Link *pcb, const uint8_t *data, int length);

// --- The process's link ---------------------------------------------------

// The PPP lock.
Mutex &pppLock();
// The link ppp_enter made, or null. Stays valid while the PPP lock or the
// transmit lock is held (ppp_close deletes it under both).
Link *activeLink();
extern std::atomic<int32_t> ifunit;  // 0 while a link runs; 1 (no unit) between links

// Takes the oldest datagram off the link's queue (caller frees it with
// freeDatagram), or nullptr. Takes the PPP lock.
QueuedDatagram *takeDatagram();
void freeDatagram(QueuedDatagram *d);
size_t queuedDatagrams();

// The addresses IPCP gave the process's link, and the hook through which
// the stack follows them.
IpAddresses currentAddresses();
struct StackBinding {
    // The link is (18) or is no longer (0) the stack's device.
    void (*setDeviceClass)(int devclass) = nullptr;
    // Saves the stack's netmask and address, then sets the new ones.
    void (*setAddresses)(uint32_t ours, uint32_t his, uint32_t mask) = nullptr;
    // Puts back what setAddresses saved.
    void (*restoreAddresses)() = nullptr;
    void (*setNameserver)(uint32_t dns) = nullptr;
    // The MTU toward the terminal, when IP comes up (segments fit it).
    void (*setLinkMtu)(int mtu) = nullptr;
};
void bindStack(const StackBinding &binding);

// The callout list of the process's link (tests inspect it).
CalloutList &callouts();

}  // namespace ryn::ppp

// --- PPP main (the process's link) ----------------------------------------
void ppp_init();
void ppp_deinit();
// 0 when a new link was made and LCP started, -1 when a link exists.
int ppp_enter(int required);
// One service pass: what the line holds goes into the link, the due timers
// run. -1 link over, 0 running, 1 (report != 0) first pass after IP came up.
int ppp_run(int report);
void ppp_close();
int ppp_is_running();
// The earliest callout deadline of the running link, 0 when none: the
// network thread sleeps at most until then.
uint32_t ppp_next_deadline();

// --- The process's device, by unit (0: the link ppp_enter made) -----------
ryn::ppp::ppp *ppp_dev(int unit);
// 0 sent, 1 not sent (IP down, larger than the MTU, or the line refused
// it), -1 no device; 0 for an empty datagram. REQUIRES: 4 writable bytes in
// front of datagram.
int ppp_dev_xmit(int unit, uint8_t *datagram, int length);
// Largest datagram ppp_dev_xmit accepts now (the stack sizes its segments by it).
int ppp_dev_mtu(int unit);
int handle_ip_packet(int unit, const uint8_t *data, int length);
void ppp_send_config(int unit, int mtu, uint32_t asyncmap, int pcomp, int accomp);
void ppp_set_xaccm(int unit, const uint32_t map[8]);
int sifup(int unit);
int isifup(int unit);
int sifdown(int unit);
int sifaddr(int unit, uint32_t our, uint32_t his, uint32_t mask);
int sifdns(int unit, uint32_t dns1, uint32_t dns2);
void demuxprotrej(int unit, uint16_t protocol);
void timeout(void (*function)(void *), void *argument, int seconds);
void untimeout(void (*function)(void *), void *argument);
