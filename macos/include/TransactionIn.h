/*
 * The macOS framework's Objective-C face of a payment: TransactionIn (the
 * request) and TransactionOut (the result), each owning one backing object
 * (RynTransactionObjects.h) from init to dealloc, and doTransaction /
 * doTransactionEx, which run the payment on the calling thread.
 *
 * Setters take NUL-terminated text and return 1 when it was stored, 0 when
 * it was refused (null, or longer than the field); the field is then
 * unchanged. Getters return the start of the field inside the backing
 * object, valid while the object lives: request fields are fixed-width and
 * not NUL-terminated, result fields are NUL-terminated. The objects must
 * not be used by another thread while a transaction runs on them.
 */
#ifndef RYN_TRANSACTION_IN_H
#define RYN_TRANSACTION_IN_H

#import <Foundation/NSObject.h>

#include "RynTransactionObjects.h"

@interface TransactionIn : NSObject {
    RynTransactionInObject *_internal;
}
/* The owned backing object. */
@property (readonly, nonatomic) RynTransactionInObject *internal;
- (id)init;
- (void)dealloc;
- (int)setAmount:(const char *)amount;          /* 12 */
- (const char *)amount;
- (int)setTermNum:(const char *)number;         /* 8 */
- (const char *)termNum;
- (int)setCurrencyCode:(const char *)code;      /* 3 */
- (const char *)currencyCode;
- (int)setOperation:(const char *)operation;    /* 1 */
- (const char *)operation;
- (int)setAuthorizationType:(const char *)type; /* 1 */
- (const char *)authorizationType;
- (int)setCtrlCheque:(const char *)control;     /* 1 */
- (const char *)ctrlCheque;
- (int)setUserData1:(const char *)data;         /* 32 */
- (const char *)userData1;
- (RynTransactionInObject *)internal;
@end

@interface TransactionOut : NSObject {
    RynTransactionOutObject *_internal;
}
@property (readonly, nonatomic) RynTransactionOutObject *internal;
- (id)init;
- (void)dealloc;
- (const char *)amount;
- (const char *)kxError; /* "0000": approved */
- (const char *)currencyCode;
- (const char *)terminalNumber;
- (const char *)userData1;
- (const char *)privateData;
- (RynTransactionOutObject *)internal;
@end

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the terminal answered (the result is in out), 0 otherwise; a nil
 * object is refused with "ERROR_INVALID_USER_BUFFER" in the log. */
int doTransaction(TransactionIn *in, TransactionOut *out);
/* The same with an application number (0: none) and extended data both
 * ways; *pnRspExtendedDataSize: the buffer's capacity on entry, the bytes
 * received on return. */
int doTransactionEx(TransactionIn *in, TransactionOut *out, unsigned int nApplicationNumber,
                    const unsigned char *pReqExtendedData, unsigned int nReqExtendedDataSize,
                    unsigned char *pRspExtendedData, unsigned int *pnRspExtendedDataSize);

#ifdef __cplusplus
}
#endif

#endif
