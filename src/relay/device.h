// This machine's long-lived relay identity (device.json), the short code
// people compare to recognise a machine, and the sealing of the messages
// two devices exchange over a channel.
//
// Every function here is thread-safe; LoadDevice blocks on the file
// system.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/limits.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kst::relay {

// The fixed text that names the relay protocol in every channel key; both
// ends must use the same.
inline constexpr std::string_view kKeyLabel = "kestrine-relay v1";

// The length of a sealed message's authentication tag.
inline constexpr size_t kTagSize = 16;

// What opening a message that is too short or was tampered with says.
inline constexpr std::string_view kUnauthentic =
    "Unsupported state or unable to authenticate data";

using Key = std::array<uint8_t, 32>;

// The two keys of one channel: TX seals what this side sends, RX opens
// what the peer sends.
struct Keys {
  Key tx{};
  Key rx{};
};

// A device as the relay server describes it.
struct DeviceInfo {
  std::string id;
  std::string host;  // as that machine reported it, made one short line
  std::string pub;   // its public key text
  bool browser = false;
};

// This machine's identity. Copies share the key.
struct Device {
  std::string id;
  // The public key exactly as device.json holds it: the text, not the
  // decoded bytes, goes on the wire and into Fingerprint.
  std::string pub;
  std::shared_ptr<EVP_PKEY> key;

  // The keys of the channel `sid` with the device `peer_id` whose public
  // key text is `peer_pub`. Fails when that text is not a 32-byte
  // unpadded base64url key, or the agreement fails (an all-zero secret).
  Result<Keys> StreamKeys(std::string_view peer_id, std::string_view peer_pub,
                          std::string_view sid) const;
};

// <home>/device.json
std::string DevicePath(const std::string& home);

// The identity kept in <home>/device.json, made when there is none. A
// file that is missing, not JSON, or without `id` or `jwk.d` is replaced
// by a new identity; one whose `d` does not decode to 32 bytes is an error
// and is left alone. A new identity is made under a lock on `home`, so two
// processes making it at once end with the same one, and it is written
// whole (a temporary file renamed over the target).
Result<Device> LoadDevice(const std::string& home);

// The short code of a public key text: the first eight hexadecimal digits
// of its SHA-256, upper case, as "XXXX-XXXX".
std::string Fingerprint(std::string_view pub);

// `plaintext` sealed with AES-256-GCM under `key`, the nonce four zero
// bytes and `n` big-endian, `sid` as additional data; the ciphertext and
// its tag in unpadded base64url.
Result<std::string> Seal(const Key& key, uint64_t n, std::string_view sid,
                         std::string_view plaintext);

// Opens what Seal made (trailing "=" accepted). Fails with the decoding
// error, or kUnauthentic when the text is too short or does not
// authenticate.
Result<std::string> Unseal(const Key& key, uint64_t n, std::string_view sid,
                           std::string_view sealed);

// 16 bytes from the secure random source in unpadded base64url: a new
// channel id.
Result<std::string> NewChannelId();

}  // namespace kst::relay
