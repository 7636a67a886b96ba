// One payment through the service library's exported transaction calls,
// for the end-to-end tests that run against the library (not the macOS
// framework, whose transaction classes differ).
#pragma once

#include "ryn_transaction.h"

#include <string>

namespace ryn::test {

// Runs one payment of `amount` (minor units, currency 978, terminal 1):
// the terminal's Kx error code, or "failed".
inline std::string pay(const char *amount) {
    ITransactionIn *in = create_itransactionin();
    ITransactionOut *out = create_itransactionout();
    in->setAmount(amount);
    in->setCurrencyCode("978");
    in->setOperation("C");
    in->setTermNum("1");
    std::string result = doTransaction(in, out) == 1 ? out->getKxError() : "failed";
    delete in;
    delete out;
    return result;
}

}  // namespace ryn::test
