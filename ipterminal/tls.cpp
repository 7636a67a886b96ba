// TLS server side of the IP channel (OpenSSL 3).
#include "ipterminal/tls.h"

#include "ryn_tls.h"
#include "service/log.h"
#include "service/primitives.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace ryn::ip {
namespace {

// Keeps the host's TLS file settings behind one lock and turns them into an OpenSSL TLS 1.2 server
// context when a terminal connects or when the set-up is checked. The C setters store paths
// through storePath, tlsSettings hands out a copy, and makeContext loads certificate, key, CA and
// DH parameters from that copy, logging which file failed and why. HandshakeSSLCom builds a fresh
// context for each connection and repeats SSL_accept on a non-blocking descriptor until it
// succeeds, fails, passes its deadline or the stop descriptor fires. secureTransport wraps the
// session in a TlsTransport, whose send and receive turn OpenSSL results into socket-style returns
// and remember which poll event a retry needs.
Mutex g_settingsLock;
// Each field is assigned under the lock, and tlsSettings copies the whole structure under it, so a
// context is built from a copy that no setter changes halfway.
TlsSettings g_settings;  // guarded by g_settingsLock

// The capacity is exclusive: with a capacity of 260, a length of 259 is taken and 260 is refused.
// A length of 0 stores an empty string, which the loaders treat as not set.
int storePath(std::string &slot, const char *path, int length, size_t capacity) {
    if (!path || length < 0 || size_t(length) >= capacity) return 0;
    // The stated length must also hold for the string itself.
    const size_t real = strnlen(path, size_t(length));
    try {
        AutoLock lock(g_settingsLock);
        // assign can throw std::bad_alloc.
        slot.assign(path, real);
    } catch (...) {
        return 0;  // out of memory: the setting is not taken, the caller is told
    }
    return 1;
}

// A socket BIO whose writes use MSG_NOSIGNAL: a terminal that vanishes
// mid-write must never raise SIGPIPE in the application.
BIO_METHOD *noSignalSocketMethod() {
    // A function-local static is initialised once, even with several threads, and every socket BIO
    // shares this one method table.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket without SIGPIPE");
        BIO_meth_set_write(m, [](BIO *b, const char *data, int len) -> int {
            BIO_clear_retry_flags(b);
            // BIO_get_fd goes through the ctrl handler below, which returns the descriptor kept in
            // the BIO's data pointer.
            ssize_t n = ::send(BIO_get_fd(b, nullptr), data, size_t(len), MSG_NOSIGNAL);
            // The retry flag makes OpenSSL report SSL_ERROR_WANT_WRITE instead of a fatal error.
            // Any other failure leaves the flags clear, so OpenSSL sees a system error with errno
            // set.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
            return int(n);
        });
        BIO_meth_set_read(m, [](BIO *b, char *data, int len) -> int {
            BIO_clear_retry_flags(b);
            // recv returns 0 on an orderly close, and 0 is passed through so OpenSSL sees end of
            // file.
            ssize_t n = ::recv(BIO_get_fd(b, nullptr), data, size_t(len), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
            return int(n);
        });
        BIO_meth_set_ctrl(m, [](BIO *b, int cmd, long num, void *ptr) -> long {
            switch (cmd) {
                case BIO_C_SET_FD:
                    // The descriptor's value is packed into the data pointer through intptr_t.
                    // Setting init marks the BIO usable for reads and writes.
                    BIO_set_data(b, reinterpret_cast<void *>(intptr_t(*static_cast<int *>(ptr))));
                    BIO_set_init(b, 1);
                    return 1;
                case BIO_C_GET_FD:
                    // The descriptor is given both through ptr, when one is supplied, and as the
                    // result.
                    if (ptr) *static_cast<int *>(ptr) = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
                    return long(reinterpret_cast<intptr_t>(BIO_get_data(b)));
                case BIO_CTRL_FLUSH:
                    // Nothing is buffered here, since writes go straight to the socket, so a flush
                    // always succeeds.
                    return 1;
                default:
                    (void)num;
                    // 0 tells OpenSSL the control is not supported.
                    return 0;
            }
        });
        return m;
    }();
    return method;
}

BIO *newSocketBio(int fd) {
    BIO *bio = BIO_new(noSignalSocketMethod());
    // SET_FD copies the int, so passing the address of the parameter is enough.
    if (bio) BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
    return bio;
}

// The OpenSSL error queue as one line (emptied), for the log.
std::string sslErrors() {
    std::string out;
    // Draining the queue keeps these errors out of later messages.
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        if (!out.empty()) out += "; ";
        out += text;
    }
    // An empty queue still yields some text, so a log line never ends with an empty detail.
    return out.empty() ? "no detail from OpenSSL" : out;
}

