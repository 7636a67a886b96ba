// The records of a payment as the object entry points see them: the
// request record's layout, the result strings taken from the output
// record, and the one path every object entry point runs (checks, records,
// DoTransaction). Free of the public object types, so that another face for
// the objects (the macOS framework's) can build on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryn::terminal {

inline constexpr size_t kRequestRecordSize = 384;
inline constexpr size_t kOutputRecordSize = 512;

// Offsets and sizes of the input (request) record.
namespace in {
inline constexpr size_t kAmount = 0, kAmountLen = 12;
inline constexpr size_t kCurrency = 12, kCurrencyLen = 3;
inline constexpr size_t kOperation = 30;
inline constexpr size_t kTermNum = 36, kTermNumLen = 8;
inline constexpr size_t kAuthType = 126;
inline constexpr size_t kCtrlCheque = 144;
inline constexpr size_t kUserData1 = 181, kUserData1Len = 32;
}  // namespace in

// A fixed character field set from text: refused (false, field unchanged)
// when text is null or longer than the field; otherwise the text is copied
// right-aligned and the field's left part filled with '0'.
bool setZeroPadded(char *field, size_t size, const char *text);

// A result object's NUL-terminated strings (empty until a transaction).
struct ResultFields {
    char amount[13] = {};
    char kxError[5] = {};
    char currency[4] = {};
    char termNum[9] = {};
    char userData1[33] = {};
    char privateData[74] = {};
    // From the 512-byte output record.
    void fill(const char *output);
};

// A result object of any face (Face declares the six getters as virtual):
// the getters read the result strings a transaction filled.
template <class Face>
class ResultObject : public Face {
public:
    const char *getAmount() override { return result_.amount; }
    const char *getKxError() override { return result_.kxError; }
    const char *getCurrencyCode() override { return result_.currency; }
    const char *getTerminalNumber() override { return result_.termNum; }
    const char *getUserData1() override { return result_.userData1; }
    const char *getPrivateData() override { return result_.privateData; }

    void fillFromOutputRecord(const char *output) { result_.fill(output); }

private:
    ResultFields result_;
};

// The request and result objects of an object entry point, whatever face
// the application sees (the C++ objects below, the macOS backing objects).
class TransactionRecords {
public:
    // The 384-byte request record from the request object's fields.
    virtual void fillRequestRecord(char *record) = 0;
    // The result object's fields from the 512-byte output record.
    virtual void fillFromOutputRecord(const char *output) = 0;

protected:
    ~TransactionRecords() = default;
};

// What the extended entry point passes through (`extended` false: the plain
// one, which ignores the rest).
struct TransactionExtras {
    bool extended = false;
    uint32_t applicationNumber = 0;
    const unsigned char *reqData = nullptr;
    uint32_t reqSize = 0;
    unsigned char *rspData = nullptr;
    uint32_t *rspSize = nullptr;
};

// The object entry points' one path: "ERROR_SERVICE_NOT_ACTIVE" unless the
// service runs, "ERROR_INVALID_USER_BUFFER" when `records` is null (an
// object missing or not ours), else DoTransaction(Ex) between the records.
// Catches every exception (its callers are exported); the caller's thread.
int runObjectTransaction(TransactionRecords *records, const TransactionExtras &extras);

// runObjectTransaction for objects seen through their interfaces: only
// objects of the classes In and Out carry records (fillRequestRecord,
// fillFromOutputRecord); null or any other object is a missing one.
template <class In, class Out, class InFace, class OutFace>
int runObjectTransactionOf(InFace *in, OutFace *out, const TransactionExtras &extras) {
    auto *request = dynamic_cast<In *>(in);
    auto *result = dynamic_cast<Out *>(out);
    if (!request || !result) return runObjectTransaction(nullptr, extras);
    class Records final : public TransactionRecords {
    public:
        Records(In &i, Out &o) : in_(i), out_(o) {}
        void fillRequestRecord(char *record) override { in_.fillRequestRecord(record); }
        void fillFromOutputRecord(const char *output) override { out_.fillFromOutputRecord(output); }

    private:
        In &in_;
        Out &out_;
    } records(*request, *result);
    return runObjectTransaction(&records, extras);
}

}  // namespace ryn::terminal
