/*
 * The terminal logic behind a session. It reassembles envelopes from each connection and serves
 * the host's channel requests one at a time in arrival order. It keeps at most one request of its
 * own outstanding on the services connection. A transaction is a Job: an optional delay, an
 * optional signature request, an optional receipt sent as printer commands one after another, then
 * the channel answer and an optional pushed result. Each services request is a Pending whose done
 * callback runs once, with the answer or with null on timeout. tick() drives deadlines, device
 * events and echo keep-alives, and disconnected() discards every in-flight state.
 */
#include "tools/terminal/terminal.h"

#include "tools/terminal/printer.h"
#include "tools/terminal/protocol.h"

#include <cstdio>

namespace simterm {

namespace {

std::string hexTag(uint32_t tag) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", tag);
    return buf;
}

const char *decodeErrorText(DecodeError e) {
    switch (e) {
    case DecodeError::ProtocolOrSize: return "bad protocol field or size";
    case DecodeError::EmptyPayload: return "empty payload";
    case DecodeError::BadTree: return "payload is not a TLV tree";
    case DecodeError::None: break;
    }
    return "ok";
}

// After a missed echo, the next one goes 1 s after the timeout rather than a full interval later.
constexpr uint32_t kEchoRetryMs = 1000;
// A connection dropped on purpose goes a moment after the last bytes were
// handed to it, so they leave first.
constexpr uint32_t kDropDelayMs = 20;
constexpr uint32_t kFeedLines = 3;

}  // namespace

// One request of ours on the services connection, awaiting its answer.
struct Terminal::Pending {
    std::string bytes;
    uint32_t answerTag = 0;
    uint32_t printerCode = 0;  // printer commands: the answer record must echo it
    // The deadline is set in pumpServices() when the bytes are sent, so time spent queued does not
    // count.
    uint32_t timeoutMs = 0;
    uint64_t deadline = 0;
    std::string what;
    // answer null: no answer before the deadline.
    std::function<void(const Tree *answer, uint64_t now)> done;
};

// A transaction between its request and its answer on the channel.
struct Terminal::Job {
    // Delay waits for readyAt, Signature waits for the signature answer, and Printing walks
    // commands.
    enum class Stage { Delay, Signature, Printing };
    struct Command {
        uint32_t code;
        uint32_t param1;
        std::string payload;
        bool isText;
    };
    TransactionRequest request;
    Decision decision;
    TransactionInfo info;
    Stage stage = Stage::Delay;
    uint64_t readyAt = 0;
    std::vector<std::string> lines;
    std::vector<Command> commands;
    // step is the index in commands of the command awaiting its answer; the open command comes
    // before the list and does not advance it.
    size_t step = 0;
    // jobId stays 0 until the printer's answer to open supplies one.
    uint32_t jobId = 0;
    uint32_t printed = 0;
};

Terminal::Terminal(Config config, Output &out)
    : config_(std::move(config)),
      out_(out),
      channelIn_(config_.maxPayload),
      servicesIn_(config_.maxPayload),
      ownDevice_(config_.device ? nullptr : std::make_unique<Device>(Device::Config{})),
      device_(config_.device ? config_.device : ownDevice_.get()) {}

Terminal::~Terminal() = default;

void Terminal::connected(uint64_t now) {
    // Clearing first means a job left from a previous connection becomes an owed result, which is
    // pushed at once on this connection.
    disconnected();
    connected_ = true;
    nextEchoAt_ = now + config_.echoIntervalMs;
    if (owedResult_) {
        const auto children = std::move(*owedResult_);
        owedResult_.reset();
        pushResult(children, now);
    }
}

void Terminal::disconnected() {
    // Only one owed result is kept; a later interrupted job replaces it.
    if (job_ && config_.pushResult) {
        // The payment went through at the terminal; the host learns of it
        // when it is back.
        owedResult_ = responseChildren(job_->request, job_->decision, job_->info);
        out_.event("UNANSWERED " + job_->decision.amountField +
                   (job_->decision.approved ? " APPROVED" : " DECLINED"));
    }
    connected_ = false;
    channelIn_.reset();
    servicesIn_.reset();
    channelQueue_.clear();
    job_.reset();
    servicesQueue_.clear();
    inFlight_.reset();
    echoMisses_ = 0;
    dropAt_.reset();
}

bool Terminal::busy() const { return job_ || inFlight_ || !servicesQueue_.empty() || !channelQueue_.empty(); }