// Returns a key the caller owns, or null after logging. handshake only adds the step line to the
// log.
EVP_PKEY *readDhParameters(const std::string &path, bool handshake) {
    if (path.empty()) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "Couldn't open DH param file!");
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: no DH parameters file set (setDHFile)");
        return nullptr;
    }
    BIO *in = BIO_new_file(path.c_str(), "r");
    if (!in) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "Couldn't open DH param file!");
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: DH parameters file %s: %s", path.c_str(), sslErrors().c_str());
        return nullptr;
    }
    if (handshake) RYN_LOG(OBJ_COM, LOG_INFO, "Start SSL Handshake 2");
    EVP_PKEY *dh = nullptr;
    // The decoder accepts only PEM DH domain parameters and, on success, fills dh.
    OSSL_DECODER_CTX *dctx =
        OSSL_DECODER_CTX_new_for_pkey(&dh, "PEM", nullptr, "DH", OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, nullptr, nullptr);
    if (!dctx || !OSSL_DECODER_from_bio(dctx, in)) {
        // dh is freed in case the decoder filled it before failing.
        EVP_PKEY_free(dh);
        dh = nullptr;
        RYN_LOG(OBJ_COM, LOG_ERROR, "Couldn't set DH parameters!");
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: DH parameters file %s holds no PEM DH parameters: %s", path.c_str(),
                sslErrors().c_str());
    }
    // Runs on both paths; a null decoder context is accepted by the free function.
    OSSL_DECODER_CTX_free(dctx);
    BIO_free(in);
    return dh;
}

// The host's certificate and key, and that they belong together.
bool loadIdentity(SSL_CTX *ctx, const TlsSettings &s) {
    if (s.certificate.empty()) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: no certificate file set (setClientCertificate)");
        return false;
    }
    if (SSL_CTX_use_certificate_file(ctx, s.certificate.c_str(), SSL_FILETYPE_PEM) != 1) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: certificate file %s not loaded: %s", s.certificate.c_str(),
                sslErrors().c_str());
        return false;
    }
    if (s.key.empty()) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: no private key file set (setClientKey)");
        return false;
    }
    // Read apart from its use, so a key that does not load (a wrong pass
    // phrase shows as a decryption error) is told from one that does not
    // belong to the certificate.
    BIO *in = BIO_new_file(s.key.c_str(), "r");
    // The userdata is the pass-phrase holder that makeContext registered, so this read uses the
    // same pass phrase as the context's default callback.
    EVP_PKEY *key = in ? PEM_read_bio_PrivateKey(in, nullptr, password_callback,
                                                 SSL_CTX_get_default_passwd_cb_userdata(ctx))
                       : nullptr;
    BIO_free(in);
    if (!key) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: private key file %s not loaded (file or pass phrase): %s", s.key.c_str(),
                sslErrors().c_str());
        return false;
    }
    const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);  // the context keeps its own reference
    // When the key was refused, the match check is skipped and the same log line is written.
    if (!used || SSL_CTX_check_private_key(ctx) != 1) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: private key file %s does not match certificate %s: %s", s.key.c_str(),
                s.certificate.c_str(), sslErrors().c_str());
        return false;
    }
    return true;
}

