/*
 * What the macOS framework exports beyond the service library's interface
 * (RYNService.h), as plain C.
 *
 * Transactions: the backing objects of the Objective-C classes
 * (RynTransactionObjects.h) and the entry points behind the framework's
 * Objective-C doTransaction / doTransactionEx (TransactionIn.h). Results as
 * for the service library's doTransaction: 1 when the terminal answered,
 * 0 otherwise (see the log: "ERROR_SERVICE_NOT_ACTIVE",
 * "ERROR_INVALID_USER_BUFFER").
 *
 * DHCP client and DNS resolver over the embedded stack: nothing inside the
 * library calls them (on the serial link the addresses come from PPP). Each
 * call runs its whole exchange on the calling thread and may block it (a
 * lookup for at most _domaintimeout seconds, DHCP for up to about 45 s);
 * calls are serialised. They are refused on the library's own threads
 * (from a callback, for example): they would stall the stack they wait for.
 */
#ifndef RYN_MACOS_H
#define RYN_MACOS_H

#include "RynTransactionObjects.h"
#include "ryn_callbacks.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* New backing objects (delete through their virtual destructor); null
 * when out of memory. */
RynTransactionInObject *create_itransactionin(void);
RynTransactionOutObject *create_itransactionout(void);

int privateDoTransaction(RynTransactionInObject *in, RynTransactionOutObject *out);
int privateDoTransactionEx(RynTransactionInObject *in, RynTransactionOutObject *out,
                           unsigned int nApplicationNumber, const unsigned char *pReqExtendedData,
                           unsigned int nReqExtendedDataSize, unsigned char *pRspExtendedData,
                           unsigned int *pnRspExtendedDataSize);

/* The framework's names for calls of the service library: registerCallback
 * (the same eleven slots); setBacklightLock, which here also refuses a lock
 * of 0 ("ERROR_INVALID_USER_BUFFER"); getSpmciVersion, of whose result only
 * the low byte is returned; openBarcodeWithInactivity. */
void registerCallbacks(RynCallbacks table);
int setLockBacklight(int lock, unsigned char *status);
int getSPMCIVersion(char *buffer, unsigned int capacity);
int openBarcodeWithInactivityTo(unsigned int inactivity, unsigned char *status);

/* DHCP: 0 when the stack got an address (offered, then acknowledged), 1
 * otherwise; refused (1) while PPP gives the stack its address. */
int _dodhcp(void);
/* No effect. */
void _dodhcp_inform(void);
/* Gives a configured lease back to its server and forgets it. */
void DHCP_release(void);

/* The IPv4 address of name in host byte order, 0 when it cannot be
 * resolved. A dotted address converts without any datagram. */
uint32_t resolve(const char *name);

/* Server lists: append address (1) when it is nonzero, not yet listed and
 * *count < capacity; remove it (1) moving later entries down and clearing
 * the freed slot. 0 otherwise. */
int _add_server(int *count, int capacity, uint32_t *list, uint32_t address);
int _del_server(int *count, int capacity, uint32_t *list, uint32_t address);

#ifdef __cplusplus
}
#endif

#endif
