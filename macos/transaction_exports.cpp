// The macOS framework's transaction exports: the backing objects'
// factories and privateDoTransaction / privateDoTransactionEx, the names
// under which the framework exports the service library's doTransaction /
// doTransactionEx (its own doTransaction takes the Objective-C objects).
// Both run the service library's object transaction path; a nil
// Objective-C object arrives here as null and is refused there.
#include "RynMacOS.h"
#include "macos/transaction_objects.h"

#include <new>

using ryn::macos::CTransactionIn;
using ryn::macos::CTransactionOut;
using ryn::terminal::TransactionExtras;

extern "C" {

RynTransactionInObject *create_itransactionin(void) { return new (std::nothrow) CTransactionIn(); }
RynTransactionOutObject *create_itransactionout(void) { return new (std::nothrow) CTransactionOut(); }

int privateDoTransaction(RynTransactionInObject *in, RynTransactionOutObject *out) {
    return ryn::terminal::runObjectTransactionOf<CTransactionIn, CTransactionOut>(in, out, TransactionExtras{});
}

int privateDoTransactionEx(RynTransactionInObject *in, RynTransactionOutObject *out, unsigned int nApplicationNumber,
                           const unsigned char *pReqExtendedData, unsigned int nReqExtendedDataSize,
                           unsigned char *pRspExtendedData, unsigned int *pnRspExtendedDataSize) {
    return ryn::terminal::runObjectTransactionOf<CTransactionIn, CTransactionOut>(
        in, out,
        TransactionExtras{true, nApplicationNumber, pReqExtendedData, nReqExtendedDataSize, pRspExtendedData,
                          pnRspExtendedDataSize});
}

}  // extern "C"
