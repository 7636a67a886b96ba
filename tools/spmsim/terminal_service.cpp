/*
 * Runs the simulated terminal's two TCP connections over the PPP link: it accepts channel
 * connections from the host on one port and dials the host's services port, and once both exist it
 * runs a simterm Session with its Terminal on them. LwipStream adapts one lwIP TCP pcb to the
 * ByteStream interface; lwIP's callbacks only set flags and queue bytes, which poll() and the
 * session read later. poll() drives everything in order: link state, new channels, dial timeouts
 * and back-off, session start, then pumping the session. State changes go out as "CONNECTED
 * …"/"DISCONNECTED" events and free-text notes through the two Sinks, and waitMs() tells the loop
 * when poll() is next due.
 */
#include "tools/spmsim/terminal_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/terminal/byte_stream.h"
#include "tools/terminal/session.h"

extern "C" {
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

namespace spmsim {

namespace {
// lwIP's own table (err.c) is not part of our lwIP build.
const char* errorText(err_t e) {
  // Unknown codes fall through to a generic text rather than a number.
  switch (e) {
    case ERR_OK: return "ok";
    case ERR_MEM: return "out of memory";
    case ERR_TIMEOUT: return "timed out";
    case ERR_RTE: return "no route";
    case ERR_USE: return "address in use";
    case ERR_ISCONN: return "already connected";
    case ERR_ABRT: return "aborted";
    case ERR_RST: return "reset by the peer";
    case ERR_CLSD: return "closed";
    case ERR_CONN: return "not connected";
    case ERR_VAL: return "illegal value";
    default: return "lwIP error";
  }
}
}  // namespace

// One lwIP TCP connection as the terminal logic's byte stream. lwIP's
// callbacks only record: received bytes are queued here and the receive
// window is opened only as receive() hands them out, so a slow terminal
// slows the host instead of growing memory. The stream owns its pcb until
// lwIP reports an error (then lwIP has freed it).
class LwipStream final : public simterm::ByteStream {
 public:
  // Nagle is off so the terminal's small writes leave at once. Accepted pcbs arrive connected;
  // dialled ones pass false until onConnected fires.
  LwipStream(tcp_pcb* pcb, bool connected) : pcb_(pcb), connected_(connected) {
    tcp_nagle_disable(pcb_);
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &LwipStream::onRecv);
    tcp_err(pcb_, &LwipStream::onError);
  }
  // Orderly close unless abort() or onError already cleared pcb_, in which case nothing is done.
  ~LwipStream() override { close(); }
  LwipStream(const LwipStream&) = delete;
  LwipStream& operator=(const LwipStream&) = delete;

  // Dials address:port; the result shows in connected() / failed().
  static std::unique_ptr<LwipStream> dial(const ip4_addr_t& address, uint16_t port, std::string* error) {
    tcp_pcb* pcb = tcp_new();
    if (pcb == nullptr) {
      *error = "out of memory";
      return nullptr;
    }
    // The stream exists before tcp_connect so its callbacks already point at it when lwIP reports
    // the handshake.
    auto stream = std::make_unique<LwipStream>(pcb, false);
    err_t e = tcp_connect(pcb, &address, port, &LwipStream::onConnected);
    if (e != ERR_OK) {
      *error = std::string("tcp_connect: ") + errorText(e);
      // abort() detaches the callbacks before resetting the pcb, so nothing reaches the stream
      // once it is dropped.
      stream->abort();
      return nullptr;
    }
    return stream;
  }

  // Queued bytes are handed out before failure or EOF is reported, so data that arrived before an
  // error or FIN is still delivered. Example: 10 bytes queued, inStart_ 4, size 100: n is 6, the
  // queue empties and the window reopens by 6.
  ssize_t receive(void* buffer, size_t size) override {
    size_t available = in_.size() - inStart_;
    if (available > 0) {
      size_t n = std::min(size, available);
      std::memcpy(buffer, in_.data() + inStart_, n);
      inStart_ += n;
      // The buffer is reset only when fully drained; a partial read leaves the consumed prefix in
      // place until then.
      if (inStart_ == in_.size()) {
        in_.clear();
        inStart_ = 0;
      }
      openWindow(n);
      return static_cast<ssize_t>(n);
    }
    if (failed_) {
      errno = ECONNRESET;
      return -1;
    }
    if (peerClosed_) {
      return 0;
    }
    errno = EAGAIN;
    return -1;
  }

  ssize_t send(const void* data, size_t size) override {
    if (failed_ || pcb_ == nullptr) {
      errno = failed_ ? ECONNRESET : ENOTCONN;
      return -1;
    }
    if (!connected_) {
      errno = EAGAIN;
      return -1;
    }
    // tcp_write takes a u16_t length, so n is capped at 65535 and at the free send buffer; the
    // caller gets a short count, e.g. size 100000 with 8000 free sends 8000.
    size_t n = std::min<size_t>({size, tcp_sndbuf(pcb_), 0xffff});
    if (n == 0) {
      errno = EAGAIN;  // lwIP's sent callback frees room; the loop pumps again
      return -1;
    }
    // The COPY flag makes lwIP keep its own copy, so the caller's buffer need not outlive the
    // call.
    err_t e = tcp_write(pcb_, data, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    // Out of memory is treated as temporary back-pressure, like a full send buffer.
    if (e == ERR_MEM) {
      errno = EAGAIN;
      return -1;
    }
    if (e != ERR_OK) {
      errno = EIO;
      return -1;
    }
    // Pushes the segment now instead of waiting for lwIP's timer.
    tcp_output(pcb_);
    return static_cast<ssize_t>(n);
  }

  // No descriptor exists: readiness of this stream follows from the lwIP callbacks and the owner's
  // poll().
  int pollFd() const override { return -1; }

  bool connected() const { return connected_ && !failed_; }
  bool failed() const { return failed_; }
  // The peer sent FIN and everything before it has been read.
  bool finished() const { return peerClosed_ && in_.size() == inStart_; }
  err_t error() const { return error_; }

  // Resets the connection (no FIN exchange).
  void abort() {
    if (pcb_ != nullptr) {
      detach();
      tcp_abort(pcb_);
      pcb_ = nullptr;
    }
    failed_ = true;
  }

 private:
  // tcp_recved takes a u16_t, so large counts are split: 70000 opens 65535, then 4465. Nothing is
  // opened once the pcb is gone.
  void openWindow(size_t n) {
    while (pcb_ != nullptr && n > 0) {
      u16_t step = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
      tcp_recved(pcb_, step);
      n -= step;
    }
  }

  // Clearing arg and callbacks keeps lwIP from calling into a stream that is closing or being
  // destroyed.
  void detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
  }

  // Orderly close; a pcb lwIP cannot close now (out of memory) is reset.
  void close() {
    if (pcb_ == nullptr) return;
    detach();
    // tcp_close can fail for lack of memory; resetting instead keeps the pcb from being left
    // behind with no owner.
    if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
  }

  // self is null after detach(), so a handshake finishing during close is ignored.
  static err_t onConnected(void* arg, tcp_pcb*, err_t err) {
    auto* self = static_cast<LwipStream*>(arg);
    if (self != nullptr && err == ERR_OK) self->connected_ = true;
    return ERR_OK;
  }

  // The window is not reopened here; only receive() reopens it, which bounds in_ by the window. A
  // null pbuf is the peer's FIN.
  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
    auto* self = static_cast<LwipStream*>(arg);
    if (self == nullptr || err != ERR_OK) {
      if (p != nullptr) pbuf_free(p);
      return ERR_OK;
    }
    if (p == nullptr) {
      self->peerClosed_ = true;
      return ERR_OK;
    }
    size_t old = self->in_.size();
    self->in_.resize(old + p->tot_len);
    pbuf_copy_partial(p, self->in_.data() + old, p->tot_len, 0);
    pbuf_free(p);
    return ERR_OK;
  }

  // From here on pcb_ is null, so close(), abort() and send() never touch the freed pcb.
  static void onError(void* arg, err_t err) {
    // lwIP has already freed the pcb.
    auto* self = static_cast<LwipStream*>(arg);
    if (self == nullptr) return;
    self->pcb_ = nullptr;
    self->failed_ = true;
    self->error_ = err;
  }

  tcp_pcb* pcb_;
  bool connected_;
  bool peerClosed_ = false;
  bool failed_ = false;
  err_t error_ = ERR_OK;
  std::string in_;  // received, not yet handed out; bounded by the window
  size_t inStart_ = 0;
};