// Without a CA the terminal's certificate is asked for but not required:
// whatever it presents (or not) is accepted, after logging problems.
int verifyWithoutCa(int preverifyOk, X509_STORE_CTX *store) {
    // Called only for its log lines. Its result is dropped, so an unverifiable or self-signed
    // certificate is still accepted.
    verify_callback(preverifyOk, store);
    return 1;
}

// The server context for the current settings; null after logging which
// file failed and why. `handshake`: log the handshake's step lines.
SSL_CTX *makeContext(const TlsSettings &s, std::string &passwordHolder, bool handshake) {
    // Cleared first so sslErrors reports only the errors of this set-up.
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "SSL_CTX_new return ctx NULL");
        return nullptr;
    }
    // A minimum and maximum of 1.2 together pin the protocol to exactly TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Non-blocking sends may take a message in parts and resume with the
    // rest from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The holder is the caller's string; the callback reads it through this pointer while the key
    // is loaded in loadIdentity.
    passwordHolder = s.password;
    SSL_CTX_set_default_passwd_cb(ctx, password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &passwordHolder);
    if (!loadIdentity(ctx, s)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify_depth(ctx, 1);
    if (!s.rootCa.empty()) {
        RYN_LOG(OBJ_COM, LOG_INFO, "Load CA file %s", s.rootCa.c_str());
        // With a CA, a terminal that sends no certificate is refused. verify_callback only logs
        // and returns OpenSSL's own verdict.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
        // Any failure here discards the whole context, so no connection runs without the requested
        // CA.
        if (SSL_CTX_load_verify_locations(ctx, s.rootCa.c_str(), nullptr) != 1) {
            RYN_LOG(OBJ_COM, LOG_ERROR, "Load CA cert error");
            RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: CA file %s not loaded: %s", s.rootCa.c_str(), sslErrors().c_str());
            SSL_CTX_free(ctx);
            return nullptr;
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyWithoutCa);
    }
    if (handshake) RYN_LOG(OBJ_COM, LOG_INFO, "Start SSL Handshake 1");
    EVP_PKEY *dh = readDhParameters(s.dh, handshake);
    if (!dh) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // On success the context owns dh.
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
        // Refused parameters stay ours to free (too small for the
        // security level, for example).
        RYN_LOG(OBJ_COM, LOG_ERROR, "Couldn't set DH parameters!");
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS: DH parameters of %s refused: %s", s.dh.c_str(), sslErrors().c_str());
        EVP_PKEY_free(dh);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (handshake) RYN_LOG(OBJ_COM, LOG_INFO, "Start SSL Handshake 3");
    // Everything the security level allows, but never unauthenticated or
    // unencrypted suites.
    SSL_CTX_set_cipher_list(ctx, "ALL:!aNULL:!eNULL");
    return ctx;
}

}  // namespace

// Returned by value, so callers read the settings after the lock is released.
TlsSettings tlsSettings() {
    AutoLock lock(g_settingsLock);
    return g_settings;
}

// Every file counts as unset afterwards.
void resetTlsSettingsForTesting() {
    AutoLock lock(g_settingsLock);
    g_settings = TlsSettings{};
}

// Returns the pass-phrase length without the NUL, or 0 when the phrase and its NUL do not fit:
// with size 32, a 31-byte phrase fits and a 32-byte phrase gives 0. An empty pass phrase also
// gives 0.
int password_callback(char *buffer, int size, int, void *userdata) {
    const auto *password = static_cast<const std::string *>(userdata);
    if (!password || !buffer || size <= 0 || password->size() + 1 > size_t(size)) return 0;
    memcpy(buffer, password->c_str(), password->size() + 1);
    return int(password->size());
}

