/*
 * Recognises link ids and works out where a link can be deleted, then sends that request.
 * DeleteLink gets its address from DeleteURL alone and stops when that is empty, before a request
 * holding the token is built. LinkID and DeleteURL both parse addresses and match path prefixes
 * with After, but LinkID demands the exact id form while DeleteURL accepts any run of word
 * characters and hyphens.
 */
#include "share/link.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "http/client.h"
#include "http/url.h"
#include "js/strings.h"
#include "js/value.h"

namespace kst::share {
namespace {

constexpr size_t kIdLength = 23;
constexpr std::string_view kApiPath = "/v1/snapshots/";

// Plain ASCII ranges, so the answer depends on no locale and bytes above 127 are refused.
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

// ^[dwmn][0-9A-Za-z]{22}$
bool IsLinkID(std::string_view s) {
  // Checked first, so that s[0] and substr(1) below are valid for an empty text too.
  if (s.size() != kIdLength) return false;
  if (s[0] != 'd' && s[0] != 'w' && s[0] != 'm' && s[0] != 'n') return false;
  for (char c : s.substr(1)) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

// ^[\w-]+$
bool IsWordRun(std::string_view s) {
  // The loop alone would accept an empty run, and a bare "/s/" would then yield the address of the
  // whole collection.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The text after `prefix` when `path` begins with it.
bool After(std::string_view path, std::string_view prefix,
           std::string_view* rest) {
  // `rest` is left untouched on failure, so callers can try several prefixes with one variable.
  if (!path.starts_with(prefix)) return false;
  *rest = path.substr(prefix.size());
  return true;
}

}  // namespace

std::string LinkID(std::string_view text) {
  const std::string trimmed = js::Trim(text);
  if (IsLinkID(trimmed)) return trimmed;
  Result<http::Url> url = http::ParseUrl(trimmed);
  if (!url) return {};
  std::string_view rest;
  if (!After(url->path, "/s/", &rest) && !After(url->path, "/e/", &rest) &&
      !After(url->path, kApiPath, &rest)) {
    return {};
  }
  // Without a further slash, find gives npos and substr takes everything; "<id>/md" is cut to the
  // id.
  const std::string_view segment = rest.substr(0, rest.find('/'));
  return IsLinkID(segment) ? std::string(segment) : std::string();
}

std::string DeleteURL(std::string_view link, std::string_view api) {
  Result<http::Url> view = http::ParseUrl(link);
  if (!view) return {};
  const std::string origin = http::Origin(*view);
  std::string_view rest;
  if (Result<http::Url> given = http::ParseUrl(api);
      given && http::Origin(*given) == origin &&
      After(given->path, kApiPath, &rest) && IsWordRun(rest)) {
    // Built from origin and path only. A path with another segment, such as w1/x, fails IsWordRun
    // and falls to the view link below.
    return origin + given->path;
  }
  if (After(view->path, "/s/", &rest) && IsWordRun(rest)) {
    return origin + std::string(kApiPath) + std::string(rest);
  }
  return {};
}

Status DeleteLink(std::string_view link, std::string_view api,
                  std::string_view token, std::chrono::milliseconds timeout) {
  const std::string where = DeleteURL(link, api);
  if (where.empty()) return Fail("can't tell where this link lives");
  http::Request request;
  request.method = "DELETE";
  request.url = where;
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.timeout = timeout;
  // Only the status is read.
  request.max_body = 64 * 1024;
  Result<http::Response> response = http::Send(request);
  // An answer of any status counts as a response here; this is for requests that got none.
  if (!response) return Fail("can't reach the share server");
  const int status = response->status;
  if ((status >= 200 && status < 300) || status == 404 || status == 410) {
    return {};
  }
  if (status == 401 || status == 403) return Fail("not allowed");
  if (status >= 500) return Fail("share server error");
  return Failf("HTTP {}", status);
}

}  // namespace kst::share
