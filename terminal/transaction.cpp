// Payment transaction: records, CONCERT fields, exchange and pushed results.
#include "terminal/transaction.h"

#include "service/log.h"
#include "service/manager.h"
#include "services/com.h"
#include "services/envelope.h"
#include "services/operation.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace ryn::terminal {
namespace {

using ryn::services::DecodeStatus;

// The payment: marks the terminal in use; a request envelope of at most
// 32767 bytes; up to 15 minutes for the answer.
constexpr ryn::services::OperationKind kTransactionOperation{
    "Transaction", kTagTransactionReq, kExchangeTimeoutMs, uint32_t(kMaxRequestEnvelope + 1),
    uint32_t(kResponseBufferSize), true};

// Where each response child goes in transactionCONCERTResp_t.
struct RespField {
    // The tag of the response child this entry describes.
    uint32_t tag;
    // The byte offset into transactionCONCERTResp_t::bytes where the value is stored.
    size_t offset;
    // The maximum number of bytes kept; longer values are cut to this size.
    size_t size;
};
// Each offset equals the previous offset plus its size, and the last entry ends at 205 + 10 = 215
// = kConcertResponseSize. The table therefore tiles the whole record with no gaps or overlaps.
// Entries must stay in that relation if fields are added.
constexpr RespField kRespFields[] = {
    {0x40002020, 0, 2},    // terminal number
    {0x40002021, 2, 1},    // status
    {0x40002022, 3, 8},    // amount
    {0x40002023, 11, 1},   //
    {0x40002024, 12, 3},   // currency
    {0x40002025, 15, 10},  // user data 1
    {0x40002026, 25, 19},  //
    {0x40002027, 44, 4},   //
    {0x40002028, 48, 9},   //
    {0x40002029, 57, 35},  //
    {0x4000202A, 92, 38},  //
    {0x4000202B, 130, 10}, //
    {0x4000202C, 140, 10}, //
    {0x4000202D, 150, 55}, // Zone_REP
    {0x4000202E, 205, 10}, // Zone_PRIV
};
// This is a linear scan. A tag that is not in the table yields nullptr, and decoding skips that
// child.
const RespField *findField(uint32_t tag) {
    for (const auto &f : kRespFields)
        if (f.tag == tag) return &f;
    return nullptr;
}
// These offsets match the table rows for tags 0x40002020, 0x40002021, 0x40002022, 0x40002024 and
// 0x40002025.
constexpr size_t kRespTermNum = 0, kRespStatus = 2, kRespAmount = 3, kRespCurrency = 12, kRespUserData = 15;

// A one-character field; empty sets '0'.
bool setSingle(char *field, const char *text) {
    if (!text) return false;
    // strnlen reads at most two bytes. "" sets '0' and "A" sets 'A'; "AB" is rejected and leaves
    // the field unchanged.
    size_t n = strnlen(text, 2);
    if (n > 1) return false;
    *field = n ? text[0] : '0';
    return true;
}

// Any operation code not listed here maps to ' '. encodeTransactionRequest treats that as absent
// and sends no mode child.
char modeFor(char operation) {
    switch (operation) {
        case 'C':
        case 'G': return '0';
        case 'D': return '1';
        case 'H':
        case 'J':
        case 'U': return '2';
        case 'I': return 'A';
        case 'K': return '3';
        default: return ' ';
    }
}

// Copies a received field; a value shorter than its field leaves the rest
// of the output as it was (spaces or '0' padding), never NUL bytes inside
// the character record.
void copyField(const transactionCONCERTResp_t &resp, size_t from, size_t size, char *out, size_t to) {
    // Copying stops at the first NUL inside the received field. For example, a value "12" in the
    // 8-byte amount field copies only 2 bytes, and the output's following bytes keep their
    // padding.
    const void *end = memchr(resp.bytes + from, 0, size);
    const size_t n = end ? size_t(static_cast<const unsigned char *>(end) - (resp.bytes + from)) : size;
    memcpy(out + to, resp.bytes + from, n);
}

void copyIfReceived(const transactionCONCERTResp_t &resp, size_t from, size_t size, char *out, size_t to) {
    // A field whose first byte is zero counts as not received, even if later bytes are set.
    if (resp.bytes[from] != 0) copyField(resp, from, size, out, to);
}

// Produces two uppercase hex digits per byte, for the binary log lines.
std::string hex(const void *data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

// The text is right-aligned and zero-padded. For example, size 12 with "1500" gives
// "000000001500", and "" fills the field with '0'. Text longer than size, or null, is rejected and
// the field is untouched. strnlen never reads past size + 1 bytes.
bool setZeroPadded(char *field, size_t size, const char *text) {
    if (!text) return false;
    size_t n = strnlen(text, size + 1);
    if (n > size) return false;
    memset(field, '0', size - n);
    memcpy(field + size - n, text, n);
    return true;
}

void buildConcertRequest(const char *record, ConcertRequest &r) {
    // Every field starts as a space, so anything not set below, or an authType matching neither
    // rule, is left out by encodeTransactionRequest.
    memset(&r, ' ', sizeof r);
    const char operation = record[in::kOperation];
    // Only the last 2 characters of the record's terminal number are sent, and the last 8 of its
    // amount unless the operation is 'I', which sends zeros.
    memcpy(r.termNum, record + in::kTermNum + in::kTermNumLen - 2, 2);
    if (operation == 'I')
        memcpy(r.amount, "00000000", 8);
    else
        memcpy(r.amount, record + in::kAmount + in::kAmountLen - 8, 8);
    r.constant2 = '1';
    r.constant3 = '0';
    r.mode = modeFor(operation);
    memcpy(r.currency, record + in::kCurrency, 3);
    // User data is taken only when the record's field starts with a non-space, and then only its
    // last 10 characters.
    if (record[in::kUserData1] != ' ') memcpy(r.userData, record + in::kUserData1 + in::kUserData1Len - 10, 10);
    r.constant7 = '1';
    const char auth = record[in::kAuthType];
    const char cheque = record[in::kCtrlCheque];
    // authType is '1' for auth '1', or for auth '2' with cheque '1'. It is '2' only for auth '2'
    // with cheque '2'. Any other pair stays a space and is omitted.
    if (auth == '1' || (auth == '2' && cheque == '1'))
        r.authType = '1';
    else if (auth == '2' && cheque == '2')
        r.authType = '2';
}

sTLV_TREE_NODE *encodeTransactionRequest(const ConcertRequest &r, uint32_t applicationNumber,
                                         const unsigned char *extData, uint32_t extSize) {
    sTLV_TREE_NODE *root = TlvTree_New(kTagTransactionReq);
    if (!root) return nullptr;
    struct {
        uint32_t tag;
        const char *value;
        uint32_t size;
    } children[] = {
        {0x40002000, r.termNum, 2},  {0x40002001, r.amount, 8},    {0x40002002, &r.constant2, 1},
        {0x40002003, &r.constant3, 1}, {0x40002004, &r.mode, 1},   {0x40002005, r.currency, 3},
        {0x40002006, r.userData, 10}, {0x40002007, &r.constant7, 1}, {0x40002008, &r.authType, 1},
    };
    bool ok = true;
    // A child is skipped when its first byte is a space. ok short-circuits, so after the first
    // failed add no further children are attempted.
    for (const auto &c : children)
        if (c.value[0] != ' ') ok = ok && TlvTree_AddChild(root, c.tag, c.value, c.size);
    // An application number of 0 and empty or null extended data send no child. On any failure the
    // partly built tree is released and null is returned.
    if (applicationNumber != 0) ok = ok && TlvTree_AddChildInteger(root, 0x4000200A, applicationNumber, 4);
    if (extData && extSize != 0) ok = ok && TlvTree_AddChild(root, 0x40002009, extData, extSize);
    if (!ok) {
        TlvTree_Release(root);
        return nullptr;
    }
    return root;
}

int decodeTransactionResponse(const unsigned char *message, size_t length, uint32_t expectedRoot,
                              transactionCONCERTResp_t &resp, unsigned char *extData, uint32_t *extSize) {
    memset(&resp, 0, sizeof resp);
    // On entry *extSize carries the buffer's capacity, and on return it carries the received size.
    // The capacity is saved before the reset so the fit check can use it.
    const uint32_t extCapacity = extSize ? *extSize : 0;
    if (extSize) *extSize = 0;  // no extended data unless it arrives
    sTLV_TREE_NODE *tree = nullptr;
    if (ryn::services::TLVTree_DecodeServiceMsg(message, length, &tree) != DecodeStatus::Ok) return 0;
    // owner releases the decoded tree on every return below.
    std::unique_ptr<sTLV_TREE_NODE, void (*)(sTLV_TREE_NODE *)> owner(tree, TlvTree_Release);
    if (TlvTree_GetTag(tree) != expectedRoot) {
        // Reporting "declined" for an answer we cannot read could hide an
        // approved payment: it is a failure, not an empty success.
        RYN_LOG(OBJ_TRANSACTION, LOG_ERROR, "Transaction answer with root 0x%08X instead of 0x%08X",
                TlvTree_GetTag(tree), expectedRoot);
        return 0;
    }
    int result = 1;
    for (sTLV_TREE_NODE *child = TlvTree_GetFirstChild(tree); child; child = TlvTree_GetNext(child)) {
        const uint32_t tag = TlvTree_GetTag(child);
        const uint32_t size = TlvTree_GetLength(child);
        const auto *value = static_cast<const unsigned char *>(TlvTree_GetData(child));
        RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "PDA_TAG_TRANSACTION_RSP child = 0x%x ", tag);
        // An extended-data failure sets result to 0 but does not stop the loop, so the other
        // fields are still decoded into resp. For example, with capacity 100 and a 120-byte child,
        // an error is logged and *extSize ends as 0.
        if (tag == kTagRspExtendedData) {
            if (extData && extSize && value && size != 0) {
                if (extCapacity >= size) {
                    memcpy(extData, value, size);
                    *extSize = size;
                    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Extended data output");
                } else {
                    RYN_LOG(OBJ_TRANSACTION, LOG_ERROR, "Extended data buffer too small (%d > %d) ", int(size),
                            int(extCapacity));
                    result = 0;
                }
            } else {
                RYN_LOG(OBJ_TRANSACTION, LOG_ERROR,
                        "Invalid extended data parameters (cLength=%d, pnExtendedDataSize=%x, pExtendedData=%x ",
                        int(size), unsigned(extSize != nullptr), unsigned(extData != nullptr));
                result = 0;
            }
            continue;
        }
        const RespField *field = findField(tag);
        // Unknown tags and children without data are skipped silently, leaving those bytes of resp
        // at zero.
        if (!field || !value) continue;
        // A value longer than its field is cut to the field size. A shorter one leaves zeros after
        // it, which copyField then treats as the end.
        memcpy(resp.bytes + field->offset, value, size < field->size ? size : field->size);
        if (tag == 0x4000202D)
            RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Zone_Rep received: %.*s ", int(size < 55 ? size : 55), value);
        if (tag == 0x4000202E)
            RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Zone_Priv received: %.*s ", int(size < 10 ? size : 10), value);
    }
    if (!result && extSize) *extSize = 0;
    return result;
}

// Output positions are fixed: amount at 0 (12 bytes, received value from 4), currency at 12, error
// code at 34, terminal number at 68 (8 bytes, value at 74), user data at 355 (32 bytes, value at
// 377), Zone_REP at 439 and Zone_PRIV at 494. The response fields at offsets 11, 130 and 140 are
// not copied to the output.
void translationFromCONCERTtoKx(const transactionCONCERTResp_t &resp, char *out) {
    memset(out, ' ', kOutputRecordSize);
    if (resp.bytes[kRespAmount] != 0) {
        memcpy(out, "000000000000", 12);
        copyField(resp, kRespAmount, 8, out, 4);
    }
    copyIfReceived(resp, kRespCurrency, 3, out, 12);
    // Any status other than '0', including a status that never arrived (zero byte), is reported as
    // "0001".
    memcpy(out + 34, resp.bytes[kRespStatus] == '0' ? "0000" : "0001", 4);
    copyIfReceived(resp, 25, 19, out, 39);
    copyIfReceived(resp, 48, 9, out, 58);
    if (resp.bytes[kRespTermNum] != 0) {
        memcpy(out + 68, "00000000", 8);
        copyField(resp, kRespTermNum, 2, out, 74);
    }
    copyIfReceived(resp, 92, 38, out, 77);
    copyIfReceived(resp, 57, 35, out, 115);
    copyIfReceived(resp, 44, 4, out, 158);
    if (resp.bytes[kRespUserData] != 0) {
        memset(out + 355, '0', 32);
        copyField(resp, kRespUserData, 10, out, 377);
    }
    if (resp.bytes[150] != 0) {
        copyField(resp, 150, 55, out, 439);
        RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Zone_REP = %.55s ", out + 439);
    }
    if (resp.bytes[205] != 0) {
        copyField(resp, 205, 10, out, 494);
        RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Zone_PRIV = %.10s ", out + 494);
    }
}

// Missing pointers or no Com return 0 before anything is written. Past that check, the output is
// all spaces first, so every later failure leaves a blank record. It is translated only when
// decoding returns 1.
int DoTransactionEx(PDA_Manager *manager, uint32_t applicationNumber, const char *requestRecord,
                    char *outputRecord, const unsigned char *reqExtData, uint32_t reqExtSize,
                    unsigned char *rspExtData, uint32_t *rspExtSize) {
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO,
            "Do TransactionEx pPDA_Manager=0x%x, nApplicationNumber=0x%x, pTransactionReqIn=0x%x, "
            "pTransactionRepOut=0x%x, pReqExtendedData=0x%x, nReqExtendedDataSize=0x%x, pRspExtendedData=0x%x, "
            "pnRspExtendedDataSize=0x%x",
            unsigned(uintptr_t(manager)), applicationNumber, unsigned(uintptr_t(requestRecord)),
            unsigned(uintptr_t(outputRecord)), unsigned(uintptr_t(reqExtData)), reqExtSize,
            unsigned(uintptr_t(rspExtData)), unsigned(uintptr_t(rspExtSize)));
    // This early return leaves *rspExtSize as the caller passed it. All later failure paths set it
    // to 0.
    if (!manager || !requestRecord || !outputRecord || !manager->com.load()) return 0;
    transactionCONCERTResp_t resp{};
    memset(outputRecord, ' ', kOutputRecordSize);

    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Do Transaction (amount = %.12s)", requestRecord + in::kAmount);
    ConcertRequest request;
    buildConcertRequest(requestRecord, request);
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Do Transaction (Kx amount = %.8s)", request.amount);
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Start transaction");
    RYN_LOG_DATA(OBJ_TRANSACTION, LOG_BINARY, &request, sizeof request, "Transaction request %s",
                 hex(&request, sizeof request).c_str());
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Encode transaction ");
    ryn::services::TreePtr tree(encodeTransactionRequest(request, applicationNumber, reqExtData, reqExtSize));
    if (!tree) {
        RYN_LOG(OBJ_TRANSACTION, LOG_ERROR, "Transaction failed");
        if (rspExtSize) *rspExtSize = 0;
        return 0;
    }
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Do Transaction (timeout = %d)", int(kExchangeTimeoutMs));
    std::vector<unsigned char> answer;
    int result = 0;
    // runOperationRaw hands back the whole received message. decodeTransactionResponse then
    // requires the kTagTransactionRsp root, so an answer with any other root is a failure.
    if (ryn::services::runOperationRaw(manager, kTransactionOperation, tree.get(), answer) ==
        ryn::services::OperationStatus::Done)
        result = decodeTransactionResponse(answer.data(), answer.size(), kTagTransactionRsp, resp, rspExtData,
                                           rspExtSize);
    else if (rspExtSize)
        *rspExtSize = 0;
    if (result == 1) {
        RYN_LOG_DATA(OBJ_TRANSACTION, LOG_BINARY, resp.bytes, sizeof resp.bytes, "Transaction response %s",
                     hex(resp.bytes, sizeof resp.bytes).c_str());
        translationFromCONCERTtoKx(resp, outputRecord);
    } else {
        RYN_LOG(OBJ_TRANSACTION, LOG_ERROR, "Transaction failed");
    }
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "End transaction");
    return result;
}

