// Load and unload hooks of libRYNService.so (linked only into the shared
// object). Everything they touch is constant-initialised, since they may run
// before this library's other static initialisers.
#include "filetransfer/file_sharing.h"
#include "link/rynsock.h"
#include "service/adopted_threads.h"
#include "service/manager.h"
#include "service/log.h"

#include "services/handler_gate.h"

#include "ryn_log.h"

#include <openssl/ssl.h>

extern "C" {

__attribute__((constructor)) void my_load_rynservice(void) {
    if (isDebugLogEnabled()) logCreate();
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // The BIO error strings come with the crypto strings above on OpenSSL 3.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    ryn::createManager();
    RYN_LOG(OBJ_SERVICE, LOG_INFO, "PDA_Manager: DllMain attached");
}

__attribute__((destructor)) void my_unload_rynservice(void) {
    RYN_LOG(OBJ_SERVICE, LOG_INFO, "PDA_Manager: DllMain detached");
    const bool serviceJoined = ryn::destroyManager();
    // After the service: workers still talking to the terminal fail fast.
    ryn::filesharing::FileSharing::release();
    ryn::link::closeEventDescriptors();  // every thread of the library has been joined
    // Freed only when no thread that could still use them runs (an unload
    // from inside a callback keeps them).
    if (serviceJoined) {
        ryn::services::releaseHandlerGate();
        ryn::releaseAdoptedThreadList();
    }
    logDestroy();
}

}  // extern "C"
