// Terminal information, state and backlight.
#include "terminal/terminal_info.h"

#include "service/log.h"
#include "service/manager.h"
#include "services/com.h"
#include "services/operation.h"
#include "services/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ryn::terminal {

namespace {

using ryn::services::Answer;
using ryn::services::AnswerChild;
using ryn::services::OperationKind;
using ryn::services::OperationStatus;
using ryn::services::TreePtr;

constexpr OperationKind kInfo{"GetSPMInfo", 0x60010003, 5000, 1023, 1024, false};
constexpr OperationKind kFullSerial{"GetFullSerialNumber", 0x60010029, 5000, 1023, 1024, false};
constexpr OperationKind kBattery{"GetBatteryLevel", 0x60010009, 5000, 1023, 1024, false};
constexpr OperationKind kComponentsOp{"GetComponentsInfo", 0x60010015, 10000, 1023, 16384, false};
constexpr OperationKind kState{"GetSPMState", 0x60010002, 5000, 99, 100, true};
constexpr OperationKind kBacklight{"LockBacklight", 0x60010033, 5000, 1023, 1024, true};

// Runs a request without children; Done or not.
bool query(PDA_Manager *manager, const OperationKind &kind, Answer &answer) {
    // The request is a childless tree whose root is the operation's request tag. If the tree
    // cannot be created, the function returns false and the channel is never used. Any status
    // other than Done also gives false, and the answer is only meaningful when true is returned.
    TreePtr request(TlvTree_New(kind.requestTag));
    return request && ryn::services::runOperation(manager, kind, request.get(), answer) == OperationStatus::Done;
}

// Children with an unrecognised tag, or whose value fails to parse, go through here. They are
// logged as warnings and then skipped, so one odd child never fails the whole answer.
void unknown(const AnswerChild &c) { RYN_LOG(OBJ_INFO, LOG_WARNING, "Unknown tag (0x%x)", c.tag()); }

}  // namespace

// The numbers are parsed into a local copy. *numbers is overwritten only when at least one number
// arrived, so on failure the caller's struct is unchanged. For example, an answer holding only the
// serial child sets serialNumber, leaves productNumber 0 and returns true.
bool GetSPMInfo(PDA_Manager *manager, TerminalNumbers *numbers) {
    RYN_LOG(OBJ_INFO, LOG_INFO, "Get SPMInfo ");
    RYN_LOG(OBJ_INFO, LOG_INFO, "Get connection %s ", "");
    RYN_LOG(OBJ_INFO, LOG_INFO, "Send get info (timeout = %d) ", int(kInfo.timeoutMs));
    Answer answer;
    // The null check runs before the query, so no request is sent when there is nowhere to store
    // the result.
    if (!numbers || !query(manager, kInfo, answer)) {
        RYN_LOG(OBJ_INFO, LOG_ERROR, "Cannot get info %d", 0);
        return false;
    }
    TerminalNumbers got;
    bool any = false;
    answer.forEachChild([&](const AnswerChild &c) {
        // A child with the right tag whose value c.le32 rejects falls through to the unknown
        // branch. If a tag repeats, the last valid value wins.
        if (c.tag() == info::kSerialNumber && c.le32(got.serialNumber)) {
            RYN_LOG(OBJ_INFO, LOG_INFO, "Serial number =0x%08X, %d ", got.serialNumber, int(got.serialNumber));
            any = true;
        } else if (c.tag() == info::kProductNumber && c.le32(got.productNumber)) {
            RYN_LOG(OBJ_INFO, LOG_INFO, "Product number=0x%08X, %d ", got.productNumber, int(got.productNumber));
            any = true;
        } else {
            unknown(c);
        }
    });
    if (any) *numbers = got;
    return any;
}

