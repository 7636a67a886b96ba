// MessageToPda: free-form messages from an application on the terminal to
// the host application. Each MESSAGE_REQ is acknowledged at once and
// queued in the mailbox until the application fetches it (receiveMessage)
// or flushes the mailbox (flushMessages).
//
// The mailbox is bounded: a terminal that keeps sending while nobody reads
// cannot grow the host's memory; the oldest messages go first, each with a
// log line. A message longer than the reader's buffer is handed out in
// pieces: the exact rest stays at the front for the next read.
//
// Threads: the handler pushes on the services receive thread; application
// threads fetch and flush. The mailbox lock guards the queue; nothing waits
// on the event (applications poll).
#pragma once

#include "service/primitives.h"
#include "services/transport.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class PDA_Manager;

// A bounded queue of items with a size() in bytes.
template <typename T>
class MailBox {
public:
    MailBox(size_t maxItems, size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}
    virtual ~MailBox() = default;
    MailBox(const MailBox &) = delete;
    MailBox &operator=(const MailBox &) = delete;

    // Appends the item, then drops the oldest ones (never this one) while
    // the box holds more than its caps. The number dropped.
    size_t push(T item) {
        AutoLock l(lock_);
        bytes_ += item.size();
        queue_.push_back(std::move(item));
        size_t dropped = 0;
        while (queue_.size() > 1 && (queue_.size() > maxItems_ || bytes_ > maxBytes_)) {
            bytes_ -= queue_.front().size();
            queue_.pop_front();
            ++dropped;
        }
        event_.set();
        return dropped;
    }
    // The oldest item, removed; false when empty.
    bool pop(T &out) {
        AutoLock l(lock_);
        if (queue_.empty()) {
            event_.reset();
            return false;
        }
        out = std::move(queue_.front());
        bytes_ -= out.size();
        queue_.pop_front();
        return true;
    }
    // The first `max` bytes of the oldest item; the rest of it stays at the
    // front. false when empty. *left: bytes of the item still queued.
    bool popUpTo(size_t max, T &out, size_t *left) {
        AutoLock l(lock_);
        if (queue_.empty()) {
            event_.reset();
            return false;
        }
        T &front = queue_.front();
        if (front.size() <= max) {
            out = std::move(front);
            bytes_ -= out.size();
            queue_.pop_front();
            *left = 0;
        } else {
            out.assign(front.begin(), front.begin() + std::ptrdiff_t(max));
            front.erase(front.begin(), front.begin() + std::ptrdiff_t(max));
            bytes_ -= max;
            *left = front.size();
            event_.set();
        }
        return true;
    }
    void flush() {
        AutoLock l(lock_);
        queue_.clear();
        bytes_ = 0;
        event_.reset();
    }
    size_t count() {
        AutoLock l(lock_);
        return queue_.size();
    }

private:
    std::deque<T> queue_;  // guarded by lock_
    Mutex lock_;
    Event event_;
    size_t bytes_ = 0;     // guarded by lock_
    const size_t maxItems_;
    const size_t maxBytes_;
};

class MessageToPda {
public:
    static constexpr uint32_t kRequestTag = 0x60010005;
    static constexpr uint32_t kAnswerTag = 0x61010005;
    static constexpr uint32_t kTagStatus = 0x40002500;  // LE32, 0 accepted
    // Caps of the mailbox.
    static constexpr size_t kMaxMessages = 256;
    static constexpr size_t kMaxBytes = 1u << 20;
    // Characters of a message shown in a log line.
    static constexpr int kLoggedChars = 64;

    MessageToPda() : mailbox_(kMaxMessages, kMaxBytes) {}
    virtual ~MessageToPda() = default;
    MessageToPda(const MessageToPda &) = delete;
    MessageToPda &operator=(const MessageToPda &) = delete;

    // Service handler: 1 for an empty or undecodable message (no answer),
    // else the write result of the acknowledgement (-1 when the service is
    // stopping).
    static int treatRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                            uint32_t length);
    // The message a request carries (the root's value); empty when it does
    // not decode.
    static std::string decodeRequest(const unsigned char *message, uint32_t length);

    void push(std::string message);
    bool pop(std::string &message);
    void flush();
    // Copies up to `size` bytes of the oldest message into buffer (*length
    // the count, 0 when the mailbox is empty); the rest of a longer message
    // stays first in line. Always 1.
    int receive(PDA_Manager *container, unsigned char *buffer, uint32_t size, uint32_t *length);
    size_t queued() { return mailbox_.count(); }

private:
    MailBox<std::string> mailbox_;
};

namespace ryn::services {
// A message as one bounded, printable log text: at most `maxChars`
// characters, other bytes shown as '.', "..." when cut.
std::string printableForLog(const unsigned char *data, size_t size, int maxChars);
}  // namespace ryn::services
