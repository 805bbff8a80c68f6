/*
 * Computes SHA-256 digests with OpenSSL's one-shot call, raw or as hex spelled from the raw bytes.
 */
#include "base/sha256.h"

#include <openssl/sha.h>

namespace kst {

std::string Sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string Sha256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(SHA256_DIGEST_LENGTH * 2);
  // Unsigned, so the shift stays a valid index: 0xe3 gives 14 and 3, written "e3".
  for (unsigned char b : Sha256(bytes)) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace kst
