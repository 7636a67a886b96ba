/*
 * The macOS framework's transaction objects, as C++ interfaces: the
 * backing objects of the Objective-C classes TransactionIn and
 * TransactionOut (TransactionIn.h), and what privateDoTransaction takes.
 *
 * The framework's layout: the virtual destructor comes first, then the
 * accessors. Request fields are fixed-width characters, not NUL-terminated
 * (amount 12, currency code 3, operation 1, terminal number 8,
 * authorization type 1, cheque control 1, user data 32). A setter returns 0
 * and leaves the field as it was when the text is null or longer than the
 * field; otherwise it fills the field with '0', copies the text
 * right-aligned into it and returns 1. Response getters return
 * NUL-terminated strings filled by a transaction.
 *
 * The classes live in the namespace ryn::macos so that a program can see
 * them next to the service library's own ITransactionIn / ITransactionOut
 * (ryn_transaction.h), whose layout differs. An object is used by one
 * thread at a time.
 */
#ifndef RYN_TRANSACTION_OBJECTS_H
#define RYN_TRANSACTION_OBJECTS_H

#ifdef __cplusplus

namespace ryn::macos {

class ITransactionIn {
public:
    virtual ~ITransactionIn() {}
    virtual int setAmount(const char *amount) = 0;
    virtual const char *getAmount() = 0;
    virtual int setTermNum(const char *number) = 0;
    virtual const char *getTermNum() = 0;
    virtual int setCurrencyCode(const char *code) = 0;
    virtual const char *getCurrencyCode() = 0;
    virtual int setOperation(const char *operation) = 0;
    virtual const char *getOperation() = 0;
    virtual int setAuthorizationType(const char *type) = 0;
    virtual const char *getAuthorizationType() = 0;
    virtual int setCtrlCheque(const char *control) = 0;
    virtual const char *getCtrlCheque() = 0;
    virtual int setUserData1(const char *data) = 0;
    virtual const char *getUserData1() = 0;
};

class ITransactionOut {
public:
    virtual ~ITransactionOut() {}
    virtual const char *getAmount() = 0;         /* 12 */
    virtual const char *getKxError() = 0;        /* 4: "0000" approved */
    virtual const char *getCurrencyCode() = 0;   /* 3 */
    virtual const char *getTerminalNumber() = 0; /* 8 */
    virtual const char *getUserData1() = 0;      /* 32 */
    virtual const char *getPrivateData() = 0;    /* 73 */
};

}  // namespace ryn::macos

typedef ryn::macos::ITransactionIn RynTransactionInObject;
typedef ryn::macos::ITransactionOut RynTransactionOutObject;

#else

/* Opaque from C. */
typedef struct RynTransactionInObject RynTransactionInObject;
typedef struct RynTransactionOutObject RynTransactionOutObject;

#endif

#endif
