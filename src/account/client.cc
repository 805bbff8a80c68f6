#include "account/client.h"

#include <fmt/format.h>

#include "base/coded.h"
#include "base/servers.h"
#include "http/client.h"
#include "http/url.h"
#include "js/json.h"

namespace kst::account {

std::string AccountsURL() {
  return ServerAddress("KESTRINE_ACCOUNTS_URL", kAccountsServer);
}

std::string Cause(const Error& e) {
  const http::Failure* f = http::FailureOf(e);
  if (f == nullptr) return {};
  switch (f->kind) {
    case http::FailureKind::kRefused:
      return "ECONNREFUSED";
    case http::FailureKind::kReset:
      return "ECONNRESET";
    case http::FailureKind::kUnresolved:
      return "ENOTFOUND";
    default:
      return {};
  }
}

std::string NetCode(const Error& e) {
  const http::Failure* f = http::FailureOf(e);
  if (f != nullptr && f->kind == http::FailureKind::kTimeout) {
    return "TimeoutError";
  }
  std::string cause = Cause(e);
  return cause.empty() ? "TypeError" : cause;
}

Result<js::Value> Call(std::string_view method, const std::string& url,
                       const std::string& key, const js::Value& body,
                       std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "kestrine-cli"}};
  if (!body.IsUndefined()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = js::Stringify(body);
  }
  request.bearer = key;
  request.timeout = timeout;
  request.max_redirects = 10;
  // Every answer is a short JSON object: codes, a key, a link.
  request.max_body = 256 * 1024;
  const Result<http::Url> parsed = http::ParseUrl(url);

  Result<http::Response> response = http::Send(request);
  if (!response) {
    if (http::IsTooLarge(response.error())) {
      return Fail(CodedError(std::move(response).error().message(), "NETWORK"));
    }
    const std::string where =
        parsed ? fmt::format("{}://{}", parsed->scheme, parsed->host) : url;
    return Fail(CodedError(
        fmt::format("can't reach {} ({})", where, NetCode(response.error())),
        "NETWORK"));
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) {
    return js::Parse(response->body).value_or(js::Value());
  }
  const js::Value answer = js::Parse(response->body).value_or(js::Value());
  const js::Value& error = js::Get(answer, "error");
  const js::Value& message = js::Get(error, "message");
  const js::Value& code = js::Get(error, "code");
  std::string text =
      message.IsString() && !message.AsString().empty()
          ? message.AsString()
          : fmt::format("{}: HTTP {}", parsed ? parsed->path : url, status);
  std::string coded = code.IsString() && !code.AsString().empty()
                          ? code.AsString()
                          : fmt::format("HTTP_{}", status);
  return Fail(CodedError(std::move(text), std::move(coded),
                         error.IsObject() ? error : js::Value(), status));
}

}  // namespace kst::account
