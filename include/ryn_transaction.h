/**
 * @file ryn_transaction.h
 * @brief Payment transactions.
 *
 * Fill a TransactionIn (amount, currency, operation, ...), run it with
 * doTransaction and read the result from a TransactionOut. Both objects
 * come from create_itransactionin / create_itransactionout and are released
 * through their interface (C: ryn_transaction_in_release). doTransaction
 * blocks the calling thread until the terminal answers (up to 15 minutes);
 * one transaction runs at a time, others wait for the channel.
 *
 * From C++ the objects are ordinary abstract classes; from C they are
 * structures whose first member points at their table of functions, in the
 * same order, each taking the object itself first.
 */
#ifndef RYN_TRANSACTION_H
#define RYN_TRANSACTION_H

#ifdef __cplusplus

class ITransactionIn {
public:
    /* Each setter: false (field unchanged) when the text is too long. */
    virtual bool setAmount(const char *amount) = 0;          /* <= 12 digits, minor units */
    virtual const char *getAmount() = 0;                     /* 12 characters, not NUL-terminated */
    virtual bool setTermNum(const char *number) = 0;         /* <= 8 characters */
    virtual const char *getTermNum() = 0;
    virtual bool setCurrencyCode(const char *code) = 0;      /* <= 3 characters, e.g. "978" */
    virtual const char *getCurrencyCode() = 0;
    virtual bool setOperation(const char *operation) = 0;    /* 1 character, e.g. "C" debit */
    virtual const char *getOperation() = 0;
    virtual bool setAuthorizationType(const char *type) = 0; /* 1 character */
    virtual const char *getAuthorizationType() = 0;
    virtual bool setCtrlCheque(const char *control) = 0;     /* 1 character */
    virtual const char *getCtrlCheque() = 0;
    virtual bool setUserData1(const char *data) = 0;         /* <= 32 characters */
    virtual const char *getUserData1() = 0;
    virtual ~ITransactionIn() {}
};

class ITransactionOut {
public:
    /* NUL-terminated strings, filled by doTransaction. */
    virtual const char *getAmount() = 0;         /* 12 digits */
    virtual const char *getKxError() = 0;        /* "0000" approved, else declined/failed */
    virtual const char *getCurrencyCode() = 0;   /* 3 */
    virtual const char *getTerminalNumber() = 0; /* 8 */
    virtual const char *getUserData1() = 0;      /* 32 */
    virtual const char *getPrivateData() = 0;    /* 73 */
    virtual ~ITransactionOut() {}
};

extern "C" {

#else /* C */

#include <stdbool.h>

/** @brief A payment request (C face): call through its function table `fn`. */
typedef struct ITransactionIn ITransactionIn;
/** @brief A payment result (C face): call through its function table `fn`. */
typedef struct ITransactionOut ITransactionOut;

/**
 * @brief Functions of an ITransactionIn, each taking the object first.
 *
 * Each setter returns false (the field unchanged) when the text is too long.
 */
typedef struct ITransactionInFunctions {
    bool (*setAmount)(ITransactionIn *self, const char *amount);          /**< <= 12 digits, minor units */
    const char *(*getAmount)(ITransactionIn *self);                       /**< 12 characters, not NUL-terminated */
    bool (*setTermNum)(ITransactionIn *self, const char *number);         /**< <= 8 characters */
    const char *(*getTermNum)(ITransactionIn *self);                      /**< the terminal number */
    bool (*setCurrencyCode)(ITransactionIn *self, const char *code);      /**< <= 3 characters, e.g. "978" */
    const char *(*getCurrencyCode)(ITransactionIn *self);                 /**< the currency code */
    bool (*setOperation)(ITransactionIn *self, const char *operation);    /**< 1 character, e.g. "C" debit */
    const char *(*getOperation)(ITransactionIn *self);                    /**< the operation */
    bool (*setAuthorizationType)(ITransactionIn *self, const char *type); /**< 1 character */
    const char *(*getAuthorizationType)(ITransactionIn *self);            /**< the authorization type */
    bool (*setCtrlCheque)(ITransactionIn *self, const char *control);     /**< 1 character */
    const char *(*getCtrlCheque)(ITransactionIn *self);                   /**< the cheque control */
    bool (*setUserData1)(ITransactionIn *self, const char *data);         /**< <= 32 characters */
    const char *(*getUserData1)(ITransactionIn *self);                    /**< the user data */
    void (*destroyInPlace)(ITransactionIn *self);                         /**< not for applications */
    void (*release)(ITransactionIn *self);                                /**< destroys and frees */
} ITransactionInFunctions;

/** @brief The C layout of a request object. */
struct ITransactionIn {
    const ITransactionInFunctions *fn; /**< its functions */
};

/** @brief Functions of an ITransactionOut: NUL-terminated strings filled by doTransaction(). */
typedef struct ITransactionOutFunctions {
    const char *(*getAmount)(ITransactionOut *self);         /**< 12 digits */
    const char *(*getKxError)(ITransactionOut *self);        /**< "0000" approved, else declined or failed */
    const char *(*getCurrencyCode)(ITransactionOut *self);   /**< 3 characters */
    const char *(*getTerminalNumber)(ITransactionOut *self); /**< 8 characters */
    const char *(*getUserData1)(ITransactionOut *self);      /**< 32 characters */
    const char *(*getPrivateData)(ITransactionOut *self);    /**< 73 characters */
    void (*destroyInPlace)(ITransactionOut *self);           /**< not for applications */
    void (*release)(ITransactionOut *self);                  /**< destroys and frees */
} ITransactionOutFunctions;

/** @brief The C layout of a result object. */
struct ITransactionOut {
    const ITransactionOutFunctions *fn; /**< its functions */
};

/** @brief Destroys and frees a request object (null is ignored). */
static inline void ryn_transaction_in_release(ITransactionIn *in) { if (in) in->fn->release(in); }
/** @brief Destroys and frees a result object (null is ignored). */
static inline void ryn_transaction_out_release(ITransactionOut *out) { if (out) out->fn->release(out); }

#endif

/** @brief A new request object; null when out of memory. */
ITransactionIn *create_itransactionin(void);
/** @brief A new result object; null when out of memory. */
ITransactionOut *create_itransactionout(void);

/**
 * @brief Runs a payment.
 * @param in the request: amount, currency, operation, ...
 * @param[out] out the terminal's result.
 * @return 1 when the terminal answered and @p out holds its result (see
 *         getKxError for approval); 0 when there was no answer (service not
 *         running, no terminal, time-out, malformed answer; see the log).
 */
int doTransaction(ITransactionIn *in, ITransactionOut *out);

/**
 * @brief Runs a payment with an application number and extended data both ways.
 * @param in the request.
 * @param[out] out the terminal's result.
 * @param nApplicationNumber the terminal application to run (0: none).
 * @param pReqExtendedData extended request data (may be null).
 * @param nReqExtendedDataSize bytes of @p pReqExtendedData.
 * @param[out] pRspExtendedData receives the extended response data.
 * @param[in,out] pnRspExtendedDataSize capacity of @p pRspExtendedData on
 *        entry, bytes received on return (0 when none).
 * @return as doTransaction().
 */
int doTransactionEx(ITransactionIn *in, ITransactionOut *out, unsigned int nApplicationNumber,
                    const unsigned char *pReqExtendedData, unsigned int nReqExtendedDataSize,
                    unsigned char *pRspExtendedData, unsigned int *pnRspExtendedDataSize);

#ifdef __cplusplus
}
#endif

#endif