// No application number and no extended data in either direction.
int DoTransaction(PDA_Manager *manager, const char *requestRecord, char *outputRecord) {
    return DoTransactionEx(manager, 0, requestRecord, outputRecord, nullptr, 0, nullptr, nullptr);
}

// Returns the last result the terminal pushed, translated under the lock. The result is 0 until
// one has arrived. The stored record is not cleared, so repeated calls return the same result.
int ReadTransactionResult(PDA_Manager *manager, char *outputRecord) {
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Entered ReadTransactionResult ");
    if (!manager || !outputRecord) return 0;
    AutoLock lock(manager->transactionResultLock);
    if (!manager->transactionResult) {
        RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "No transaction result received yet ");
        return 0;
    }
    translationFromCONCERTtoKx(*manager->transactionResult, outputRecord);
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Exit ReadTransactionResult ");
    return 1;
}

// Storage is allocated once, on the first good push, and later pushes overwrite it under the lock.
// The acknowledgement carries state 1 or 0 and is sent whether or not decoding succeeded. -1 is
// returned for no manager, allocation failure (no acknowledgement is sent), or a tree or
// serialisation failure. Otherwise the result is sendAll's value.
int ReceiveTransactionResult(ryn::services::ServiceConnection &connection, const unsigned char *message,
                             uint32_t length) {
    PDA_Manager *manager = gpPDA_Manager.load();
    if (!manager) return -1;
    // Decode into a temporary record: a malformed push never wipes the
    // result already stored.
    transactionCONCERTResp_t decoded{};
    const bool ok = decodeTransactionResponse(message, length, kTagPushedResultReq, decoded, nullptr, nullptr) == 1;
    if (ok) {
        AutoLock lock(manager->transactionResultLock);
        if (!manager->transactionResult) {
            manager->transactionResult = new (std::nothrow) transactionCONCERTResp_t{};
            if (!manager->transactionResult) {
                RYN_LOG(OBJ_TRANSACTION, LOG_ERROR, "Not enough memory to allocate transactionCONCERTResp_t ");
                return -1;
            }
        }
        *manager->transactionResult = decoded;
    }
    RYN_LOG(OBJ_TRANSACTION, LOG_INFO, "Transaction Result state = %s ", ok ? "Success" : "Failure");
    sTLV_TREE_NODE *answer = TlvTree_New(kTagPushedResultRsp);
    if (!answer) return -1;
    unsigned char state = ok ? 1 : 0;
    std::string envelope;
    if (TlvTree_AddChild(answer, kTagPushedResultState, &state, 1)) envelope = ryn::services::serializeTlv(answer);
    TlvTree_Release(answer);
    if (envelope.empty()) return -1;
    return int(ryn::services::sendAll(connection, envelope.data(), envelope.size()));
}

