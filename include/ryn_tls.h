/**
 * @file ryn_tls.h
 * @brief TLS settings for terminals on the LAN.
 *
 * When the activated terminal says UseSsl=1, both of its connections to the
 * host (ports 5188 and 5186) run TLS 1.2 with the host as server. Set the
 * files before startRynService(): the host's certificate and key (PEM), the
 * Diffie-Hellman parameters (PEM, 2048 bits or more) and, to require and
 * verify a certificate from the terminal, a CA file. Without a CA file the
 * terminal's certificate is asked for but not required.
 *
 * Each function returns 1 when the value is stored, 0 when a length is out
 * of range (paths below 260 bytes, pass phrase below 32 bytes) or a pointer
 * is null. The files themselves are read at the start.
 */
#ifndef RYN_TLS_H
#define RYN_TLS_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief CA that terminals' certificates must be signed by ("" for none).
 * @param path PEM file.
 * @param length bytes of @p path.
 * @return 1 stored, 0 refused.
 */
int setRootCA(const char *path, int length);
/**
 * @brief The host's certificate.
 * @param path PEM file.
 * @param length bytes of @p path.
 * @return 1 stored, 0 refused.
 */
int setClientCertificate(const char *path, int length);
/**
 * @brief The host's private key and its pass phrase.
 * @param path PEM file.
 * @param pathLength bytes of @p path.
 * @param password pass phrase ("" for none).
 * @param passwordLength bytes of @p password.
 * @return 1 stored, 0 refused.
 */
int setClientKey(const char *path, int pathLength, const char *password, int passwordLength);
/**
 * @brief Diffie-Hellman parameters.
 * @param path PEM file (2048 bits or more).
 * @param length bytes of @p path.
 * @return 1 stored, 0 refused.
 */
int setDHFile(const char *path, int length);

#ifdef __cplusplus
}
#endif

#endif
