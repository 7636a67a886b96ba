/* The framework's C header compiles as C99 and every export it declares
 * has the type the framework defines. Nothing runs. */
#include "RynMacOS.h"

/* Each export is assigned to a pointer whose type is spelled out here, so a header declaration
   whose return or parameter types differ from these draws a diagnostic from the C compiler. */
int main(void) {
    RynTransactionInObject *(*p_in)(void) = create_itransactionin;
    RynTransactionOutObject *(*p_out)(void) = create_itransactionout;
    int (*p_do)(RynTransactionInObject *, RynTransactionOutObject *) = privateDoTransaction;
    int (*p_do_ex)(RynTransactionInObject *, RynTransactionOutObject *, unsigned int, const unsigned char *,
                   unsigned int, unsigned char *, unsigned int *) = privateDoTransactionEx;
    void (*p_reg)(RynCallbacks) = registerCallbacks;
    int (*p_backlight)(int, unsigned char *) = setLockBacklight;
    int (*p_version)(char *, unsigned int) = getSPMCIVersion;
    int (*p_barcode)(unsigned int, unsigned char *) = openBarcodeWithInactivityTo;
    int (*p_dhcp)(void) = _dodhcp;
    void (*p_inform)(void) = _dodhcp_inform;
    void (*p_release)(void) = DHCP_release;
    uint32_t (*p_resolve)(const char *) = resolve;
    int (*p_add)(int *, int, uint32_t *, uint32_t) = _add_server;
    int (*p_del)(int *, int, uint32_t *, uint32_t) = _del_server;
    /* The test only reads the pointers so they count as used; a function's address is never null,
       so the program returns 0 whenever it links. */
    return (p_in && p_out && p_do && p_do_ex && p_reg && p_backlight && p_version && p_barcode && p_dhcp && p_inform && p_release && p_resolve && p_add &&
            p_del)
               ? 0
               : 1;
}
