/*
 * Runs the file transfer client as a state machine driven by poll(). Each poll first checks the
 * link, then dials with a growing pause, waits for the TCP connect up to a deadline, builds a
 * StreamPeer on the stream and pumps it until it ends, then schedules the next dial. stream_ and
 * peer_ mark the stage: no stream means dialling is due, a stream without a peer means connecting.
 * waitMs() follows the same stages to tell the event loop when to call poll() again.
 */
#include "tools/spmsim/files_service.h"

#include <algorithm>

#include "tools/lxtp3/stream_peer.h"
#include "tools/spmsim/lwip_stream.h"

extern "C" {
#include "lwip/netif.h"
}

namespace spmsim {

namespace {
constexpr uint32_t kFirstRetryMs = 500;
constexpr uint32_t kMaxRetryMs = 2000;
constexpr uint32_t kConnectTimeoutMs = 10000;
}  // namespace

FilesService::FilesService(Options options, struct netif* link, Sink events, Sink notes)
    : options_(std::move(options)), link_(link), events_(std::move(events)), notes_(std::move(notes)) {
  terminal_.root = options_.root;
}

FilesService::~FilesService() { drop(false); }

bool FilesService::linkUp() const {
  return link_ != nullptr && netif_is_up(link_) && !ip4_addr_isany_val(*netif_ip4_addr(link_));
}

void FilesService::drop(bool reset) {
  peer_.reset();
  if (stream_ && reset) stream_->abort();
  stream_.reset();
}

void FilesService::retryLater(uint64_t now) {
  dialAt_ = now + retryMs_;
  // The pause doubles after each use and is capped: with 500 and 2000 the waits run 500, 1000,
  // 2000, 2000 ms.
  retryMs_ = std::min(retryMs_ * 2, kMaxRetryMs);
}

void FilesService::poll(uint64_t now) {
  if (!linkUp()) {
    // lwIP reset the connection with the link; dial again once it is back.
    if (stream_) {
      drop(true);
      events_("FILES DISCONNECTED link lost");
    }
    retryMs_ = kFirstRetryMs;
    dialAt_ = now + kFirstRetryMs;
    return;
  }
  if (!stream_) {
    // In onUpdate mode nothing is dialled until updateTo() has set armed_.
    if (now < dialAt_ || (options_.onUpdate && !armed_)) return;
    ip4_addr_t host;
    IP4_ADDR(&host, options_.hostAddress[0], options_.hostAddress[1], options_.hostAddress[2],
             options_.hostAddress[3]);
    std::string error;
    stream_ = LwipStream::dial(host, options_.port, &error);
    if (!stream_) return retryLater(now);
    connectDeadline_ = now + kConnectTimeoutMs;
  }
  if (!peer_) {
    if (stream_->failed() || (!stream_->connected() && now >= connectDeadline_)) {
      drop(true);
      return retryLater(now);
    }
    if (!stream_->connected()) return;
    peer_ = std::make_unique<lxtp3sim::StreamPeer>(*stream_, terminal_, events_, faults_);
    faults_ = {};
    peer_->start(now);
  }
  if (peer_->pump(now)) return;
  notes_("file transfer connection ended: " + peer_->reason());
  // The connection is reset only when the peer asked for it; otherwise the stream is closed in
  // order.
  drop(peer_->dropRequested());
  armed_ = false;
  // A finished session starts the pause again at 500 ms rather than at the last doubled value.
  retryMs_ = kFirstRetryMs;
  retryLater(now);
}

void FilesService::updateTo(uint32_t address, uint16_t port) {
  // Ignored while a connection exists, so an update cannot redirect a running session.
  if (!options_.onUpdate || stream_) return;
  if (address != 0) {
    // Host order, high byte first: 0x0A000001 becomes 10.0.0.1.
    for (int i = 0; i < 4; ++i) options_.hostAddress[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  }
  options_.port = port;
  armed_ = true;
  // A dial time of 0 is already past, so the next poll dials at once.
  dialAt_ = 0;
  retryMs_ = kFirstRetryMs;
}

int FilesService::waitMs(uint64_t now) const {
  if (!linkUp()) return -1;
  if (options_.onUpdate && !armed_ && !stream_) return -1;
  // Waits are clamped to 60 s, and a time already reached gives 0.
  auto until = [now](uint64_t at) { return at > now ? static_cast<int>(std::min<uint64_t>(at - now, 60000)) : 0; };
  if (peer_) return peer_->pollTimeout(now);
  if (stream_) return until(connectDeadline_);
  return until(dialAt_);
}

bool FilesService::command(const std::string& args, std::string* error) {
  return lxtp3sim::armFault(args, peer_.get(), faults_, error);
}

}  // namespace spmsim
