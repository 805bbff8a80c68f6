#include "integrations/lib/http.h"

#include "js/json.h"

namespace kst::integrations::lib {

std::optional<http::Response> GetText(std::string_view url,
                                      std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = std::string(url);
  // Zero would mean no bound at all.
  request.timeout = std::max(timeout, std::chrono::milliseconds(1));
  request.max_redirects = 10;
  // A status or a list of debug targets.
  request.max_body = size_t{4} << 20;
  Result<http::Response> r = http::Send(request);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<js::Value> GetJSONValue(std::string_view url,
                                      std::chrono::milliseconds timeout) {
  std::optional<http::Response> r = GetText(url, timeout);
  if (!r || r->status != 200) return std::nullopt;
  Result<js::Value> v = js::Parse(r->body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace kst::integrations::lib
