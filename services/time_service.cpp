// Setting and reading the terminal's clock.
#include "services/time_service.h"

#include "service/log.h"
#include "services/operation.h"

#include <cstdio>
#include <cstring>

namespace {

namespace tags = ryn::services::time_tags;
using ryn::services::Answer;
using ryn::services::AnswerChild;
using ryn::services::OperationKind;
using ryn::services::OperationStatus;
using ryn::services::TreePtr;

// The set operation is given a 30000 ms timeout and the read a 5000 ms one; the logs below print
// these as timeoutMs.
constexpr OperationKind kSet{"SetSPMTime", tags::kSetReq, 30000, 100, 100, false};
constexpr OperationKind kGet{"GetSPMTime", tags::kGetReq, 5000, 100, 100, false};

// Writes the value modulo 100 as exactly two ASCII digits with no terminator, so 7 becomes "07"
// and a full year of 2024 becomes "24".
bool addTwoDigits(sTLV_TREE_NODE *root, uint32_t tag, int value) {
    const unsigned v = unsigned(value) % 100;
    const char text[2] = {char('0' + v / 10), char('0' + v % 10)};
    return ryn::services::addBytes(root, tag, text, 2);
}

// The first two characters of a value as a decimal number.
bool twoDigits(const AnswerChild &c, uint16_t &out) {
    // Only the first two bytes count. A longer value such as "123" reads as 12, while a shorter or
    // non-digit value is rejected and leaves out unchanged.
    if (c.length() < 2) return false;
    const unsigned char a = c.data()[0], b = c.data()[1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = uint16_t((a - '0') * 10 + (b - '0'));
    return true;
}

}  // namespace

namespace ryn::services {

// Every field starts all-ones, so a child that is missing or not two digits stays visible to the
// caller. No case fills wDayOfWeek or wMilliseconds, so those two always stay all-ones.
bool decodeTimeAnswer(const Answer &answer, _SYSTEMTIME &got) {
    std::memset(&got, 0xFF, sizeof got);
    bool success = false;
    answer.forEachChild([&](const AnswerChild &c) {
        uint16_t v = 0;
        switch (c.tag()) {
            case tags::kHour: if (twoDigits(c, v)) got.wHour = v; break;
            case tags::kMinute: if (twoDigits(c, v)) got.wMinute = v; break;
            case tags::kSecond: if (twoDigits(c, v)) got.wSecond = v; break;
            case tags::kDay: if (twoDigits(c, v)) got.wDay = v; break;
            case tags::kMonth: if (twoDigits(c, v)) got.wMonth = v; break;
            // The year travels within the century, so "24" is stored as 2024.
            case tags::kYear: if (twoDigits(c, v)) got.wYear = uint16_t(v + 2000); break;
            case tags::kResult: {
                uint8_t b = 1;
                // Success needs a readable result byte equal to 0. With no result child, or one
                // that cannot be read, the answer counts as failed, and a later result child
                // overrides an earlier one.
                success = c.byte(b) && b == 0;
                break;
            }
            default: RYN_LOG(OBJ_TIME, LOG_WARNING, "Unknown tag (0x%x)", c.tag()); break;
        }
    });
    RYN_LOG(OBJ_TIME, LOG_INFO,
            "TLVTree_DecodeGetTimeMsg: wYear=%d,wMonth=%d,wDayOfWeek=%d,wDay=%d,wHour=%d,wMinute=%d,wSecond=%d,"
            "wMilliseconds=%d\r",
            got.wYear, got.wMonth, got.wDayOfWeek, got.wDay, got.wHour, got.wMinute, got.wSecond, got.wMilliseconds);
    return success;
}

}  // namespace ryn::services

// Returns 0 only when the terminal's result child carried 0. A null manager, a time that cannot be
// converted, a failed tree build and a missing answer all return 1.
uint8_t SetSPMTimeAt(PDA_Manager *manager, std::time_t when) {
    RYN_LOG(OBJ_TIME, LOG_INFO, "***** SetSPMTime ");
    if (!manager) {
        RYN_LOG(OBJ_TIME, LOG_ERROR, "pPDA_Manager not initialized !!%s ", "");
        return 1;
    }
    std::tm t{};
    // If localtime_r cannot convert the time, nothing is sent.
    if (!localtime_r(&when, &t)) return 1;
    RYN_LOG(OBJ_TIME, LOG_INFO, "Set time %02d/%02d/%04d %02d:%02d:%02d ", t.tm_mday, t.tm_mon + 1,
            t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // Each value under its own tag: the day under the day's, the month under
    // the month's (children in the terminal's order).
    TreePtr request(TlvTree_New(tags::kSetReq));
    // If any child fails to be added, the whole request is dropped so that a partial tree is never
    // sent. A null tree from TlvTree_New reaches the same return.
    if (request && !(addTwoDigits(request.get(), tags::kHour, t.tm_hour) &&
                     addTwoDigits(request.get(), tags::kMinute, t.tm_min) &&
                     addTwoDigits(request.get(), tags::kSecond, t.tm_sec) &&
                     addTwoDigits(request.get(), tags::kMonth, t.tm_mon + 1) &&
                     addTwoDigits(request.get(), tags::kDay, t.tm_mday) &&
                     addTwoDigits(request.get(), tags::kYear, (t.tm_year + 1900) % 100)))
        request.reset();
    if (!request) return 1;
    RYN_LOG(OBJ_TIME, LOG_INFO, "Set SPM Time (timeout = %d) ", int(kSet.timeoutMs));
    Answer answer;
    uint8_t result = 1;
    // result stays 1 unless a result child is read into it; every other child is only logged.
    if (ryn::services::runOperation(manager, kSet, request.get(), answer) == OperationStatus::Done) {
        answer.forEachChild([&](const AnswerChild &c) {
            if (c.tag() != tags::kResult || !c.byte(result))
                RYN_LOG(OBJ_TIME, LOG_WARNING, "Unknown tag (0x%x)", c.tag());
        });
        RYN_LOG(OBJ_TIME, LOG_INFO, "nb data received = %d, result = %d ", 1, int(result));
    } else {
        RYN_LOG(OBJ_TIME, LOG_ERROR, "Receive no response%s ", "");
    }
    RYN_LOG(OBJ_TIME, result == 0 ? LOG_INFO : LOG_ERROR, result == 0 ? "Set time success " : "Set time failed ");
    RYN_LOG(OBJ_TIME, LOG_INFO, "***** SetSPMTime ");
    return result;
}

uint8_t SetSPMTime(PDA_Manager *manager) { return SetSPMTimeAt(manager, std::time(nullptr)); }

bool GetSPMTime(PDA_Manager *manager, _SYSTEMTIME *time) {
    RYN_LOG(OBJ_TIME, LOG_INFO, "Get connection ");
    if (!manager || !time) {
        RYN_LOG(OBJ_TIME, LOG_ERROR, "pPDA_Manager not initialized !! ");
        return false;
    }
    RYN_LOG(OBJ_TIME, LOG_INFO, "Get SPM Time (timeout = %d) ", int(kGet.timeoutMs));
    TreePtr request(TlvTree_New(tags::kGetReq));
    Answer answer;
    // A failed allocation is treated like a missing service, so it takes the no-answer path.
    const OperationStatus s = request ? ryn::services::runOperation(manager, kGet, request.get(), answer)
                                      : OperationStatus::NoService;
    // The fields are reset only when something came back.
    const bool answered =
        s == OperationStatus::Done || s == OperationStatus::BadAnswer || s == OperationStatus::WrongRoot;
    // When there is no answer, *time keeps whatever the caller had in it.
    if (!answered) {
        RYN_LOG(OBJ_TIME, LOG_ERROR, "Receive no response%s ", "");
        RYN_LOG(OBJ_TIME, LOG_ERROR, "Get time failed ");
        return false;
    }
    _SYSTEMTIME got;
    std::memset(&got, 0xFF, sizeof got);
    // Only Done is decoded. BadAnswer and WrongRoot still overwrite *time, with every field
    // all-ones, and report failure.
    const bool success = s == OperationStatus::Done && ryn::services::decodeTimeAnswer(answer, got);
    RYN_LOG(OBJ_TIME, LOG_INFO, "Receive %s response ", s == OperationStatus::Done ? "correct" : "incorrect");
    *time = got;
    RYN_LOG(OBJ_TIME, success ? LOG_INFO : LOG_ERROR, success ? "Get time success " : "Get time failed ");
    return success;
}