void Terminal::received(Conn conn, const unsigned char *data, size_t size, uint64_t now) {
    if (!connected_) return;
    EnvelopeAssembler &in = conn == Conn::Channel ? channelIn_ : servicesIn_;
    in.push(data, size);
    std::string message;
    // One chunk may complete several messages, so every complete one is taken before returning.
    for (;;) {
        const auto status = in.next(message);
        if (status == EnvelopeAssembler::Status::NeedMore) break;
        if (status == EnvelopeAssembler::Status::TooLarge) {
            const std::string reason = std::string(conn == Conn::Channel ? "channel" : "services") +
                                       ": declared message length above the limit";
            // The terminal clears its state before fail(), so the session's end finds nothing in
            // flight.
            disconnected();
            out_.fail(reason);
            return;
        }
        if (conn == Conn::Channel)
            onChannelMessage(message, now);
        else
            onServicesMessage(message, now);
        if (!connected_) return;  // an Output call may have ended the session
    }
}

void Terminal::onChannelMessage(const std::string &message, uint64_t now) {
    Tree tree;
    if (const DecodeError e = decodeMessage(message, tree); e != DecodeError::None) {
        out_.note(std::string("channel: message dropped: ") + decodeErrorText(e));
        return;
    }
    if (!isRequestTag(tree.tag())) {
        out_.note("channel: unexpected message " + hexTag(tree.tag()) + " dropped");
        return;
    }
    // Requests beyond maxQueuedRequests are dropped and get no answer.
    if (channelQueue_.size() >= config_.maxQueuedRequests) {
        out_.note("channel: too many requests waiting, " + hexTag(tree.tag()) + " dropped");
        return;
    }
    channelQueue_.push_back(std::move(tree));
    serveChannel(now);
}

void Terminal::serveChannel(uint64_t now) {
    // While a transaction is in progress the queue waits; answerTransaction() resumes it.
    while (connected_ && !job_ && !channelQueue_.empty()) {
        Tree request = std::move(channelQueue_.front());
        channelQueue_.pop_front();
        const uint32_t tag = request.tag();
        if (tag == channel::kTransactionReq) {
            startTransaction(std::move(request), now);
        } else if (Device::serves(tag)) {
            serveDevice(request, now);
        } else if (tag == channel::kEchoReq) {
            out_.send(Conn::Channel, encodeMessage(answerTag(tag), {}));
            out_.event("ECHO");
        } else {
            out_.send(Conn::Channel, encodeMessage(answerTag(tag), {}));
            out_.note("channel: request " + hexTag(tag) + " not supported, answered without content");
            out_.event("UNSUPPORTED " + hexTag(tag));
        }
    }
}

void Terminal::startTransaction(Tree request, uint64_t now) {
    auto job = std::make_unique<Job>();
    job->request = parseTransactionRequest(request);
    job->decision = decide(job->request, config_.rule);
    job->info.number = ++transactionCount_;
    job->info.terminalNumber = config_.terminalNumber;
    // A fresh pseudo-random authorisation code per approval (xorshift).
    authSeed_ ^= authSeed_ << 13;
    authSeed_ ^= authSeed_ >> 17;
    authSeed_ ^= authSeed_ << 5;
    char auth[8];
    std::snprintf(auth, sizeof auth, "%06u", authSeed_ % 1000000u);
    job->info.authCode = auth;
    job->readyAt = now + config_.delayMs;
    job_ = std::move(job);
    // With a delay of 0 the job moves on at once; otherwise tick() advances it once readyAt
    // passes.
    advanceJob(now);
}

void Terminal::advanceJob(uint64_t now) {
    // Leaving the Delay stage makes this run only once per job.
    if (!job_ || job_->stage != Job::Stage::Delay || now < job_->readyAt) return;
    // A signature is asked for only on approved transactions and only when a width is configured.
    if (config_.signatureWidth != 0 && job_->decision.approved) {
        job_->stage = Job::Stage::Signature;
        HostRequest request;
        request.kind = Ask::Signature;
        request.width = config_.signatureWidth;
        request.height = config_.signatureHeight;
        request.timeoutSeconds = config_.signatureTimeoutSeconds;
        auto p = std::make_unique<Pending>();
        p->bytes = encodeHostRequest(request);
        p->answerTag = answerTagOf(request);
        // The host may take the whole capture time, plus the usual margin.
        p->timeoutMs = uint32_t(request.timeoutSeconds) * 1000u + config_.answerTimeoutMs;
        p->what = "signature";
        p->done = [this, request](const Tree *answer, uint64_t when) {
            out_.event(verdictEvent(request, answer));
            // The receipt starts whether the signature came, timed out or was bad. The stage check
            // skips a job that was cleared or moved on.
            if (job_ && job_->stage == Job::Stage::Signature) startReceipt(when);
        };
        sendServices(std::move(p), now);
        return;
    }
    startReceipt(now);
}

