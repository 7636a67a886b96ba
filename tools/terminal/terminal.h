// The simulated payment terminal's service-protocol logic, apart from any
// transport: it answers the host's requests on the channel, and sends its
// own requests (receipt printing, pushed results, echo) on the services
// connection, one at a time, each awaiting its answer with a deadline.
//
// Bytes come in through received(); bytes to send and event lines go out
// through Output; time is passed in (milliseconds, any monotonic origin),
// and nextDeadline() says when tick() is due next. No I/O, no threads, no
// clock reads except Config::wallClock for the receipt's date.
//
// Per transaction request: optional delay, then, when configured and the
// payment is approved, the cardholder's signature asked of the host, then
// the receipt (open, start receipt, text lines, feed, cut, end receipt,
// close; each waits for its answer), then the answer on the channel, then
// the optional pushed result. ask() sends any other host request
// (tools/terminal/host_requests.h) in line with these and reports the
// checked answer as an event. Channel requests are answered in arrival
// order; a transaction holds back the requests behind it until it has been
// answered. A transaction cut off by a disconnect before its answer is
// completed all the same (the terminal has already decided it); with
// pushResult its result is pushed once the connections are back.
//
// Threading: one thread calls everything. Output must not call back in.
#pragma once

#include "tools/terminal/concert.h"
#include "tools/terminal/device.h"
#include "tools/terminal/host_requests.h"
#include "tools/terminal/message.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simterm {

enum class Conn { Channel, Services };

class Terminal {
public:
    struct Config {
        DecisionRule rule;
        uint32_t delayMs = 0;
        bool receipt = true;
        bool pushResult = false;
        uint32_t answerTimeoutMs = 10000;  // each printer command, pushed result
        uint32_t echoIntervalMs = 5000;    // idle time before an echo; 0: never
        uint32_t echoTimeoutMs = 5000;
        uint32_t echoMissLimit = 3;        // unanswered echoes in a row end the session
        std::string merchant = "SPMSIM MERCHANT";
        std::string terminalNumber = "01";
        uint32_t maxPayload = 1u << 20;    // larger declared envelopes end the session
        size_t maxQueuedRequests = 64;     // channel requests waiting behind a transaction
        std::function<std::time_t()> wallClock;  // receipt date; null: time()
        // Ask the host for a signature of this area during each approved
        // payment (width 0: never).
        uint16_t signatureWidth = 0;
        uint16_t signatureHeight = 0;
        uint16_t signatureTimeoutSeconds = 30;
        // Keeps a checked signature bitmap; returns words for the event
        // ("saved /path"), empty for none. Null: not kept.
        std::function<std::string(const std::string &bitmap)> storeSignature;
        // The terminal's devices, kept across sessions by the owner; null:
        // the terminal has its own (with default settings).
        Device *device = nullptr;
    };

    class Output {
    public:
        virtual ~Output() = default;
        virtual void send(Conn conn, const std::string &bytes) = 0;
        // One event line for whoever follows the terminal ("ECHO", ...).
        virtual void event(const std::string &line) = 0;
        // A diagnostic for the operator.
        virtual void note(const std::string &line) = 0;
        // The connections cannot go on (hostile stream, host silent): the
        // owner closes both and reconnects.
        virtual void fail(const std::string &reason) = 0;
    };

    Terminal(Config config, Output &out);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Both connections are up; starts the echo clock.
    void connected(uint64_t now);
    // The connections are gone: everything in flight is forgotten.
    void disconnected();
    bool isConnected() const { return connected_; }

    void received(Conn conn, const unsigned char *data, size_t size, uint64_t now);
    // Sends a host request on the services connection, after those queued;
    // its answer (or its absence) becomes an event. Not connected: the
    // event says "not-connected".
    void ask(const HostRequest &request, uint64_t now);
    void tick(uint64_t now);
    // The next time tick() has work; nullopt when nothing is timed.
    std::optional<uint64_t> nextDeadline() const;

    using Children = std::vector<std::pair<uint32_t, std::string>>;
    // The result of a transaction a disconnect cut off: the owner hands it
    // to the terminal of the next connection (oweResult before connected()).
    std::optional<Children> takeOwedResult();
    void oweResult(Children children) { owedResult_ = std::move(children); }

    // Counters, for the owner and for tests.
    uint32_t transactions() const { return transactionCount_; }
    bool busy() const;

private:
    struct Pending;
    struct Job;

    void onChannelMessage(const std::string &message, uint64_t now);
    void onServicesMessage(const std::string &message, uint64_t now);
    void serveChannel(uint64_t now);
    void startTransaction(Tree request, uint64_t now);
    void startReceipt(uint64_t now);
    // The event of an answer, with a signature stored when one came.
    std::string verdictEvent(const HostRequest &request, const Tree *answer);
    void advanceJob(uint64_t now);
    void finishReceipt(const std::string &outcome);
    void answerTransaction(uint64_t now);
    void sendServices(std::unique_ptr<Pending> request, uint64_t now);
    void pumpServices(uint64_t now);
    void maybeEcho(uint64_t now);
    void sendPrinter(uint32_t code, uint32_t param1, const std::string &payload, uint64_t now);
    void serveDevice(const Tree &request, uint64_t now);
    // A request of ours whose answer carries a one-byte verdict: event
    // "<event> <yes|no|timeout>".
    void sendForVerdict(std::string bytes, uint32_t answerTag, const std::string &what, const std::string &event,
                        uint32_t verdictTag, char yesByte, const char *yes, const char *no, uint64_t now);
    void pushDeviceEvents(uint64_t now);
    void pushResult(const Children &children, uint64_t now);

    Config config_;
    Output &out_;
    bool connected_ = false;
    EnvelopeAssembler channelIn_;
    EnvelopeAssembler servicesIn_;
    std::deque<Tree> channelQueue_;
    std::unique_ptr<Job> job_;
    std::deque<std::unique_ptr<Pending>> servicesQueue_;
    std::unique_ptr<Pending> inFlight_;
    // The result of a transaction whose answer the disconnect cut off.
    std::optional<Children> owedResult_;
    uint64_t nextEchoAt_ = 0;
    uint32_t echoMisses_ = 0;
    uint32_t transactionCount_ = 0;
    uint32_t authSeed_ = 0x2545F491u;
    std::unique_ptr<Device> ownDevice_;
    Device *device_;
    std::optional<uint64_t> dropAt_;  // the session ends then (a reset, a drop fault)
};

}  // namespace simterm
