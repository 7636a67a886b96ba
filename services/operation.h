// One host-to-terminal operation: the pattern every request of the host
// follows (payments, printer, barcode reader, update, parameters, terminal
// information, messages, time):
//
//   mark the terminal in use (when the operation asks for it), take the
//   channel, encode the request into a buffer of the operation's fixed
//   size (a request that does not fit is not sent), exchange with the
//   operation's time-out, check the answer's envelope and its root tag
//   (the request's plus 0x01000000), give the channel back and leave the
//   mark (released only by the last operation holding it).
//
// The channel and the mark are given back on every path (ChannelUse), also
// when encoding fails after the channel was taken.
//
// Threads: any application thread; exchanges are serialised by the
// channel (Com). The answer is owned by the caller's Answer and read after
// the channel has been given back.
#pragma once

#include "ryn_tlv.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PDA_Manager;

namespace ryn::services {

// What an operation is: fixed by its Part, never by the caller.
struct OperationKind {
    const char *name;          // in the generic log lines
    uint32_t requestTag;       // the answer's root is this plus 0x01000000
    uint32_t timeoutMs;
    uint32_t requestCapacity;  // the whole request envelope must stay below this
    uint32_t answerCapacity;
    bool markInUse;            // Power::enter / Power::leave around it
};

enum class OperationStatus {
    Done,             // an answer with the right root arrived
    NoService,        // no container or no Com
    NoChannel,        // the channel could not be opened
    RequestTooLarge,  // the request does not fit its buffer; nothing sent
    SendFailed,       // the request could not be sent
    NoAnswer,         // nothing arrived within the time-out
    Broken,           // the connection ended or failed mid-answer
    BadAnswer,        // not one well-formed envelope, or too large
    WrongRoot,        // a well-formed answer to something else
    Interrupted,      // the service is stopping (Com logs whether the request went)
};

const char *operationStatusText(OperationStatus status);

// Owner of a TLV tree (released when it goes).
struct TreeRelease {
    void operator()(sTLV_TREE_NODE *t) const { TlvTree_Release(t); }
};
using TreePtr = std::unique_ptr<sTLV_TREE_NODE, TreeRelease>;

// One child of an answer: a checked view of its value.
class AnswerChild {
public:
    AnswerChild(uint32_t tag, const unsigned char *data, uint32_t length)
        : tag_(tag), data_(data), length_(data ? length : 0) {}
    uint32_t tag() const { return tag_; }
    uint32_t length() const { return length_; }
    const unsigned char *data() const { return data_; }
    // The first byte; false when the value is empty.
    bool byte(uint8_t &out) const;
    // A 32-bit number, least significant byte first; false unless the value
    // has exactly 4 bytes.
    bool le32(uint32_t &out) const;
    // The value as text: up to its first NUL, or all of it.
    std::string text() const;

private:
    uint32_t tag_;
    const unsigned char *data_;
    uint32_t length_;
};

// The answer of a Done operation.
class Answer {
public:
    const sTLV_TREE_NODE *tree() const { return tree_.get(); }
    // Calls visit(child) for each direct child of the root, in order.
    template <typename Visit>
    void forEachChild(Visit visit) const {
        for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(tree_.get()); c; c = TlvTree_GetNext(c))
            visit(AnswerChild(TlvTree_GetTag(c), static_cast<const unsigned char *>(TlvTree_GetData(c)),
                              TlvTree_GetLength(c)));
    }
    void reset(sTLV_TREE_NODE *tree) { tree_.reset(tree); }

private:
    TreePtr tree_;
};

// Runs one operation with `request` (root tag kind.requestTag). On Done the
// answer's tree is in `answer`. Logs every failure.
OperationStatus runOperation(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                             Answer &answer);

// The same without decoding: on Done, `answerBytes` holds the whole answer
// envelope as received (its root is not checked). For operations that
// decode their answers themselves (payments).
OperationStatus runOperationRaw(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                                std::vector<unsigned char> &answerBytes);

// Runs the operation and takes the one-byte status child `statusTag` of its
// answer (other children are logged as unknown). True when it arrived.
bool runStatusOperation(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                        uint32_t statusTag, uint8_t &status);

// The log lines of an operation read for its status byte; null ones are
// not logged. timeout takes the time-out (%d), status the status (%d), end
// "TRUE" or "FALSE" (%s).
struct StatusLogs {
    int object;  // a LogObject
    const char *timeout;
    const char *status;
    const char *end;
};

// runStatusOperation with those log lines. *status (may be null) is set
// only when the status arrived; so is *flag (may be null) to flagValue when
// that status is 0 (open and close flags).
bool runLoggedStatusOperation(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                              uint32_t statusTag, uint8_t *status, const StatusLogs &logs,
                              std::atomic<bool> *flag = nullptr, bool flagValue = false);

// Tests only: every operation waits at most this long for its answer (0:
// each its own time-out). Lets the no-answer cases run in milliseconds.
void setOperationTimeoutLimitForTesting(uint32_t ms);

// Tree building helpers: each adds one child and returns false when out of
// memory. Texts go without their NUL unless said otherwise.
bool addBytes(sTLV_TREE_NODE *parent, uint32_t tag, const void *data, size_t length);
bool addText(sTLV_TREE_NODE *parent, uint32_t tag, const char *text);
bool addLe32(sTLV_TREE_NODE *parent, uint32_t tag, uint32_t value);
bool addLe64(sTLV_TREE_NODE *parent, uint32_t tag, uint64_t value);
bool addByte(sTLV_TREE_NODE *parent, uint32_t tag, uint8_t value);

}  // namespace ryn::services
