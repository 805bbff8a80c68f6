/*
 * Reads, judges and stores the account key. ReadKey decodes the claims and reaches one verdict, on
 * which AccountKeyOf and Adopt build. The storing half works on a single file that other processes
 * may change at any moment, so a key read earlier may no longer be the stored one; DropKeyIf is
 * the deletion that allows for this.
 */
#include "account/key.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "account/client.h"
#include "base/base64.h"
#include "base/file.h"
#include "js/json.h"
#include "js/strings.h"
#include "paths/paths.h"

namespace kst::account {
namespace {

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The claims object of a token; null when `text` is not one.
js::Object Claims(std::string_view text) {
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return nullptr;
  const size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos ||
      text.find('.', second + 1) != std::string_view::npos) {
    return nullptr;
  }
  // No part may be empty. In "a.b.c" the dots are at 1 and 3 and the payload is one character from
  // offset 2; "a..c" fails the second test and "a.b." the third.
  if (first == 0 || second == first + 1 || second + 1 == text.size()) {
    return nullptr;
  }
  std::optional<std::string> payload =
      DecodeBase64Url(text.substr(first + 1, second - first - 1));
  if (!payload) return nullptr;
  Result<js::Value> claims = js::Parse(*payload);
  return claims ? js::Obj(*claims) : nullptr;
}

bool FiniteNumber(const js::Value& v) {
  return v.IsNumber() && std::isfinite(v.AsNumber());
}

}  // namespace

double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch())
          .count());
}

KeyInfo ReadKey(std::string_view text, double at_ms) {
  KeyInfo info;
  const js::Object claims = Claims(text);
  if (!claims) {
    info.reason = "not an account key";
    return info;
  }
  const js::Value& sub = claims.Get("sub");
  const js::Value& iss = claims.Get("iss");
  const js::Value& iat = claims.Get("iat");
  const js::Value& exp = claims.Get("exp");
  if (sub.IsString()) info.sub = sub.AsString();
  if (iss.IsString()) info.iss = iss.AsString();
  if (claims.Get("email").IsString()) {
    info.email = claims.Get("email").AsString();
  }
  if (FiniteNumber(iat)) info.iat = iat.AsNumber();
  if (FiniteNumber(exp)) info.exp = exp.AsNumber();

  // A missing exp means no expiry, but one that is present and not a finite number refuses the key
  // instead of passing for "never".
  if (info.sub.empty() || !FiniteNumber(iat) ||
      !(exp.IsUndefined() || FiniteNumber(exp))) {
    info.reason = "the key's claims are incomplete";
  } else if (info.iss.empty()) {
    info.reason = "the key names no issuer";
  } else if (TrimSlashes(info.iss) != AccountsURL()) {
    info.reason =
        fmt::format("issued by {}, not by {}", info.iss, AccountsURL());
  } else if (info.exp && *info.exp * 1000 <= at_ms) {
    // The claim is in seconds and at_ms in milliseconds: exp 2000 counts as expired from 2000000
    // on, that instant included.
    info.expired = true;
    info.reason = "the key has expired";
  } else {
    info.ok = true;
  }
  return info;
}

std::string LoadKey() {
  Result<std::string> text = ReadFile(paths::KeyFile());
  return text ? js::Trim(*text) : std::string();
}

Status SaveKey(std::string_view text) {
  if (Status home = paths::MakeHome(); !home) return home;
  return WriteFileAtomic(paths::KeyFile(), js::Trim(text) + "\n", 0600);
}

Status DropKey() {
  if (unlink(paths::KeyFile().c_str()) != 0 && errno != ENOENT) {
    return Failf("delete {}: {}", paths::KeyFile(), std::strerror(errno));
  }
  return {};
}

bool DropKeyIf(std::string_view text) {
  const std::string path = paths::KeyFile();
  // The file is moved out of the way before it is looked at, so that a key
  // another process stores meanwhile lands beside it and is never lost.
  static std::atomic<unsigned> counter = 0;
  // The process id keeps processes apart and the counter keeps calls within one process apart, so
  // no two running calls share a name.
  const std::string aside =
      fmt::format("{}.{}.{}.drop", path, getpid(), counter.fetch_add(1));
  if (rename(path.c_str(), aside.c_str()) != 0) return false;
  Result<std::string> held = ReadFile(aside);
  // Both sides are trimmed because SaveKey ends the file with a line feed.
  const bool same = held && js::Trim(*held) == js::Trim(text);
  // link fails when the target exists, where rename would overwrite the newer key.
  if (!same) {
    // Not ours to delete: back it goes, unless a newer one is there now.
    (void)link(aside.c_str(), path.c_str());
  }
  // After a link back this removes only the second name; for a matching key it is the deletion
  // itself.
  unlink(aside.c_str());
  return same;
}

std::optional<Key> AccountKeyOf(std::string_view text, double at_ms) {
  if (text.empty()) return std::nullopt;
  KeyInfo info = ReadKey(text, at_ms);
  if (!(info.ok || info.expired) || info.iss.empty()) return std::nullopt;
  return Key{std::string(text), std::move(info)};
}

std::optional<Key> AccountKey(double at_ms) {
  return AccountKeyOf(LoadKey(), at_ms);
}

Result<KeyInfo> Adopt(std::string_view text, std::string_view expected_sub) {
  KeyInfo info = ReadKey(text, NowMs());
  if (!info.ok) {
    return Failf("the server sent a key this version of kst can't use ({})",
                 info.reason);
  }
  // An empty expected_sub accepts a key for any account.
  if (!expected_sub.empty() && expected_sub != info.sub) {
    return Fail("the server sent a key for a different account");
  }
  if (Status saved = SaveKey(text); !saved) {
    return Fail(Error::Wrap("can't store the account key", saved.error()));
  }
  return info;
}

}  // namespace kst::account
