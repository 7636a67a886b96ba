/* The framework's C header compiles as C99 and every export it declares
 * has the type the framework defines. Nothing runs. */
#include "RynMacOS.h"

int main(void) {
    RynTransactionInObject *(*p_in)(void) = create_itransactionin;
    RynTransactionOutObject *(*p_out)(void) = create_itransactionout;
    int (*p_do)(RynTransactionInObject *, RynTransactionOutObject *) = privateDoTransaction;
    int (*p_do_ex)(RynTransactionInObject *, RynTransactionOutObject *, unsigned int, const unsigned char *,
                   unsigned int, unsigned char *, unsigned int *) = privateDoTransactionEx;
    void (*p_reg)(RynCallbacks) = registerCallbacks;
    return (p_in && p_out && p_do && p_do_ex && p_reg) ? 0 : 1;
}