// A session of both connections with its terminal logic.
struct TerminalService::Running {
  // Member order matters: session is built before terminal, which is given it, and destroyed after
  // it.
  Running(LwipStream& channel, LwipStream& services, const simterm::Terminal::Config& config, const Sink& events,
          const Sink& notes)
      : session(channel, services, events, notes), terminal(config, session) {}
  simterm::Session session;
  simterm::Terminal terminal;
};

namespace {

// Accepted streams are only queued; poll() decides whether they replace a channel or end a
// session.
err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* service = static_cast<TerminalService*>(arg);
  if (service == nullptr || err != ERR_OK || pcb == nullptr) {
    return ERR_VAL;
  }
  service->accepted(std::make_unique<LwipStream>(pcb, true));
  return ERR_OK;
}

std::string addressText(const uint8_t (&a)[4], uint16_t port) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]) + ":" + std::to_string(port);
}

}  // namespace

TerminalService::TerminalService(Options options, struct netif* link, Sink events, Sink notes)
    : options_(std::move(options)), link_(link), events_(std::move(events)), notes_(std::move(notes)) {
  redialMs_ = options_.firstRedialMs;
}

// The session goes first because it holds references to the channel and services streams; the
// listener's arg is cleared so no late accept reaches this object.
TerminalService::~TerminalService() {
  session_.reset();
  incoming_.clear();
  channel_.reset();
  services_.reset();
  if (listener_ != nullptr) {
    tcp_arg(listener_, nullptr);
    tcp_close(listener_);
  }
}

