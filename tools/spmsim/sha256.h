// SHA-256 over a stream fed in pieces (OpenSSL's digest), for reports that
// must prove a transfer intact beyond what a CRC-32 can: the simulator's
// sink reports it, and tests compute the same over what they sent.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace spmsim {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const uint8_t* data, size_t len) {
    if (ctx_ != nullptr && len > 0) EVP_DigestUpdate(ctx_, data, len);
  }
  // Lower-case hex of the digest so far; "unavailable" when OpenSSL failed.
  std::string hex() const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    bool ok = copy != nullptr && ctx_ != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 &&
              EVP_DigestFinal_ex(copy, digest, &len) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) return "unavailable";
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }

  static std::string of(const uint8_t* data, size_t len) {
    Sha256 s;
    s.update(data, len);
    return s.hex();
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace spmsim
