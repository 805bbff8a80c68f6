// The one HTTP client of the program (libcurl underneath, loaded by the
// first request: see curl_lib.h). One call is one exchange: a request, any
// redirects the caller allows, and the whole answer read into memory, all
// within the caller's time limit.
//
// Credentials stay with the server they were meant for: the bearer token,
// and any Authorization or Cookie header the caller sets, go only to the
// origin (scheme, host and port) of the request's own address, never to
// another one reached by a redirect.
//
// Calls block the calling thread and are thread-safe; nothing is shared
// between calls but libcurl's process-wide set-up. A hub task calls this
// through the runtime's blocking call, which gives the hub lock up.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kst::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https address
  // Sent as given, in order. No header is added but Content-Length (and
  // Host): no Accept, User-Agent or Content-Type unless set here.
  Headers headers = {};
  // None: no body (a POST then sends an empty one).
  std::optional<std::string> body = std::nullopt;
  // Not empty: "Authorization: Bearer <bearer>", to the request's origin
  // only.
  std::string bearer = {};
  // The bound of the whole exchange: connecting, every redirect and the
  // answer's body together. Zero: no bound.
  std::chrono::milliseconds timeout{30000};
  // How many redirects to follow. Zero: a redirect answer is the response,
  // as any other. Past the count the exchange fails.
  int max_redirects = 0;
  // The most bytes of body read from any one answer of the exchange (a
  // redirect's included). A larger answer ends the exchange with a
  // kTooLarge failure, before more than this is held in memory. Each
  // caller sets what suits its call.
  size_t max_body = size_t{1} << 20;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, as received
  std::string body;
  std::string url;  // the address that gave the final answer

  // The value of the first header named `name` (without regard to case);
  // empty when there is none.
  std::string Header(std::string_view name) const;
};

// Why no answer arrived, for callers that name the network's cause.
enum class FailureKind {
  kRefused,     // the connection was refused
  kReset,       // the peer reset the connection
  kUnresolved,  // the host name could not be resolved
  kTimeout,     // the exchange outlived its bound
  kTooLarge,    // an answer's body was larger than the request's max_body
  kOther,       // anything else: TLS, a bad address, too many redirects...
};

// Carried by every error of Send; find it with FailureOf.
struct Failure : ErrorDetail {
  explicit Failure(FailureKind k) : kind(k) {}
  FailureKind kind;
};

// The failure detail along `e`'s chain; nullptr when `e` is no network
// failure.
const Failure* FailureOf(const Error& e);
// Whether `e` is an answer larger than the request's max_body; its message
// then says so, for callers that otherwise name only a network cause.
bool IsTooLarge(const Error& e);

// Sends `request` and reads the answer whole. Any status is a response; an
// error means no (final) answer arrived, and carries a Failure. The error
// text is "<METHOD> <url>: <reason>". A header (or the bearer) holding a
// line break is not sent at all: the request fails naming the header,
// never quoting its value.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed up to
// `max_redirects`, to http and https addresses only: 303, and 301 or 302
// after a POST, continue as a GET without a body; 307 and 308 repeat the
// method and the body, but only to the request's own origin: a body (a
// sign-in code, a key) is never sent on to another one, and such a
// redirect fails the exchange instead.
Result<Response> Send(const Request& request);

}  // namespace kst::http