bool TerminalService::start(std::string* error) {
  tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) {
    *error = "out of memory";
    return false;
  }
  // On failure tcp_listen leaves the original pcb allocated, hence the explicit close on that
  // path.
  if (tcp_bind(pcb, IP4_ADDR_ANY, options_.channelPort) != ERR_OK) {
    tcp_close(pcb);
    *error = "port " + std::to_string(options_.channelPort) + " is already in use";
    return false;
  }
  listener_ = tcp_listen(pcb);
  if (listener_ == nullptr) {
    tcp_close(pcb);
    *error = "cannot listen on port " + std::to_string(options_.channelPort);
    return false;
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, &onAccept);
  return true;
}

void TerminalService::accepted(std::unique_ptr<LwipStream> stream) { incoming_.push_back(std::move(stream)); }

// The link counts as up only once the interface is up and IPCP has assigned an address.
bool TerminalService::linkUp() const {
  return link_ != nullptr && netif_is_up(link_) && !ip4_addr_isany_val(*netif_ip4_addr(link_));
}

// Doubling back-off with a cap: a first delay of 500 and a cap of 4000 give 500, 1000, 2000, 4000,
// 4000.
void TerminalService::scheduleRedial(uint64_t now) {
  redialAt_ = now + redialMs_;
  redialMs_ = std::min(redialMs_ * 2, options_.maxRedialMs);
}

void TerminalService::dial(uint64_t now) {
  ip4_addr_t host;
  IP4_ADDR(&host, options_.hostAddress[0], options_.hostAddress[1], options_.hostAddress[2],
           options_.hostAddress[3]);
  std::string error;
  services_ = LwipStream::dial(host, options_.servicesPort, &error);
  if (!services_) {
    notes_("cannot connect the services to " + addressText(options_.hostAddress, options_.servicesPort) + ": " +
           error);
    scheduleRedial(now);
    return;
  }
  servicesAnnounced_ = false;
  // The deadline applies only while the dial is unconnected; see poll() and waitMs().
  dialDeadline_ = now + options_.connectTimeoutMs;
}

// Emits DISCONNECTED once, after something was announced and no announced connection remains; a
// pending, unannounced services dial does not hold it back.
void TerminalService::settle() {
  if (announced_ && !channel_ && !(services_ && servicesAnnounced_)) {
    events_("DISCONNECTED");
    announced_ = false;
  }
}

void TerminalService::endSession(const std::string& reason, uint64_t now) {
  // Both connections go: the host reopens the channel when it next needs
  // it, and its service server accepts our next dial.
  notes_("connection lost: " + reason);
  session_.reset();
  channel_.reset();
  services_.reset();
  settle();
  // Restarting the back-off makes the next dial follow after the first delay.
  redialMs_ = options_.firstRedialMs;
  scheduleRedial(now);
}