void Terminal::startReceipt(uint64_t now) {
    if (!config_.receipt) {
        answerTransaction(now);
        return;
    }
    Job &job = *job_;
    job.stage = Job::Stage::Printing;
    // A configured wallClock replaces the system time on the receipt.
    const std::time_t when = config_.wallClock ? config_.wallClock() : std::time(nullptr);
    job.lines = receiptLines(config_.merchant, when, job.request, job.decision, job.info);
    // The order is: open (sent separately), start, one NUL-terminated text per line, feed, cut,
    // end, close. Two lines make 7 listed commands.
    job.commands.push_back({printer::kStartReceipt, 0, {}, false});
    for (const std::string &line : job.lines)
        job.commands.push_back({printer::kText, 0, line + std::string(1, '\0'), true});
    job.commands.push_back({printer::kFeed, kFeedLines, {}, false});
    job.commands.push_back({printer::kCut, 0, {}, false});
    job.commands.push_back({printer::kEndReceipt, 0, {}, false});
    job.commands.push_back({printer::kClose, 0, {}, false});
    sendPrinter(printer::kOpen, 0, {}, now);
}

void Terminal::sendPrinter(uint32_t code, uint32_t param1, const std::string &payload, uint64_t now) {
    auto p = std::make_unique<Pending>();
    // Open carries job id 0; every later command carries the id the open returned.
    const uint32_t jobId = code == printer::kOpen ? 0 : job_->jobId;
    p->bytes = encodeMessage(services::kPrinterReq, {}, printerCommand(code, jobId, param1, 0, payload));
    p->answerTag = answerTag(services::kPrinterReq);
    p->printerCode = code;
    p->timeoutMs = config_.answerTimeoutMs;
    p->what = "printer command " + hexTag(code);
    p->done = [this, code](const Tree *answer, uint64_t when) {
        if (!job_ || job_->stage != Job::Stage::Printing) return;
        // Any printer failure ends the receipt but still answers the transaction, so printing
        // never holds back the payment answer.
        if (!answer) {
            finishReceipt("failed timeout");
            answerTransaction(when);
            return;
        }
        const std::string record = answer->value();
        PrinterAnswerView view(record);
        if (!view.valid()) {
            finishReceipt("failed bad-answer");
            answerTransaction(when);
            return;
        }
        Job &job = *job_;
        if (code == printer::kOpen) {
            // Open counts as refused on a nonzero status or a zero job id.
            if (view.status() != 0 || view.jobId() == 0) {
                finishReceipt("failed refused");
                answerTransaction(when);
                return;
            }
            job.jobId = view.jobId();
        } else if (view.status() == 0 && job.commands[job.step].isText) {
            ++job.printed;
        }
        if (code != printer::kOpen) ++job.step;
        if (job.step < job.commands.size()) {
            const Job::Command &next = job.commands[job.step];
            sendPrinter(next.code, next.param1, next.payload, when);
            return;
        }
        finishReceipt("printed " + std::to_string(job.printed));
        answerTransaction(when);
    };
    sendServices(std::move(p), now);
}

void Terminal::serveDevice(const Tree &request, uint64_t now) {
    // The device is told whether a transaction is in progress.
    Device::Reply reply = device_->serve(request, now, job_ != nullptr);
    if (!reply.answer.empty()) out_.send(Conn::Channel, reply.answer);
    for (const std::string &line : reply.events) out_.event(line);
    // The drop is scheduled only once, and kDropDelayMs lets the answer just queued leave first.
    if (reply.dropAfter && !dropAt_) dropAt_ = now + kDropDelayMs;
}

