#include "share/server.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>

#include "base/servers.h"

namespace kst::share {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kIdChars = 22;

char LifetimeLetter(std::string_view lifetime) {
  if (lifetime == "1d") return 'd';
  if (lifetime == "30d") return 'm';
  if (lifetime == "never") return 'n';
  return 'w';
}

// Fills `buf` from the system's secure source. Without one no id can be
// made safely, and a guessable link id would expose the user's page.
void SecureRandom(uint8_t* buf, size_t size) {
  if (RAND_bytes(buf, static_cast<int>(size)) != 1) std::abort();
}

}  // namespace

bool IsLifetime(std::string_view lifetime) {
  for (std::string_view l : kLifetimes) {
    if (lifetime == l) return true;
  }
  return false;
}

std::string LifetimeList() {
  std::string out;
  for (std::string_view l : kLifetimes) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

std::string Server(std::string_view server) {
  if (!server.empty()) {
    std::string s(server);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return ServerAddress("KESTRINE_SHARE_URL", kShareServer);
}

std::string NewID(std::string_view lifetime) {
  std::string id(1, LifetimeLetter(lifetime));
  while (id.size() < 1 + kIdChars) {
    uint8_t block[64];
    SecureRandom(block, sizeof block);
    for (uint8_t b : block) {
      // 248 = 4 * 62: the bytes above would favour the first letters.
      if (b >= 248) continue;
      id += kAlphabet[b % kAlphabet.size()];
      if (id.size() == 1 + kIdChars) break;
    }
  }
  return id;
}

}  // namespace kst::share