// A failed or host-closed connection has no live pcb left; only a dial that timed out still holds
// one and is reset.
void TerminalService::dropServices(uint64_t now) {
  if (services_->failed() || services_->finished()) {
    notes_(std::string(servicesAnnounced_ ? "the services connection to " : "cannot connect the services to ") +
           addressText(options_.hostAddress, options_.servicesPort) + ": " +
           (services_->failed() ? errorText(services_->error()) : "closed by the host"));
  } else {
    notes_("cannot connect the services to " + addressText(options_.hostAddress, options_.servicesPort) +
           ": no answer");
    services_->abort();
  }
  services_.reset();
  settle();
  scheduleRedial(now);
}

// The session is dropped before the streams it refers to are aborted.
void TerminalService::abortAll() {
  incoming_.clear();
  session_.reset();
  if (channel_) channel_->abort();
  if (services_) services_->abort();
  channel_.reset();
  services_.reset();
  settle();
}

void TerminalService::poll(uint64_t now) {
  if (!linkUp()) {
    // The link went down: lwIP has reset the connections already (their
    // address is gone); forget them and dial again once it is back.
    if (wasUp_) abortAll();
    // Channels accepted while the link is down are discarded, not kept for later.
    incoming_.clear();
    wasUp_ = false;
    return;
  }
  if (!wasUp_) {
    wasUp_ = true;
    redialMs_ = options_.firstRedialMs;
    // The link just came up: dial at once.
    redialAt_ = now;
  }

  // Channels the host opened since the last call; the newest wins.
  std::vector<std::unique_ptr<LwipStream>> arrived;
  arrived.swap(incoming_);
  // Each surviving arrival replaces the previous channel, so with several queued the last one
  // stays; a running session is ended first.
  for (auto& stream : arrived) {
    if (stream->failed()) continue;
    if (session_) {
      endSession("the host opened a new channel", now);
    } else if (channel_) {
      notes_("a new channel replaces the one waiting for the services connection");
    }
    channel_ = std::move(stream);
    events_("CONNECTED channel");
    announced_ = true;
  }

  if (!session_) {
    // Waiting for the pair: drop what closed meanwhile.
    if (channel_ && (channel_->failed() || channel_->finished())) {
      notes_("the channel closed before the services connection was up");
      channel_.reset();
      settle();
    }
    // Announced once per services connection; a successful connect also restarts the back-off.
    if (services_ && services_->connected() && !servicesAnnounced_) {
      servicesAnnounced_ = true;
      redialMs_ = options_.firstRedialMs;
      events_("CONNECTED services");
      announced_ = true;
    }
    if (services_ && (services_->failed() || services_->finished() ||
                      (!services_->connected() && now >= dialDeadline_))) {
      dropServices(now);
    }
    if (!services_ && now >= redialAt_) dial(now);
    // The channel needs no connected() check: accepted streams start out connected.
    if (channel_ && services_ && services_->connected()) {
      session_ = std::make_unique<Running>(*channel_, *services_, options_.terminal, events_, notes_);
      session_->session.start(session_->terminal, now);
    }
  }

  // pump() returning false means the session ended; its reason goes into the note.
  if (session_ && !session_->session.pump(now)) {
    endSession(session_->session.reason(), now);
  }
}

void TerminalService::ask(const simterm::HostRequest& request, uint64_t now) {
  if (!session_) {
    // Without a session the request is answered at once with a not-connected event.
    events_(std::string(simterm::eventName(request.kind)) + " not-connected");
    return;
  }
  session_->terminal.ask(request, now);  // the loop's next poll() sends it
}

// Returns -1 when nothing is due, 0 while accepted channels wait, otherwise the nearest of redial
// time, dial deadline and session timeout, capped at 60 s. Example: redial in 200 ms and a session
// timeout of 50 gives 50.
int TerminalService::waitMs(uint64_t now) const {
  if (!linkUp()) return -1;
  if (!incoming_.empty()) return 0;
  int64_t wait = -1;
  auto consider = [&wait, now](uint64_t at) {
    int64_t ms = at > now ? static_cast<int64_t>(at - now) : 0;
    if (wait < 0 || ms < wait) wait = ms;
  };
  if (!services_) {
    consider(redialAt_);
  } else if (!services_->connected()) {
    consider(dialDeadline_);
  }
  if (session_) {
    int t = session_->session.pollTimeout(now);
    if (t >= 0) consider(now + static_cast<uint64_t>(t));
  }
  return wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, 60000));
}

}  // namespace spmsim
