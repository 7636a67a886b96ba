// The Objective-C transaction classes and the framework's doTransaction /
// doTransactionEx over the backing objects. Every method that reaches the
// backing object tolerates its absence (an object whose init failed), so a
// message never dereferences null.
#import "TransactionIn.h"

#include "RynMacOS.h"

@implementation TransactionIn

- (id)init {
    self = [super init];
    if (self) {
        _internal = create_itransactionin();
        if (!_internal) {
            [self release];
            return nil;
        }
    }
    return self;
}

- (void)dealloc {
    delete _internal;
    _internal = nullptr;
    [super dealloc];
}

- (RynTransactionInObject *)internal { return _internal; }

- (int)setAmount:(const char *)v { return _internal ? _internal->setAmount(v) : 0; }
- (const char *)amount { return _internal ? _internal->getAmount() : nullptr; }
- (int)setTermNum:(const char *)v { return _internal ? _internal->setTermNum(v) : 0; }
- (const char *)termNum { return _internal ? _internal->getTermNum() : nullptr; }
- (int)setCurrencyCode:(const char *)v { return _internal ? _internal->setCurrencyCode(v) : 0; }
- (const char *)currencyCode { return _internal ? _internal->getCurrencyCode() : nullptr; }
- (int)setOperation:(const char *)v { return _internal ? _internal->setOperation(v) : 0; }
- (const char *)operation { return _internal ? _internal->getOperation() : nullptr; }
- (int)setAuthorizationType:(const char *)v { return _internal ? _internal->setAuthorizationType(v) : 0; }
- (const char *)authorizationType { return _internal ? _internal->getAuthorizationType() : nullptr; }
- (int)setCtrlCheque:(const char *)v { return _internal ? _internal->setCtrlCheque(v) : 0; }
- (const char *)ctrlCheque { return _internal ? _internal->getCtrlCheque() : nullptr; }
- (int)setUserData1:(const char *)v { return _internal ? _internal->setUserData1(v) : 0; }
- (const char *)userData1 { return _internal ? _internal->getUserData1() : nullptr; }

@end

@implementation TransactionOut

- (id)init {
    self = [super init];
    if (self) {
        _internal = create_itransactionout();
        if (!_internal) {
            [self release];
            return nil;
        }
    }
    return self;
}

- (void)dealloc {
    delete _internal;
    _internal = nullptr;
    [super dealloc];
}

- (RynTransactionOutObject *)internal { return _internal; }

- (const char *)amount { return _internal ? _internal->getAmount() : nullptr; }
- (const char *)kxError { return _internal ? _internal->getKxError() : nullptr; }
- (const char *)currencyCode { return _internal ? _internal->getCurrencyCode() : nullptr; }
- (const char *)terminalNumber { return _internal ? _internal->getTerminalNumber() : nullptr; }
- (const char *)userData1 { return _internal ? _internal->getUserData1() : nullptr; }
- (const char *)privateData { return _internal ? _internal->getPrivateData() : nullptr; }

@end

namespace {
// Both objects are held for the whole call: the application may release
// its references on another thread meanwhile. Messages to nil yield nil,
// so a nil object reaches the call as a null backing object.
template <class Call>
int withBackingObjects(TransactionIn *in, TransactionOut *out, Call call) {
    [in retain];
    [out retain];
    const int result = call([in internal], [out internal]);
    [in release];
    [out release];
    return result;
}
}  // namespace

extern "C" {

int doTransaction(TransactionIn *in, TransactionOut *out) {
    return withBackingObjects(in, out, [](RynTransactionInObject *i, RynTransactionOutObject *o) {
        return privateDoTransaction(i, o);
    });
}

int doTransactionEx(TransactionIn *in, TransactionOut *out, unsigned int nApplicationNumber,
                    const unsigned char *pReqExtendedData, unsigned int nReqExtendedDataSize,
                    unsigned char *pRspExtendedData, unsigned int *pnRspExtendedDataSize) {
    return withBackingObjects(in, out, [&](RynTransactionInObject *i, RynTransactionOutObject *o) {
        return privateDoTransactionEx(i, o, nApplicationNumber, pReqExtendedData, nReqExtendedDataSize,
                                      pRspExtendedData, pnRspExtendedDataSize);
    });
}

}  // extern "C"
