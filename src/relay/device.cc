/*
 * Loads or makes the machine's X25519 identity, agrees on two one-way keys with a peer, and seals
 * and opens messages under them. LoadDevice yields a Device; its StreamKeys feeds the private key,
 * the peer's key text and the channel id through HKDF; Seal and Unseal then each take one of the
 * resulting keys and a counter. The counter is not kept here: the caller must not seal two
 * messages with the same key and counter, and both ends must use the same counter for a message.
 * Shared state lives in device.json and in OpenSSL's per-thread error queue, which CryptoError and
 * Unseal empty.
 */
#include "relay/device.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/sha256.h"
#include "js/value.h"
#include "relay/json_file.h"

namespace kst::relay {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;

// The reason OpenSSL gives for its last failure, or `fallback`.
Error CryptoError(std::string_view fallback) {
  // ERR_get_error takes the oldest entry of this thread's queue. Clearing the rest keeps them from
  // being reported as the cause of a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(fmt::format("{}: {}", fallback, text));
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherPtr =
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The 32 bytes that unpadded base64url `text` holds, as a raw X25519 key
// (private when `is_private`).
Result<PkeyPtr> RawKey(std::string_view text, bool is_private) {
  std::optional<std::string> bytes = DecodeBase64Url(text);
  if (!bytes) return Fail("illegal base64 data in key");
  // The length is settled before OpenSSL sees the pointer. A 32-byte key is 43 characters of text;
  // "AAAA" decodes to 3 bytes and is refused here.
  if (bytes->size() != kKeySize) {
    return Failf("bad key length {}", bytes->size());
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  EVP_PKEY* key =
      is_private
          ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, p, kKeySize)
          : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, p, kKeySize);
  if (key == nullptr) return Fail(CryptoError("bad X25519 key"));
  return PkeyPtr(key, EVP_PKEY_free);
}

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes reports failure as 0 or -1, so only 1 counts as success. Otherwise the zero-filled
  // buffer would pass for random bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    return Fail(CryptoError("no secure random bytes"));
  }
  return bytes;
}

// Derives one 32-byte key with HKDF-SHA256. The result depends on secret, salt and info together,
// so both ends must pass the same bytes for all three.
Result<Key> Hkdf(std::string_view secret, std::string_view salt,
                 const std::string& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail(CryptoError("no HKDF"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be dropped before the
  // null check and no return path leaks it.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(CryptoError("no HKDF"));
  char digest[] = "SHA256";
  // The entries point at the strings rather than copying them, so the strings must outlive the
  // derive call. The casts only satisfy the C signature, as the inputs are just read. A length of
  // 0 for the digest name means up to its terminating zero.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out;
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Fail(CryptoError("HKDF failed"));
  return out;
}

// Bytes 0 to 3 stay zero and `n` fills bytes 4 to 11, highest byte first. For n = 258 (0x0102)
// byte 10 is 1 and byte 11 is 2. Distinct counters therefore give distinct nonces, which GCM
// requires under one key.
std::array<unsigned char, kNonceSize> Nonce(uint64_t n) {
  std::array<unsigned char, kNonceSize> nonce{};
  for (int i = 0; i < 8; ++i)
    nonce[4 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  return nonce;
}

// A fresh AES-256-GCM context set up for `key` and counter `n`, sealing or
// opening.
Result<CipherPtr> Gcm(const Key& key, uint64_t n, bool seal) {
  CipherPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(CryptoError("no cipher"));
  // Twelve bytes is the default nonce length for GCM in OpenSSL, so the length need not be set on
  // the context.
  const auto nonce = Nonce(n);
  const int ok = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(),
                                           nullptr, key.data(), nonce.data())
                      : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(),
                                           nullptr, key.data(), nonce.data());
  if (ok != 1) return Fail(CryptoError("cipher setup failed"));
  return ctx;
}

// Reads device.json: the device, none when the file holds no usable
// identity (a new one is to be made), or the error of a broken key.
Result<std::optional<Device>> ReadDevice(const std::string& path) {
  const js::Value file = ReadJSON(path);
  const js::Value& jwk = js::Get(file, "jwk");
  const js::Value& id = js::Get(file, "id");
  const js::Value& d = js::Get(jwk, "d");
  // Text that is not JSON was read as undefined, so it ends here as well and counts as no
  // identity. Only a non-empty `d` gets as far as being judged a broken key.
  if (!id.IsString() || id.AsString().empty() || !d.IsString() ||
      d.AsString().empty()) {
    return std::optional<Device>();
  }
  Result<PkeyPtr> key = RawKey(d.AsString(), true);
  if (!key) return std::unexpected(std::move(key.error()));
  const js::Value& x = js::Get(jwk, "x");
  // `x` is taken as stored, without comparing it to `d`; when it is missing or not a string, the
  // public key text is empty and loading still succeeds.
  Device dev{id.AsString(), x.IsString() ? x.AsString() : "",
             std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free)};
  return std::optional<Device>(std::move(dev));
}

