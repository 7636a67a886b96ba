// The macOS framework's backing objects for the Objective-C transaction
// classes: CTransactionIn keeps the request fields in the request record
// layout of the payment (so the record the transaction sends is a copy of
// it), CTransactionOut keeps the result strings. Both are plain heap
// objects owned by one Objective-C object (or by whoever created them) and
// used by one thread at a time.
#pragma once

#include "RynTransactionObjects.h"
#include "terminal/transaction_records.h"

#include <cstddef>

namespace ryn::macos {

class CTransactionIn final : public ITransactionIn {
public:
    CTransactionIn();
    int setAmount(const char *v) override { return setData(record_ + terminal::in::kAmount, terminal::in::kAmountLen, v); }
    const char *getAmount() override { return record_ + terminal::in::kAmount; }
    int setTermNum(const char *v) override { return setData(record_ + terminal::in::kTermNum, terminal::in::kTermNumLen, v); }
    const char *getTermNum() override { return record_ + terminal::in::kTermNum; }
    int setCurrencyCode(const char *v) override {
        return setData(record_ + terminal::in::kCurrency, terminal::in::kCurrencyLen, v);
    }
    const char *getCurrencyCode() override { return record_ + terminal::in::kCurrency; }
    int setOperation(const char *v) override { return setData(record_ + terminal::in::kOperation, 1, v); }
    const char *getOperation() override { return record_ + terminal::in::kOperation; }
    int setAuthorizationType(const char *v) override { return setData(record_ + terminal::in::kAuthType, 1, v); }
    const char *getAuthorizationType() override { return record_ + terminal::in::kAuthType; }
    int setCtrlCheque(const char *v) override { return setData(record_ + terminal::in::kCtrlCheque, 1, v); }
    const char *getCtrlCheque() override { return record_ + terminal::in::kCtrlCheque; }
    int setUserData1(const char *v) override {
        return setData(record_ + terminal::in::kUserData1, terminal::in::kUserData1Len, v);
    }
    const char *getUserData1() override { return record_ + terminal::in::kUserData1; }

    // 1 when value (not null, at most width characters) was stored
    // right-aligned and '0'-padded; 0 with the field unchanged otherwise.
    static int setData(char *field, size_t width, const char *value);

    // The 384-byte request record the transaction sends.
    void fillRequestRecord(char *record) const;

private:
    char record_[ryn::terminal::kRequestRecordSize];
};

class CTransactionOut final : public ryn::terminal::ResultObject<ITransactionOut> {};

}  // namespace ryn::macos
