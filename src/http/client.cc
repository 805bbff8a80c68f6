#include "http/client.h"

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "base/limits.h"
#include "http/curl_lib.h"
#include "http/url.h"

namespace kst::http {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct ListFree {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Headers that carry credentials: they go to the request's origin only.
bool IsCredential(std::string_view name) {
  return EqualFoldAscii(name, "Authorization") ||
         EqualFoldAscii(name, "Cookie");
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, name)) return true;
  }
  return false;
}

std::unexpected<Error> FailWith(FailureKind kind, std::string message) {
  return std::unexpected<Error>(
      Error(std::move(message), std::make_shared<Failure>(kind)));
}

// One hop's answer as it is being read.
struct Reading {
  Headers headers;
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  if (size * n > r->max_body - r->body.size()) {
    // Any count but the one given ends the transfer.
    r->too_large = true;
    return 0;
  }
  r->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) came before.
    r->headers.clear();
  } else if (const size_t colon = line.find(':');
             colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    r->headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(value));
  }
  return size * n;
}

FailureKind KindOf(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureKind::kUnresolved;
    default:
      break;
  }
  if (os_errno == ECONNREFUSED) return FailureKind::kRefused;
  if (os_errno == ECONNRESET) return FailureKind::kReset;
  return FailureKind::kOther;
}

bool BreaksLine(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) !=
         std::string_view::npos;
}

// Why the headers cannot be sent as they are, or empty. A line break in a
// value would end the header and start another one of the sender's
// choosing; the text never quotes a value, which may be a secret.
std::string HeaderFault(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (BreaksLine(name) || name.find(':') != std::string::npos) {
      return "a header name holds a line break or a colon";
    }
    if (BreaksLine(value)) {
      return fmt::format("header {} holds a line break", name);
    }
  }
  if (BreaksLine(request.bearer)) {
    return "header Authorization holds a line break";
  }
  return {};
}

struct Hop {
  std::string method;
  std::string url;
  const std::string* body;  // null: none
  bool credentials;         // the hop goes to the request's origin
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

const Failure* FailureOf(const Error& e) { return e.Find<Failure>(); }

bool IsTooLarge(const Error& e) {
  const Failure* f = FailureOf(e);
  return f != nullptr && f->kind == FailureKind::kTooLarge;
}

Result<Response> Send(const Request& request) {
  const auto where = [&](const Hop& hop) {
    return fmt::format("{} {}", hop.method, hop.url);
  };
  Result<Url> first = ParseUrl(request.url);
  if (!first) {
    return FailWith(FailureKind::kOther,
                    fmt::format("{} {}: {}", request.method, request.url,
                                first.error().message()));
  }
  if (const std::string fault = HeaderFault(request); !fault.empty()) {
    return FailWith(
        FailureKind::kOther,
        fmt::format("{} {}: {}", request.method, request.url, fault));
  }
  Result<const CurlApi*> loaded = Curl();
  if (!loaded) {
    return FailWith(FailureKind::kOther,
                    fmt::format("{} {}: {}", request.method, request.url,
                                loaded.error().message()));
  }
  const CurlApi& curl = **loaded;
  const std::string origin = Origin(*first);
  std::unique_ptr<CURL, EasyFree> easy(curl.easy_init(), EasyFree{&curl});
  if (!easy) {
    return FailWith(FailureKind::kOther, "can't start an HTTP client");
  }
  const bool bounded = request.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + request.timeout;

  Hop hop{request.method, request.url, request.body ? &*request.body : nullptr,
          true};
  for (int redirects = 0;; ++redirects) {
    CURL* c = easy.get();
    // The handle keeps its connections across hops, nothing else.
    curl.easy_reset(c);
    char error_text[CURL_ERROR_SIZE] = {};
    Reading reading;
    reading.max_body = request.max_body;
    curl.easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &reading);
    curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl.easy_setopt(c, CURLOPT_HEADERDATA, &reading);
    // An answer that announces a larger body is refused before it is read.
    curl.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.max_body));
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) {
        return FailWith(FailureKind::kTimeout, where(hop) + ": timed out");
      }
      curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (hop.method == "GET" && hop.body == nullptr) {
      curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (hop.body != nullptr || hop.method == "POST") {
        static const std::string kEmpty;
        const std::string& body = hop.body ? *hop.body : kEmpty;
        curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
        curl.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      }
      if (hop.method != "POST") {
        curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      }
    }

    HeaderList list(nullptr, ListFree{&curl});
    const auto add = [&](const std::string& line) {
      curl_slist* next = curl.slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const auto& [name, value] : request.headers) {
      if (!hop.credentials && IsCredential(name)) continue;
      // "Name;" is libcurl's way to send a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!request.bearer.empty() && hop.credentials) {
      add("Authorization: Bearer " + request.bearer);
    }
    // libcurl's own defaults are taken out; the caller says what is sent.
    if (!HasHeader(request.headers, "Accept")) add("Accept:");
    if (!HasHeader(request.headers, "Content-Type")) add("Content-Type:");
    add("Expect:");
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    const CURLcode code = curl.easy_perform(c);
    if (reading.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return FailWith(FailureKind::kTooLarge,
                      fmt::format("{}: the answer is larger than {}",
                                  where(hop), BoundText(request.max_body)));
    }
    if (code != CURLE_OK) {
      long os_errno = 0;
      curl.easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
      const std::string reason =
          error_text[0] != '\0' ? error_text : curl.easy_strerror(code);
      return FailWith(KindOf(code, os_errno),
                      fmt::format("{}: {}", where(hop), reason));
    }
    long status = 0;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status == 301 || status == 302 || status == 303 ||
                          status == 307 || status == 308;
    char* location = nullptr;
    curl.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr || request.max_redirects <= 0) {
      Response response;
      response.status = static_cast<int>(status);
      response.headers = std::move(reading.headers);
      response.body = std::move(reading.body);
      response.url = hop.url;
      return response;
    }
    if (redirects >= request.max_redirects) {
      return FailWith(FailureKind::kOther,
                      fmt::format("{}: stopped after {} redirects", where(hop),
                                  request.max_redirects));
    }
    Result<Url> next = ParseUrl(location);
    if (!next) {
      return FailWith(FailureKind::kOther,
                      fmt::format("{}: redirected to {}", where(hop),
                                  next.error().message()));
    }
    if (status == 303
            ? hop.method != "HEAD"
            : (status == 301 || status == 302) && hop.method == "POST") {
      hop.method = "GET";
      hop.body = nullptr;
    }
    const std::string next_origin = Origin(*next);
    if (hop.body != nullptr && next_origin != origin) {
      // The body is for the server it was written to, as the credentials
      // are; it may be one (a device code, a verifier).
      return FailWith(FailureKind::kOther,
                      fmt::format("{}: redirected to {}, which would get "
                                  "the request's body; not followed",
                                  where(hop), next_origin));
    }
    hop.url = location;
    hop.credentials = next_origin == origin;
  }
}

}  // namespace kst::http