bool checkTlsSettings() {
    // The local password string outlives the context, which is freed before returning.
    const TlsSettings s = tlsSettings();
    std::string password;
    // The context is built and then discarded, so bad files are reported now instead of at the
    // first connection.
    SSL_CTX *ctx = makeContext(s, password, false);
    if (!ctx) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLS set-up failed: every terminal connection will be refused");
        return false;
    }
    SSL_CTX_free(ctx);
    RYN_LOG(OBJ_COM, LOG_INFO, "TLS set-up checked: certificate %s, key %s, DH %s, CA %s", s.certificate.c_str(),
            s.key.c_str(), s.dh.c_str(), s.rootCa.empty() ? "(none)" : s.rootCa.c_str());
    return true;
}

// Only logs failures. preverifyOk is returned unchanged, so OpenSSL's verdict stands.
int verify_callback(int preverifyOk, X509_STORE_CTX *store) {
    if (preverifyOk) return preverifyOk;
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    // The names stay empty when the store has no current certificate.
    char issuer[256] = "", subject[256] = "";
    if (cert) {
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    }
    const int err = X509_STORE_CTX_get_error(store);
    RYN_LOG(OBJ_COM, LOG_ERROR, "Error with certificate at depth: %d!", X509_STORE_CTX_get_error_depth(store));
    RYN_LOG(OBJ_COM, LOG_ERROR, "\tIssuer: %s", issuer);
    RYN_LOG(OBJ_COM, LOG_ERROR, "\tSubject: %s", subject);
    RYN_LOG(OBJ_COM, LOG_ERROR, "\tError %d: %s", err, X509_verify_cert_error_string(err));
    return preverifyOk;
}

SSL *HandshakeSSLCom(int fd, int stopFd, int timeoutMs) {
    RYN_LOG(OBJ_COM, LOG_INFO, "Start SSL Handshake");
    const TlsSettings settings = tlsSettings();
    std::string password;
    // A new context is built for each connection, so settings stored since the last one apply.
    SSL_CTX *ctx = makeContext(settings, password, true);
    if (!ctx) return nullptr;
    SSL *ssl = SSL_new(ctx);
    // SSL_new took its own reference, so this release leaves the context alive.
    SSL_CTX_free(ctx);  // the session keeps its own reference
    BIO *bio = ssl ? newSocketBio(fd) : nullptr;
    if (!ssl || !bio) {
        BIO_free(bio);
        SSL_free(ssl);
        return nullptr;
    }
    // One BIO serves both directions, and the session frees it with itself.
    SSL_set_bio(ssl, bio, bio);
    RYN_LOG(OBJ_COM, LOG_INFO, "Start SSL Handshake 4");

    // Non-blocking, so the deadline and the stop descriptor are honoured;
    // a transport keeps it so, a failed handshake gives the descriptor back
    // as it was.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = false;
    // One deadline covers every retry: with 5000 ms allowed and 2000 ms already spent, poll waits
    // at most 3000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(ssl);
        if (r == 1) {
            ok = true;
            break;
        }
        const int err = SSL_get_error(ssl, r);
        // Protocol errors, system errors and end of file end the attempt at once.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        // Waits for the event OpenSSL asked for, or for the stop descriptor to become readable.
        pollfd pfd[2] = {{fd, short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0}, {stopFd, POLLIN, 0}};
        // With no stop descriptor only the first entry is passed, so the second is ignored.
        const int n = ::poll(pfd, stopFd >= 0 ? 2 : 1, int(left));
        // On EINTR, or when poll times out, the loop repeats; SSL_accept then runs again and the
        // remaining time is computed again.
        if (n < 0 && errno != EINTR) break;
        // Any event on the stop descriptor, including a hang-up or an error, ends the handshake.
        if (stopFd >= 0 && pfd[1].revents) break;
    }
    if (!ok) {
        // Flags are restored only here; after success the descriptor stays non-blocking for the
        // transport.
        fcntl(fd, F_SETFL, flags);
        RYN_LOG(OBJ_COM, LOG_ERROR, "SSL_accept SSL error");
        SSL_free(ssl);  // no shutdown alert on a handshake that never finished
        return nullptr;
    }
    return ssl;
}