// Spaces mark every field as unset until a setter succeeds. Setters return false and leave the
// field unchanged for null or over-long text.
TransactionIn::TransactionIn() { memset(record_, ' ', sizeof record_); }

bool TransactionIn::setAmount(const char *v) { return setZeroPadded(record_ + in::kAmount, in::kAmountLen, v); }
bool TransactionIn::setTermNum(const char *v) { return setZeroPadded(record_ + in::kTermNum, in::kTermNumLen, v); }
bool TransactionIn::setCurrencyCode(const char *v) { return setZeroPadded(record_ + in::kCurrency, in::kCurrencyLen, v); }
bool TransactionIn::setOperation(const char *v) { return setSingle(record_ + in::kOperation, v); }
bool TransactionIn::setAuthorizationType(const char *v) { return setSingle(record_ + in::kAuthType, v); }
bool TransactionIn::setCtrlCheque(const char *v) { return setSingle(record_ + in::kCtrlCheque, v); }
bool TransactionIn::setUserData1(const char *v) { return setZeroPadded(record_ + in::kUserData1, in::kUserData1Len, v); }

// Each field is copied through its getter to the same offset it has in record_. Bytes outside
// these fields are spaces.
void TransactionIn::fillRequestRecord(char *record) {
    memset(record, ' ', kRequestRecordSize);
    memcpy(record + in::kAmount, getAmount(), in::kAmountLen);
    memcpy(record + in::kAuthType, getAuthorizationType(), 1);
    memcpy(record + in::kCtrlCheque, getCtrlCheque(), 1);
    memcpy(record + in::kCurrency, getCurrencyCode(), in::kCurrencyLen);
    memcpy(record + in::kOperation, getOperation(), 1);
    memcpy(record + in::kTermNum, getTermNum(), in::kTermNumLen);
    memcpy(record + in::kUserData1, getUserData1(), in::kUserData1Len);
}

