/*
 * Turns a failed answer of the share server into an Error with a text for people and a ServerError
 * detail for code.
 */
#include "share/error.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace kst::share {

Error NewError(int status, const js::Value& body) {
  const js::Value message =
      js::Or(js::Get(body, "error", "message"), js::Get(body, "message"));
  std::string text = js::Truthy(message) ? js::Str(message) : "";
  if (text.empty()) text = fmt::format("HTTP {}", status);

  auto detail = std::make_shared<ServerError>();
  detail->status = status;
  detail->body = body;
  const js::Value& error = js::Get(body, "error");
  if (error.IsObject()) {
    const js::Value& code = js::Get(error, "code");
    detail->code = js::Truthy(code) ? js::Str(code) : "";
    detail->data = std::make_shared<const js::Value>(error);
  } else if (error.IsString()) {
    // A body of {"error":"gone"} with status 410 gives the code "gone" and the text "share server:
    // HTTP 410".
    detail->code = error.AsString();
  }
  return Error("share server: " + text, std::move(detail));
}

}  // namespace kst::share
