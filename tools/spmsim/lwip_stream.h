// One lwIP TCP connection as a byte stream of the simulated terminal
// (simterm::ByteStream), dialled or accepted; shared by the terminal's
// payment application and its file transfer client.
//
// Threading: lwIP runs without an OS layer on the simulator's event-loop
// thread, and so does everything here.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tools/terminal/byte_stream.h"

extern "C" {
#include "lwip/ip4_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

namespace spmsim {

// lwIP's own table (err.c) is not part of our lwIP build.
inline const char* lwipErrorText(err_t e) {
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

// One lwIP TCP connection as the terminal logic's byte stream. lwIP's
// callbacks only record: received bytes are queued here and the receive
// window is opened only as receive() hands them out, so a slow terminal
// slows the host instead of growing memory. The stream owns its pcb until
// lwIP reports an error (then lwIP has freed it).
class LwipStream final : public simterm::ByteStream {
 public:
  LwipStream(tcp_pcb* pcb, bool connected) : pcb_(pcb), connected_(connected) {
    tcp_nagle_disable(pcb_);
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &LwipStream::onRecv);
    tcp_err(pcb_, &LwipStream::onError);
  }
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
    auto stream = std::make_unique<LwipStream>(pcb, false);
    err_t e = tcp_connect(pcb, &address, port, &LwipStream::onConnected);
    if (e != ERR_OK) {
      *error = std::string("tcp_connect: ") + lwipErrorText(e);
      stream->abort();
      return nullptr;
    }
    return stream;
  }

  ssize_t receive(void* buffer, size_t size) override {
    size_t available = in_.size() - inStart_;
    if (available > 0) {
      size_t n = std::min(size, available);
      std::memcpy(buffer, in_.data() + inStart_, n);
      inStart_ += n;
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
    size_t n = std::min<size_t>({size, tcp_sndbuf(pcb_), 0xffff});
    if (n == 0) {
      errno = EAGAIN;  // lwIP's sent callback frees room; the loop pumps again
      return -1;
    }
    err_t e = tcp_write(pcb_, data, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      errno = EAGAIN;
      return -1;
    }
    if (e != ERR_OK) {
      errno = EIO;
      return -1;
    }
    tcp_output(pcb_);
    return static_cast<ssize_t>(n);
  }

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
  void openWindow(size_t n) {
    while (pcb_ != nullptr && n > 0) {
      u16_t step = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
      tcp_recved(pcb_, step);
      n -= step;
    }
  }

  void detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
  }

  // Orderly close; a pcb lwIP cannot close now (out of memory) is reset.
  void close() {
    if (pcb_ == nullptr) return;
    detach();
    if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
  }

  static err_t onConnected(void* arg, tcp_pcb*, err_t err) {
    auto* self = static_cast<LwipStream*>(arg);
    if (self != nullptr && err == ERR_OK) self->connected_ = true;
    return ERR_OK;
  }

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

}  // namespace spmsim
