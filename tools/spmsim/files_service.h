// The serial terminal's file transfer client (spmsim --files): while PPP is
// up it dials the host's link address 1.1.1.1 on the file transfer port
// (the host bridges that port to its LXTP3 server) and serves its store
// there (tools/lxtp3). A failed dial or an ended session is followed by a
// new dial after a pause (500 ms, doubling up to 2 s); losing the link
// forgets the connection.
//
// Threading: lwIP runs without an OS layer on the simulator's event-loop
// thread, and so does everything here; time is passed in (milliseconds).
#pragma once

#include "tools/lxtp3/client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct netif;

namespace lxtp3sim {
class StreamPeer;
}

namespace spmsim {

class LwipStream;

class FilesService {
 public:
  struct Options {
    std::string root;
    uint16_t port = 5190;
    uint8_t hostAddress[4] = {1, 1, 1, 1};
    // Dial only when a software update names the server (--files-on-update).
    bool onUpdate = false;
  };
  using Sink = std::function<void(const std::string& line)>;

  FilesService(Options options, struct netif* link, Sink events, Sink notes);
  ~FilesService();
  FilesService(const FilesService&) = delete;
  FilesService& operator=(const FilesService&) = delete;

  // Everything due now. Call outside any lwIP callback.
  void poll(uint64_t nowMs);
  // Milliseconds until poll() has timed work; -1 for none.
  int waitMs(uint64_t nowMs) const;
  // "abort-after N", "drop-after N", "stall-after N" for the next transfer.
  bool command(const std::string& args, std::string* error);
  // A software update points the terminal at address (host order; 0: the
  // host) and port: with onUpdate, one session there.
  void updateTo(uint32_t address, uint16_t port);

 private:
  bool linkUp() const;
  void drop(bool reset);
  void retryLater(uint64_t now);

  Options options_;
  struct netif* link_;
  Sink events_;
  Sink notes_;
  lxtp3sim::Terminal terminal_;
  lxtp3sim::Faults faults_;
  std::unique_ptr<LwipStream> stream_;
  std::unique_ptr<lxtp3sim::StreamPeer> peer_;
  uint64_t dialAt_ = 0;
  uint64_t connectDeadline_ = 0;
  uint32_t retryMs_ = 500;
  bool armed_ = false;  // onUpdate: an update asked for a session
};

}  // namespace spmsim
