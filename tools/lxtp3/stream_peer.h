// One LXTP3 connection of the simulated terminal: the client (client.h)
// joined to a byte stream for as long as the connection lasts. pump()
// moves bytes both ways and makes a download's file data as the stream
// drains; the session ends when the stream closes or fails, or when the
// client is done. The owner closes the stream (a reset when
// dropRequested()).
//
// The stream and the terminal are the caller's and outlive the peer. One
// thread calls everything; time is passed in.
#pragma once

#include "tools/lxtp3/client.h"
#include "tools/terminal/byte_stream.h"

#include <functional>
#include <string>

namespace lxtp3sim {

class StreamPeer final : private Client::Output {
public:
    using Sink = std::function<void(const std::string &line)>;

    // Output the host may leave unread before the terminal stops making
    // more file data.
    static constexpr size_t kHighWater = 256u << 10;

    StreamPeer(simterm::ByteStream &stream, Terminal &terminal, Sink events, Faults faults = {},
               uint32_t idleTimeoutMs = 120000);

    void start(uint64_t now);
    // false once the session has ended (reason()).
    bool pump(uint64_t now);
    bool ended() const { return ended_; }
    const std::string &reason() const { return reason_; }
    bool dropRequested() const { return client_.dropRequested(); }
    // The fault for the next transfer of this connection.
    void arm(Faults faults) { client_.arm(faults); }

    short pollEvents() const;
    // Milliseconds until pump() has work without input (-1: none).
    int pollTimeout(uint64_t now) const;

private:
    void send(const std::string &bytes) override;
    void event(const std::string &line) override { events_(line); }
    void end(const std::string &reason);
    bool flush();

    simterm::ByteStream &stream_;
    Sink events_;
    Client client_;
    std::string out_;
    size_t outStart_ = 0;
    bool ended_ = false;
    std::string reason_;
};

// A fault command ("abort-after N" ...) for the connection `peer` when
// there is one, else for the next (kept in `pending`). false with a usage
// text.
bool armFault(const std::string &args, StreamPeer *peer, Faults &pending, std::string *error);

}  // namespace lxtp3sim