// Each take copies size bytes and adds a NUL, so every destination needs size + 1 characters.
// privateData's 73 bytes run from 439 to the record's end at 512, covering Zone_REP, Zone_PRIV and
// the 8 bytes after them.
void ResultFields::fill(const char *out) {
    auto take = [out](char *dst, size_t from, size_t size) {
        memcpy(dst, out + from, size);
        dst[size] = '\0';
    };
    take(amount, 0, 12);
    take(currency, 12, 3);
    take(kxError, 34, 4);
    take(termNum, 68, 8);
    take(userData1, 355, 32);
    take(privateData, 439, 73);
}

// The guard is taken before records is checked, so a null records with an inactive service logs
// only the service error. On any result other than 1, records is untouched. Exceptions from
// anywhere inside become 0.
int runObjectTransaction(TransactionRecords *records, const TransactionExtras &extras) {
    try {
        ryn::OperationGuard op;
        if (!op) {
            RYN_LOG(OBJ_SERVICE, LOG_ERROR, "ERROR_SERVICE_NOT_ACTIVE");
            return 0;
        }
        if (!records) {
            RYN_LOG(OBJ_SERVICE, LOG_ERROR, "ERROR_INVALID_USER_BUFFER");
            return 0;
        }
        char record[kRequestRecordSize];
        char output[kOutputRecordSize];
        records->fillRequestRecord(record);
        const int r = extras.extended
                          ? DoTransactionEx(op.manager(), extras.applicationNumber, record, output, extras.reqData,
                                            extras.reqSize, extras.rspData, extras.rspSize)
                          : DoTransaction(op.manager(), record, output);
        if (r != 1) return r;
        records->fillFromOutputRecord(output);
        return 1;
    } catch (...) {
        RYN_LOG(OBJ_TRANSACTION, LOG_ERROR, "Transaction failed");
        return 0;
    }
}

}  // namespace ryn::terminal