bool GetFullSerialNumber(PDA_Manager *manager, char *destination, size_t size) {
    // Past this check, destination is zeroed at once, so every later failure leaves it holding an
    // empty string.
    if (!destination || size == 0) return false;
    memset(destination, 0, size);
    RYN_LOG(OBJ_INFO, LOG_INFO, "Encode GetFullSerialNumber ");
    Answer answer;
    if (!query(manager, kFullSerial, answer)) {
        RYN_LOG(OBJ_INFO, LOG_ERROR, "Cannot get Full SN ");
        return false;
    }
    RYN_LOG(OBJ_INFO, LOG_INFO, "Decode GetFullSerialNumber ");
    bool fitted = false;
    answer.forEachChild([&](const AnswerChild &c) {
        // Returning the void call ends only this child's visit; the remaining children are still
        // visited.
        if (c.tag() != info::kFullSerialNumber) return unknown(c);
        const std::string text = c.text();
        RYN_LOG(OBJ_INFO, LOG_INFO, "PDA_TAG_INFO_FULL_SERIAL_NUMBER SN=%.*s len=%d size=%d  ",
                int(text.size() > 64 ? 64 : text.size()), text.c_str(), int(text.size()), int(size));
        // Each matching child clears and rewrites the buffer, so with several such children the
        // last one decides both the contents and the result. The strict < keeps room for the NUL.
        // With size 16, up to 15 characters are accepted; a 16-character text leaves the buffer
        // all zeros and returns false.
        memset(destination, 0, size);
        fitted = text.size() < size;
        if (fitted) memcpy(destination, text.data(), text.size());
    });
    if (fitted)
        RYN_LOG(OBJ_INFO, LOG_INFO, "Full Serial number = %s ", destination);
    else
        RYN_LOG(OBJ_INFO, LOG_ERROR, "Cannot get Full SN ");
    return fitted;
}

// A null level skips the query and is reported as a failure. Otherwise *level is written only when
// a valid battery child arrived, and the last valid one wins.
bool GetBatteryLevel(PDA_Manager *manager, uint8_t *level) {
    RYN_LOG(OBJ_INFO, LOG_INFO, "Send get battery level (timeout = %d)", int(kBattery.timeoutMs));
    Answer answer;
    bool got = false;
    uint8_t value = 0;
    if (level && query(manager, kBattery, answer))
        answer.forEachChild([&](const AnswerChild &c) {
            if (c.tag() == info::kBatteryLevel && c.byte(value))
                got = true;
            else
                unknown(c);
        });
    if (!got) {
        RYN_LOG(OBJ_INFO, LOG_ERROR, "Cannot get battery level");
        return false;
    }
    *level = value;
    RYN_LOG(OBJ_INFO, LOG_INFO, "Battery level = %d%%", int(value));
    return true;
}

// Children are handled in order. Every kComponents chunk is appended, so a list split across
// several children is joined in the order received. Success depends only on a status child with
// value 0. A later status child overrides an earlier one. With no status child the result is
// false, but list still keeps what was appended.
bool ReadComponents(PDA_Manager *manager, std::string &list) {
    list.clear();
    RYN_LOG(OBJ_INFO, LOG_INFO, "Get Components Info ");
    RYN_LOG(OBJ_INFO, LOG_INFO, "Get connection");
    RYN_LOG(OBJ_INFO, LOG_INFO, "Get Running.LST (timeout = %d) ", int(kComponentsOp.timeoutMs));
    Answer answer;
    if (!query(manager, kComponentsOp, answer)) {
        RYN_LOG(OBJ_INFO, LOG_ERROR, "Cannot get info%s", "");
        return false;
    }
    bool done = false;
    answer.forEachChild([&](const AnswerChild &c) {
        uint8_t status = 1;
        if (c.tag() == info::kComponents) {
            RYN_LOG(OBJ_INFO, LOG_INFO, "PDA_TAG_COMPONENTS_INFO (cLength = %d)", int(c.length()));
            if (c.length()) list.append(reinterpret_cast<const char *>(c.data()), c.length());
        } else if (c.tag() == info::kComponentsStatus && c.byte(status)) {
            RYN_LOG(OBJ_INFO, LOG_INFO, "PDA_TAG_COMPONENTS_INFO_STATUS (Buf = %d)", int(status));
            done = status == 0;
        } else {
            unknown(c);
        }
    });
    RYN_LOG(OBJ_INFO, LOG_INFO, "TLVTree_DecodeGetComponentsInfo returns %s", done ? "TRUE" : "FALSE");
    return done;
}

