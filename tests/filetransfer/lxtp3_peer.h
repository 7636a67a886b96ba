// Transports for driving the host's LXTP3 session in a test, with no
// thread and no socket:
//  - TerminalLoopback: the simulated terminal's client (tools/lxtp3) in
//    the same thread; what the host sends is handed to it at once, and a
//    receive takes what it answered (a time-out when it has nothing).
//  - ScriptedTransport: literal frames to receive, every byte sent kept.
// Both count what the session did (frames sent, polls).
#pragma once

#include "filetransfer/lxtp3.h"
#include "filetransfer/lxtp3_wire.h"
#include "tools/lxtp3/client.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace lxtp3test {

namespace w = ryn::lxtp3::wire;

// A whole frame of `type` with `payload`.
inline std::string frame(uint16_t type, const std::string &payload = "") {
    std::string f(w::kPayloadOffset, '\0');
    w::storeLe32(reinterpret_cast<uint8_t *>(f.data()), uint32_t(w::kTypeSize + payload.size()));
    w::storeLe16(reinterpret_cast<uint8_t *>(f.data()) + w::kTypeOffset, type);
    return f + payload;
}
inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    w::storeLe32(reinterpret_cast<uint8_t *>(s.data()), v);
    return s;
}
inline std::string le16(uint16_t v) {
    std::string s(2, '\0');
    w::storeLe16(reinterpret_cast<uint8_t *>(s.data()), v);
    return s;
}
inline std::string var(const std::string &text) {
    uint8_t b[4];
    return std::string(reinterpret_cast<char *>(b), w::encodeLength(text.size(), b)) + text;
}

// The frames in a byte stream the host sent: their types in order.
inline std::vector<uint16_t> frameTypes(const std::string &bytes) {
    std::vector<uint16_t> types;
    size_t at = 0;
    while (bytes.size() - at >= w::kPayloadOffset) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
        types.push_back(w::loadLe16(p + w::kTypeOffset));
        at += w::kLengthFieldSize + w::loadLe32(p);
    }
    return types;
}

struct Counters {
    std::string sent;            // every byte the host sent
    unsigned polls = 0;          // receives with time-out 0
    unsigned receives = 0;
    std::vector<uint32_t> timeouts;  // of each receive (scripted transport)
};

class TerminalLoopback : public lxtp3sim::Client::Output {
public:
    explicit TerminalLoopback(std::string root) { terminal.root = std::move(root); }

    lxtp3sim::Terminal terminal;
    lxtp3sim::Faults faults;  // armed at each connect
    std::vector<std::string> events;
    Counters count;
    bool refuseConnect = false;

    void attach(ryn::lxtp3::T_LXTP3_SERVER_CONTEXT *ctx) {
        ryn::lxtp3::LXTP3_Server_SetTransportLayer(ctx, &connect, &sendFn, &receiveFn, &disconnect, nullptr, this);
    }
    bool connected() const { return client_ != nullptr; }
    bool hasEvent(const std::string &prefix) const {
        for (const auto &e : events)
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    void send(const std::string &bytes) override { toHost_ += bytes; }
    void event(const std::string &line) override { events.push_back(line); }

    static TerminalLoopback &self(void *u) { return *static_cast<TerminalLoopback *>(u); }
    static int connect(void *u) {
        TerminalLoopback &t = self(u);
        if (t.refuseConnect) return -ECONNREFUSED;
        t.client_ = std::make_unique<lxtp3sim::Client>(t.terminal, static_cast<lxtp3sim::Client::Output &>(t), 0);
        t.client_->arm(t.faults);
        t.toHost_.clear();
        t.client_->start(0);
        return 0;
    }
    static bool gone(TerminalLoopback &t) { return !t.client_ || (t.client_->finished() && t.client_->dropRequested()); }
    static int sendFn(void *u, const uint8_t *data, uint32_t length, uint32_t) {
        TerminalLoopback &t = self(u);
        if (gone(t)) return -ECONNRESET;
        t.count.sent.append(reinterpret_cast<const char *>(data), length);
        if (t.client_->reading()) t.client_->received(data, length, 0);
        return int(length);
    }
    static int receiveFn(void *u, uint8_t *buffer, uint32_t capacity, uint32_t timeout) {
        TerminalLoopback &t = self(u);
        ++t.count.receives;
        if (timeout == 0) ++t.count.polls;
        if (t.toHost_.empty() && t.client_ && !t.client_->finished()) t.client_->produce(1u << 20, 0);
        if (t.toHost_.empty()) return gone(t) || (t.client_ && t.client_->finished()) ? -ECONNRESET : 0;
        const size_t n = std::min<size_t>(capacity, t.toHost_.size());
        std::memcpy(buffer, t.toHost_.data(), n);
        t.toHost_.erase(0, n);
        return int(n);
    }
    static void disconnect(void *u) { self(u).client_.reset(); }

    std::unique_ptr<lxtp3sim::Client> client_;
    std::string toHost_;
};

class ScriptedTransport {
public:
    // Each chunk is handed out by one receive; an empty chunk is one
    // time-out. After the script: time-outs.
    std::deque<std::string> script;
    Counters count;
    int connectResult = 0;

    void attach(ryn::lxtp3::T_LXTP3_TRANSPORT_LAYER &layer) {
        layer.user_data = this;
        layer.connect = [](void *u) { return static_cast<ScriptedTransport *>(u)->connectResult; };
        layer.send = &sendFn;
        layer.receive = &receiveFn;
        layer.disconnect = [](void *) {};
    }
    void attach(ryn::lxtp3::T_LXTP3_SERVER_CONTEXT *ctx) {
        ryn::lxtp3::LXTP3_Server_SetTransportLayer(
            ctx, [](void *u) { return static_cast<ScriptedTransport *>(u)->connectResult; }, &sendFn, &receiveFn,
            [](void *) {}, nullptr, this);
    }
    // Bytes still unread of the script.
    size_t unread() const {
        size_t n = 0;
        for (const auto &s : script) n += s.size();
        return n;
    }

private:
    static int sendFn(void *u, const uint8_t *data, uint32_t length, uint32_t) {
        static_cast<ScriptedTransport *>(u)->count.sent.append(reinterpret_cast<const char *>(data), length);
        return int(length);
    }
    static int receiveFn(void *u, uint8_t *buffer, uint32_t capacity, uint32_t timeout) {
        auto &t = *static_cast<ScriptedTransport *>(u);
        ++t.count.receives;
        t.count.timeouts.push_back(timeout);
        if (timeout == 0) ++t.count.polls;
        if (t.script.empty()) return 0;
        std::string &next = t.script.front();
        if (next.empty()) {
            t.script.pop_front();
            return 0;
        }
        const size_t n = std::min<size_t>(capacity, next.size());
        std::memcpy(buffer, next.data(), n);
        next.erase(0, n);
        if (next.empty()) t.script.pop_front();
        return int(n);
    }
};

}  // namespace lxtp3test