void Terminal::sendForVerdict(std::string bytes, uint32_t answerTag, const std::string &what,
                              const std::string &event, uint32_t verdictTag, char yesByte, const char *yes,
                              const char *no, uint64_t now) {
    auto p = std::make_unique<Pending>();
    p->bytes = std::move(bytes);
    p->answerTag = answerTag;
    p->timeoutMs = config_.answerTimeoutMs;
    p->what = what;
    p->done = [this, event, verdictTag, yesByte, yes, no](const Tree *answer, uint64_t) {
        if (!answer) {
            out_.event(event + " timeout");
            return;
        }
        const auto verdict = answer->child(verdictTag);
        // The yes word is used only when the child exists, is one byte long and equals yesByte.
        // For a pushed result, state byte 1 gives "PUSHED 1", while a missing child or 0 gives
        // "PUSHED 0".
        out_.event(event + " " + (verdict && verdict->size() == 1 && (*verdict)[0] == yesByte ? yes : no));
    };
    sendServices(std::move(p), now);
}

void Terminal::pushDeviceEvents(uint64_t now) {
    for (std::string &bytes : device_->dueEvents(now)) {
        out_.event("BARCODE sent");
        sendForVerdict(std::move(bytes), device::kBarcodeEventAnswer, "barcode event", "BARCODE",
                       device::kEventStatus, 0, "delivered", "not-delivered", now);
    }
}

void Terminal::finishReceipt(const std::string &outcome) { out_.event("RECEIPT " + outcome); }

std::string Terminal::verdictEvent(const HostRequest &request, const Tree *answer) {
    Verdict verdict = describeAnswer(request, answer);
    // The image is stored only when storeSignature is configured, and its non-empty report is
    // appended to the event.
    if (!verdict.image.empty() && config_.storeSignature) {
        const std::string stored = config_.storeSignature(verdict.image);
        if (!stored.empty()) verdict.event += " " + stored;
    }
    return verdict.event;
}

void Terminal::ask(const HostRequest &request, uint64_t now) {
    if (!connected_) {
        out_.event(std::string(eventName(request.kind)) + " not-connected");
        return;
    }
    auto p = std::make_unique<Pending>();
    p->bytes = encodeHostRequest(request);
    p->answerTag = answerTagOf(request);
    p->timeoutMs = config_.answerTimeoutMs;
    // A signature request gets its capture time added, as in the transaction path.
    if (request.kind == Ask::Signature) p->timeoutMs += uint32_t(request.timeoutSeconds) * 1000u;
    p->what = std::string("request ") + eventName(request.kind);
    p->done = [this, request](const Tree *answer, uint64_t) { out_.event(verdictEvent(request, answer)); };
    sendServices(std::move(p), now);
}

void Terminal::answerTransaction(uint64_t now) {
    if (!job_) return;
    // The job is moved out first, so serveChannel() sees no job and takes the next queued request.
    std::unique_ptr<Job> job = std::move(job_);
    const auto children = responseChildren(job->request, job->decision, job->info);
    const std::string answer = encodeMessage(answerTag(channel::kTransactionReq), children);
    // Even when the answer could not be built, the event still reports the decision.
    if (answer.empty()) {
        out_.note("channel: transaction answer could not be built");
    } else {
        out_.send(Conn::Channel, answer);
    }
    out_.event("TRANSACTION " + job->decision.amountField + (job->decision.approved ? " APPROVED" : " DECLINED"));
    if (config_.pushResult) pushResult(children, now);
    serveChannel(now);
}

std::optional<Terminal::Children> Terminal::takeOwedResult() {
    // Taking the owed result clears it, so a later connected() does not push it.
    std::optional<Children> out = std::move(owedResult_);
    owedResult_.reset();
    return out;
}

void Terminal::pushResult(const Children &children, uint64_t now) {
    sendForVerdict(encodeMessage(services::kPushResultReq, children), answerTag(services::kPushResultReq),
                   "pushed result", "PUSHED", services::kPushResultState, 1, "1", "0", now);
}

void Terminal::sendServices(std::unique_ptr<Pending> request, uint64_t now) {
    // Empty bytes mean encoding failed; the request is noted and not queued.
    if (request->bytes.empty()) {
        out_.note("services: " + request->what + " could not be built");
        return;
    }
    servicesQueue_.push_back(std::move(request));
    pumpServices(now);
}