std::shared_ptr<ryn::services::Transport> secureTransport(int fd, int stopFd) {
    SSL *ssl = HandshakeSSLCom(fd, stopFd);
    // The descriptor is not closed here when the handshake fails.
    if (!ssl) return nullptr;
    return std::make_shared<TlsTransport>(fd, ssl);
}

// The transport takes ownership of ssl.
TlsTransport::TlsTransport(int fd, SSL *ssl) : Transport(fd), ssl_(ssl) {}

TlsTransport::~TlsTransport() {
    if (ssl_) {
        // SSL_shutdown is called once on the non-blocking socket, without waiting for the
        // terminal's reply.
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
}

ssize_t TlsTransport::wouldBlock(int sslError) {
    // OpenSSL may need to write while reading, or read while writing, so the event it wants is
    // kept for retryEvents. EAGAIN makes the caller retry as it would on a plain socket.
    wants_ = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    errno = EAGAIN;
    return -1;
}

ssize_t TlsTransport::receiveSome(void *buffer, size_t size) {
    ERR_clear_error();
    errno = 0;
    // Clamped to 0x40000000 (1 GiB) so the size fits in an int.
    const int n = SSL_read(ssl_, buffer, int(size > 0x40000000 ? 0x40000000 : size));
    if (n > 0) {
        wants_ = 0;
        return n;
    }
    const int err = SSL_get_error(ssl_, n);
    // A close_notify alert from the terminal counts as end of file.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return wouldBlock(err);
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;  // peer closed without close_notify
    if (errno == 0 || errno == EAGAIN) errno = EPROTO;     // never "try again" for a broken session
    return -1;
}

ssize_t TlsTransport::sendSome(const void *data, size_t size) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, data, int(size > 0x40000000 ? 0x40000000 : size));
    if (n > 0) {
        wants_ = 0;
        return n;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return wouldBlock(err);
    // A failed write that is not a retry is reported as a broken connection.
    if (errno == 0 || errno == EAGAIN) errno = EPIPE;
    return -1;
}

// Decrypted bytes held by OpenSSL do not make the descriptor readable, so the caller must read
// them before polling.
bool TlsTransport::hasBuffered() const { return SSL_pending(ssl_) > 0; }

// wants_ is cleared after each successful transfer, so the usual events come back.
short TlsTransport::retryEvents(short usual) const { return wants_ ? wants_ : usual; }

bool TlsTransport::holdsPartialInput() const {
    // Bytes of a record not yet complete, or a header read whose body has
    // not come.
    return SSL_has_pending(ssl_) == 1 || std::strcmp(SSL_rstate_string(ssl_), "RB") == 0;
}

}  // namespace ryn::ip

extern "C" {

int setRootCA(const char *path, int length) {
    // The value is read only when the next context is built.
    return ryn::ip::storePath(ryn::ip::g_settings.rootCa, path, length, ryn::ip::kPathCapacity);
}
int setClientCertificate(const char *path, int length) {
    return ryn::ip::storePath(ryn::ip::g_settings.certificate, path, length, ryn::ip::kPathCapacity);
}
int setDHFile(const char *path, int length) {
    return ryn::ip::storePath(ryn::ip::g_settings.dh, path, length, ryn::ip::kPathCapacity);
}
int setClientKey(const char *path, int pathLength, const char *password, int passwordLength) {
    // The pass phrase's length is checked before anything is stored, so a phrase that is too long
    // leaves both the path and the pass phrase unchanged.
    if (!password || passwordLength < 0 || size_t(passwordLength) >= ryn::ip::kPasswordCapacity) return 0;
    if (!ryn::ip::storePath(ryn::ip::g_settings.key, path, pathLength, ryn::ip::kPathCapacity)) return 0;
    return ryn::ip::storePath(ryn::ip::g_settings.password, password, passwordLength, ryn::ip::kPasswordCapacity);
}

}  // extern "C"
