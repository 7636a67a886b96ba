// The exported entry points of the C++ transaction objects: the objects'
// factories and doTransaction / doTransactionEx. Kept apart from the record
// code so that a build with another face for the objects (the macOS
// framework) links the same record code without these names.
#include "terminal/transaction.h"

#include <new>

using namespace ryn::terminal;

extern "C" {

ITransactionIn *create_itransactionin(void) { return new (std::nothrow) TransactionIn(); }
ITransactionOut *create_itransactionout(void) { return new (std::nothrow) TransactionOut(); }

int doTransaction(ITransactionIn *in, ITransactionOut *out) {
    return runObjectTransactionOf<TransactionIn, TransactionOut>(in, out, TransactionExtras{});
}

int doTransactionEx(ITransactionIn *in, ITransactionOut *out, unsigned int nApplicationNumber,
                    const unsigned char *pReqExtendedData, unsigned int nReqExtendedDataSize,
                    unsigned char *pRspExtendedData, unsigned int *pnRspExtendedDataSize) {
    return runObjectTransactionOf<TransactionIn, TransactionOut>(
        in, out,
        TransactionExtras{true, nApplicationNumber, pReqExtendedData, nReqExtendedDataSize, pRspExtendedData,
                          pnRspExtendedDataSize});
}

}  // extern "C"