// The file is created or truncated before the query. A failed query therefore leaves an empty
// file. A list that arrived with a nonzero status is still written, even though false is returned.
bool GetComponentsInfo(PDA_Manager *manager, const char *path) {
    if (!path) return false;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        RYN_LOG(OBJ_INFO, LOG_ERROR, "Failed to open RunningLST file at path %s", path);
        RYN_LOG(OBJ_INFO, LOG_ERROR, "errno=%d, ERROR_INVALID_PARAMETER", err);
        return false;
    }
    std::string list;
    bool ok = ReadComponents(manager, list);
    size_t done = 0;
    // Partial writes are resumed from done, and EINTR is retried. A zero or other negative return
    // stops the loop. For example, with a 20000-byte list, if the first write takes 16384 bytes,
    // the next write sends the remaining 3616 from offset 16384.
    while (done < list.size()) {
        const ssize_t n = ::write(fd, list.data() + done, list.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            RYN_LOG(OBJ_INFO, LOG_ERROR, "Failed to write RunningLST file at path %s", path);
            ok = false;
            break;
        }
        done += size_t(n);
    }
    // A close error also turns the result into failure, even when every write succeeded.
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Only the first occurrence counts, and the length test is evaluated only once the npos test has
// passed. sizeof includes the NUL, so from is at + 6. For example, "xx813700A1B2" gives at 2 and
// from 8, and copies "A1B2" plus a NUL. Fewer than 4 characters after the entry gives false and
// leaves out untouched.
bool findServiceVersion(const std::string &list, char out[info::kVersionLength + 1]) {
    const size_t at = list.find(info::kServiceComponent);
    const size_t from = at + sizeof info::kServiceComponent - 1;
    if (at == std::string::npos || list.size() - from < info::kVersionLength) return false;
    memcpy(out, list.data() + from, info::kVersionLength);
    out[info::kVersionLength] = '\0';
    return true;
}

// The result reflects only the component query. A listed-but-missing component still returns true
// with out untouched, so callers should preset out to tell the cases apart.
bool GetSpmciVersion(PDA_Manager *manager, char out[info::kVersionLength + 1]) {
    std::string list;
    const bool ok = ReadComponents(manager, list);
    if (ok && out) findServiceVersion(list, out);
    return ok;
}

// The value is 1 in every case where no state byte arrives: no Power object, state kReleased, a
// failed query, or an answer without a valid state child. A 1 therefore does not prove the
// terminal answered. Bytes other than 1 and 2 are logged as undefined but returned unchanged.
int GetSPMState(PDA_Manager *manager) {
    Power *power = manager ? manager->power.load() : nullptr;
    if (!power || power->state.load() == Power::kReleased) return 1;  // nothing runs: idle
    RYN_LOG(OBJ_INFO, LOG_INFO, "Get spm state (timeout = %d) ", int(kState.timeoutMs));
    Answer answer;
    int state = 1;
    if (query(manager, kState, answer))
        answer.forEachChild([&](const AnswerChild &c) {
            uint8_t b = 0;
            if (c.tag() == info::kState && c.byte(b))
                state = b;
            else
                unknown(c);
        });
    RYN_LOG(OBJ_INFO, LOG_INFO, "%s",
            state == 1   ? "Terminal state: IDLE"
            : state == 2 ? "Terminal state: BUZY"
                         : "Terminal state: INDEFINED");
    return state;
}

// This returns 4 for the case GetSPMState reports as idle without asking, so callers can tell
// "nothing in progress" apart from a real idle answer. GetSPMState repeats the same check
// afterwards.
int GetSPMState_Extended(PDA_Manager *manager) {
    Power *power = manager ? manager->power.load() : nullptr;
    if (!power || power->state.load() == Power::kReleased) return 4;
    return GetSPMState(manager);
}

bool LockBacklight(PDA_Manager *manager, uint32_t value, uint8_t *state) {
    TreePtr request(TlvTree_New(kBacklight.requestTag));
    // If the value child cannot be added, the tree is dropped, and the check below then returns
    // false without any exchange.
    if (request && !ryn::services::addLe32(request.get(), info::kBacklightValue, value)) request.reset();
    RYN_LOG(OBJ_BACKLIGHT, LOG_INFO, "LockBacklight (timeout = )");
    uint8_t received = 0;
    // runStatusOperation fills received from the kBacklightState child. *state is written only on
    // success and only when non-null.
    if (!request || !ryn::services::runStatusOperation(manager, kBacklight, request.get(), info::kBacklightState,
                                                       received))
        return false;
    if (state) *state = received;
    return true;
}

// The second argument is ignored, and 0 is returned whatever happens. When there is no Com, 0 is
// printed as the remaining count.
int RYNConnectionStatus(PDA_Manager *manager, int) {
    Com *com = manager ? manager->com.load() : nullptr;
    const int remaining = com ? com->ReleaseConnectionUserID() : 0;
    std::printf(" %d %s  ReleaseConnectionUserID :%d\n", __LINE__, __func__, remaining);
    std::fflush(stdout);
    return 0;
}

}  // namespace ryn::terminal