// Makes a new identity and writes it to `path`.
Result<Device> MakeDevice(const std::string& path) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  if (!key) return Fail(CryptoError("cannot make a key pair"));
  std::string d(kKeySize, '\0'), x(kKeySize, '\0');
  size_t d_len = d.size(), x_len = x.size();
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(d.data()), &d_len) != 1 ||
      EVP_PKEY_get_raw_public_key(
          key.get(), reinterpret_cast<unsigned char*>(x.data()), &x_len) != 1) {
    return Fail(CryptoError("cannot read the key pair"));
  }
  Result<std::string> raw_id = RandomBytes(12);
  if (!raw_id) return std::unexpected(std::move(raw_id.error()));
  // Twelve bytes encode to 16 characters with no padding due, so an id is 20 characters with its
  // prefix. The 32-byte public key becomes 43 characters.
  Device dev{"dev_" + EncodeBase64Url(*raw_id), EncodeBase64Url(x),
             std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
  const js::Object record =
      js::NewObject("id", dev.id, "jwk",
                    js::NewObject("crv", "X25519", "d", EncodeBase64Url(d), "x",
                                  dev.pub, "kty", "OKP"));
  // The record already holds the encoded private key, so the raw bytes are no longer needed.
  OPENSSL_cleanse(d.data(), d.size());
  // The device is handed out only once it is on disk. An identity used but not stored would be a
  // different one at the next load.
  if (Status written = WriteJSON(path, js::Value(record)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return dev;
}

// Holds an exclusive lock on a folder for its lifetime (none when the
// folder cannot be opened or locked: making the identity then goes on
// unguarded rather than not at all).
class DirLock {
 public:
  // A flock belongs to the open file description, and each DirLock opens its own, so threads of
  // one process exclude each other just as processes do. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor and with it the lock.
  explicit DirLock(const std::string& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    // A signal can interrupt the wait, which is then taken up again; any other error ends the loop
    // with no lock held.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  // A copy would close the same descriptor a second time, by when the number might belong to
  // another file.
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string DevicePath(const std::string& home) {
  return home + "/device.json";
}

Result<Device> LoadDevice(const std::string& home) {
  const std::string path = DevicePath(home);
  // An identity that exists is returned without locking. This works because the file is replaced
  // whole, so a read never meets a half-written one.
  Result<std::optional<Device>> found = ReadDevice(path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  // Two processes that find no identity at once must not each make their
  // own: the second would overwrite the first, which then uses a key no
  // peer will ever see again. Look again under the lock.
  MakeDirs(home);
  // The folder itself is what gets locked, so it has to exist by now. The lock lasts until
  // MakeDevice has written the file, since the return value is built before `lock` is destroyed.
  DirLock lock(home);
  found = ReadDevice(path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  return MakeDevice(path);
}

std::string Fingerprint(std::string_view pub) {
  const std::string digest = Sha256(pub);
  // Four digest bytes give eight digits: "abc" hashes to BA 78 16 BF and so on, which becomes
  // "BA78-16BF". The casts keep bytes of 0x80 and above from being taken as negative where char is
  // signed.
  const std::string hex = fmt::format("{:02X}{:02X}{:02X}{:02X}",
                                      static_cast<unsigned char>(digest[0]),
                                      static_cast<unsigned char>(digest[1]),
                                      static_cast<unsigned char>(digest[2]),
                                      static_cast<unsigned char>(digest[3]));
  return hex.substr(0, 4) + "-" + hex.substr(4);
}

Result<Keys> Device::StreamKeys(std::string_view peer_id,
                                std::string_view peer_pub,
                                std::string_view sid) const {
  Result<PkeyPtr> peer = RawKey(peer_pub, false);
  if (!peer) return std::unexpected(std::move(peer.error()));
  CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  std::string secret(kKeySize, '\0');
  size_t len = secret.size();
  // OpenSSL refuses an all-zero shared secret (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1 ||
      EVP_PKEY_derive(ctx.get(),
                      reinterpret_cast<unsigned char*>(secret.data()),
                      &len) != 1 ||
      len != kKeySize) {
    return Fail(CryptoError("key agreement failed"));
  }
  const std::string label(kKeyLabel);
  // The info text names the direction as sender>receiver. Between A and B, A's tx and B's rx both
  // use "A>B", while A's rx and B's tx use "B>A", so the keys match crosswise and differ by
  // direction. With `sid` as the salt, each channel gets its own pair.
  Result<Key> tx =
      Hkdf(secret, sid, fmt::format("{} {}>{}", label, id, peer_id));
  Result<Key> rx =
      Hkdf(secret, sid, fmt::format("{} {}>{}", label, peer_id, id));
  // Wiped before the two results are checked, so a failed derivation clears the secret too.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (!rx) return std::unexpected(std::move(rx.error()));
  return Keys{*tx, *rx};
}

Result<std::string> Seal(const Key& key, uint64_t n, std::string_view sid,
                         std::string_view plaintext) {
  Result<CipherPtr> ctx = Gcm(key, n, true);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  EVP_CIPHER_CTX* c = ctx->get();
  // GCM ciphertext is as long as the plaintext, and the tag follows it: "hello" gives 5 + 16 = 21
  // bytes, or 28 characters of text.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // A null output buffer marks the input as additional data: `sid` is authenticated but not sent.
  // It must go in before the plaintext.
  if (EVP_EncryptUpdate(c, nullptr, &len,
                        reinterpret_cast<const unsigned char*>(sid.data()),
                        static_cast<int>(sid.size())) != 1 ||
      EVP_EncryptUpdate(
          c, o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
          static_cast<int>(plaintext.size())) != 1) {
    return Fail(CryptoError("sealing failed"));
  }
  int tail = 0;
  // The tag exists only after the final step, so it is fetched last. That step writes no more
  // ciphertext in GCM, which is why the tag can sit right at plaintext.size().
  if (EVP_EncryptFinal_ex(c, o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + plaintext.size()) != 1) {
    return Fail(CryptoError("sealing failed"));
  }
  return EncodeBase64Url(out);
}

Result<std::string> Unseal(const Key& key, uint64_t n, std::string_view sid,
                           std::string_view sealed) {
  while (!sealed.empty() && sealed.back() == '=') sealed.remove_suffix(1);
  std::optional<std::string> bytes = DecodeBase64Url(sealed);
  if (!bytes) return Fail("illegal base64 data in sealed message");
  Result<CipherPtr> ctx = Gcm(key, n, false);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // This check keeps the subtraction below from wrapping around. Exactly 16 bytes is allowed and
  // stands for an empty message.
  if (bytes->size() < kTagSize) return Fail(std::string(kUnauthentic));
  EVP_CIPHER_CTX* c = ctx->get();
  const size_t body = bytes->size() - kTagSize;
  auto* in = reinterpret_cast<unsigned char*>(bytes->data());
  std::string out(body, '\0');
  int len = 0, tail = 0;
  // The order matters: additional data, ciphertext, expected tag, then the final step that
  // compares tags. DecryptUpdate fills `out` before anything has been verified, so `out` may be
  // returned only when the whole chain succeeded.
  const bool ok =
      EVP_DecryptUpdate(c, nullptr, &len,
                        reinterpret_cast<const unsigned char*>(sid.data()),
                        static_cast<int>(sid.size())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        in, static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, in + body) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len,
                          &tail) == 1;
  // A refused message gets a fixed text, so whatever OpenSSL queued is dropped here instead of
  // turning up in a later CryptoError.
  ERR_clear_error();
  if (!ok) return Fail(std::string(kUnauthentic));
  return out;
}

Result<std::string> NewChannelId() {
  Result<std::string> bytes = RandomBytes(16);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The 16 bytes become 22 characters.
  return EncodeBase64Url(*bytes);
}

}  // namespace kst::relay