void Terminal::pumpServices(uint64_t now) {
    while (connected_ && !inFlight_ && !servicesQueue_.empty()) {
        inFlight_ = std::move(servicesQueue_.front());
        servicesQueue_.pop_front();
        inFlight_->deadline = now + inFlight_->timeoutMs;
        out_.send(Conn::Services, inFlight_->bytes);
        // With answerTag 0 (raw), no answer is awaited: done runs at once with null and the loop
        // sends the next request.
        if (inFlight_->answerTag != 0) return;
        // Sent as is, no answer awaited (the host should not give one).
        std::unique_ptr<Pending> sent = std::move(inFlight_);
        if (sent->done) sent->done(nullptr, now);
    }
}

void Terminal::onServicesMessage(const std::string &message, uint64_t now) {
    Tree tree;
    if (const DecodeError e = decodeMessage(message, tree); e != DecodeError::None) {
        out_.note(std::string("services: message dropped: ") + decodeErrorText(e));
        return;
    }
    // Only an answer whose root tag matches the in-flight request is accepted; anything else is
    // dropped.
    bool matches = inFlight_ && tree.tag() == inFlight_->answerTag;
    if (matches && inFlight_->printerCode != 0) {
        // A late answer to a command that already timed out must not be
        // taken for the answer to the current one.
        const std::string record = tree.value();
        PrinterAnswerView view(record);
        // An invalid record still matches, so its callback can report the bad answer.
        matches = !view.valid() || view.code() == inFlight_->printerCode;
    }
    if (!matches) {
        out_.note("services: unexpected message " + hexTag(tree.tag()) + " dropped");
        return;
    }
    std::unique_ptr<Pending> done = std::move(inFlight_);
    // Any accepted answer postpones the next echo by a full interval.
    nextEchoAt_ = now + config_.echoIntervalMs;
    if (done->done) done->done(&tree, now);
    // This sends the next queued request, unless the callback already did.
    pumpServices(now);
}

void Terminal::maybeEcho(uint64_t now) {
    // An echo goes out only when the services connection is idle and the interval has passed.
    if (!connected_ || config_.echoIntervalMs == 0 || inFlight_ || !servicesQueue_.empty() || now < nextEchoAt_)
        return;
    auto p = std::make_unique<Pending>();
    p->bytes = encodeMessage(services::kEchoReq, {});
    p->answerTag = answerTag(services::kEchoReq);
    p->timeoutMs = config_.echoTimeoutMs;
    p->what = "echo";
    p->done = [this](const Tree *answer, uint64_t when) {
        if (answer) {
            echoMisses_ = 0;
            out_.event("ECHO-ANSWERED");
            return;
        }
        ++echoMisses_;
        out_.note("services: echo not answered (" + std::to_string(echoMisses_) + " in a row)");
        // A limit of 0 never disconnects. With a limit of 3, the third timeout in a row fails the
        // session.
        if (config_.echoMissLimit != 0 && echoMisses_ >= config_.echoMissLimit) {
            disconnected();
            out_.fail("the host does not answer echo requests");
            return;
        }
        nextEchoAt_ = when + kEchoRetryMs;
    };
    sendServices(std::move(p), now);
}

void Terminal::tick(uint64_t now) {
    if (!connected_) return;
    if (dropAt_ && now >= *dropAt_) {
        disconnected();
        out_.fail("the terminal dropped the connection");
        return;
    }
    pushDeviceEvents(now);
    // done may disconnect (the echo limit), hence the check before sending more.
    if (inFlight_ && now >= inFlight_->deadline) {
        std::unique_ptr<Pending> expired = std::move(inFlight_);
        out_.note("services: no answer to " + expired->what);
        if (expired->done) expired->done(nullptr, now);
        if (!connected_) return;
        pumpServices(now);
    }
    advanceJob(now);
    maybeEcho(now);
}

std::optional<uint64_t> Terminal::nextDeadline() const {
    if (!connected_) return std::nullopt;
    std::optional<uint64_t> next;
    auto consider = [&next](uint64_t t) {
        if (!next || t < *next) next = t;
    };
    if (inFlight_) consider(inFlight_->deadline);
    if (job_ && job_->stage == Job::Stage::Delay) consider(job_->readyAt);
    // The echo time counts only while services is idle, matching the conditions in maybeEcho().
    if (config_.echoIntervalMs != 0 && !inFlight_ && servicesQueue_.empty()) consider(nextEchoAt_);
    if (dropAt_) consider(*dropAt_);
    if (const auto due = device_->nextDeadline()) consider(*due);
    return next;
}

}  // namespace simterm
