// The IP terminal's LXTP3 connection (spmsim-ip --files): while the
// terminal is connected to the host, it dials the host's file transfer
// port and serves its store there (tools/lxtp3); when the connection fails
// or the host ends the session it dials again after a pause (500 ms,
// doubling up to 2 s). On update only, it waits for a software update to
// name the server (its management parameters) and serves one session
// there. Events: FILES ... lines (see tools/lxtp3/client.h).
//
// One thread (the simulator's poll loop) calls everything; time is passed
// in. Non-blocking throughout: the dial completes in pump().
#pragma once

#include "tools/lxtp3/client.h"
#include "tools/lxtp3/stream_peer.h"

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spmsimip {

class TcpStream;

class FilesLink {
public:
    using Sink = std::function<void(const std::string &line)>;

    // `pending`: the fault for the next transfer, kept by the owner, so a
    // fault armed between the host's connections still comes.
    FilesLink(lxtp3sim::Terminal &terminal, lxtp3sim::Faults &pending, uint32_t hostAddressNetworkOrder, uint16_t port,
              Sink events, Sink notes);
    ~FilesLink();
    FilesLink(const FilesLink &) = delete;
    FilesLink &operator=(const FilesLink &) = delete;

    // Its entry for poll(), if it has a descriptor now.
    void addPoll(std::vector<pollfd> &fds) const;
    // Milliseconds until pump() has timed work (-1: none).
    int timeout(uint64_t now) const;
    void pump(uint64_t now);
    // "abort-after N", "drop-after N", "stall-after N": the fault for the
    // next transfer (bytes of file data). false with a usage text.
    bool command(const std::string &args, std::string *error);
    // On update only (--files-on-update): no dialling until updateTo()
    // names where to (network order), then one session.
    void dialOnUpdateOnly() { onUpdate_ = true; }
    void updateTo(uint32_t addressNetworkOrder, uint16_t port);

private:
    void dial(uint64_t now);
    void closeConnection(bool reset);
    void retryLater(uint64_t now);

    lxtp3sim::Terminal &terminal_;
    uint32_t host_;
    uint16_t port_;
    Sink events_;
    Sink notes_;
    int connecting_ = -1;  // a socket whose connect is in progress
    uint64_t connectDeadline_ = 0;
    uint64_t dialAt_ = 0;
    uint32_t retryMs_ = 500;
    lxtp3sim::Faults &faults_;
    bool onUpdate_ = false;
    bool armed_ = false;  // on update only: an update asked for a session
    std::unique_ptr<TcpStream> stream_;
    std::unique_ptr<lxtp3sim::StreamPeer> peer_;
};

}  // namespace spmsimip
