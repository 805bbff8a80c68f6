#include "share/fetch.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "account/client.h"
#include "http/client.h"
#include "http/url.h"
#include "js/json.h"
#include "js/strings.h"
#include "share/error.h"
#include "share/link.h"
#include "share/server.h"

namespace kst::share {
namespace {

constexpr size_t kFetchMaxBody = size_t{64} << 20;

// Whether `text` reads as an address at all: a scheme, then a host after
// "//" or an opaque part ("mailto:x"). The scheme comes out in lower case.
bool LooksLikeAddress(std::string_view text, std::string* scheme) {
  auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  const size_t colon = text.find(':');
  if (colon == text.npos || colon == 0 || !alpha(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  scheme->clear();
  for (char c : text.substr(0, colon))
    scheme->push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return !rest.empty() && !rest.starts_with('/');
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != authority.npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty();
}

// The first word after "- error: " in `body`, as a markdown error names
// its code; empty when there is none.
std::string MarkdownErrorCode(std::string_view body) {
  constexpr std::string_view kMark = "- error: ";
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  for (size_t at = body.find(kMark); at != body.npos;
       at = body.find(kMark, at + 1)) {
    size_t end = at + kMark.size();
    while (end < body.size() && !space(body[end])) ++end;
    if (end > at + kMark.size()) {
      return std::string(
          body.substr(at + kMark.size(), end - at - kMark.size()));
    }
  }
  return "";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The error body of an answer that is no JSON: its text as the message,
// with the code that a markdown answer names in its "- error: <code>"
// line.
js::Value TextErrorBody(const std::string& body) {
  const std::string message = js::Trim(body);
  const std::string code = MarkdownErrorCode(body);
  js::Object error = js::NewObject();
  if (!code.empty()) error.Set("code", code);
  error.Set("message", message);
  return js::NewObject("error", std::move(error));
}

}  // namespace

Result<js::Value> Fetch(std::string_view link, std::string_view server,
                        FetchFormat format, std::chrono::milliseconds limit) {
  const std::string id = LinkID(link);
  const std::string trimmed = js::Trim(link);
  // A bare id is the one text whose link id is itself.
  const std::string address = !id.empty() && id == trimmed
                                  ? Server(server) + "/s/" + trimmed
                                  : std::string(link);
  std::string scheme;
  if (!LooksLikeAddress(address, &scheme)) return Failf("not a link: {}", link);
  Result<http::Url> url = http::ParseUrl(address);
  if ((scheme != "http" && scheme != "https") || id.empty() || !url) {
    return Failf("not an kestrine share link (…/s/<id>): {}", link);
  }
  const std::string origin = http::Origin(*url);

  http::Request request;
  request.url = origin + "/v1/snapshots/" + id;
  if (format == FetchFormat::kMarkdown) request.url += "?format=md";
  if (format == FetchFormat::kHtml) request.url += "?include=html";
  request.headers = {
      {"Accept",
       format == FetchFormat::kMarkdown ? "text/markdown" : "application/json"},
      {"User-Agent", "kestrine-cli"}};
  request.timeout = limit;
  request.max_redirects = 0;
  // A snapshot with its document, text and screenshot; assets stay on the
  // server.
  request.max_body = kFetchMaxBody;
  Result<http::Response> response = http::Send(request);
  if (!response) {
    if (http::IsTooLarge(response.error())) {
      return Fail(std::move(response).error().message());
    }
    return Failf("can't reach {} ({})", origin,
                 account::NetCode(response.error()));
  }
  if (IsRedirect(response->status)) {
    return Failf("can't reach {} (TypeError)", origin);
  }
  Result<js::Value> parsed = js::Parse(response->body);
  if (response->status >= 200 && response->status < 300) {
    switch (format) {
      case FetchFormat::kMarkdown:
        return js::Value(std::move(response->body));
      case FetchFormat::kJson:
        return parsed ? *parsed : js::Value(js::null);
      case FetchFormat::kHtml: {
        const js::Value html = parsed ? js::Get(*parsed, "html") : js::Value();
        return js::Value(js::Truthy(html) ? js::Str(html) : std::string());
      }
    }
  }
  js::Value body;
  if (parsed) {
    body = *parsed;
  } else if (!response->body.empty()) {
    body = TextErrorBody(response->body);
  }
  return Fail(NewError(response->status, body));
}

}  // namespace kst::share
