/*
 * Brings the error types of several modules down to one code and data pair for replies. CodedError
 * attaches such a pair, CodeOf reads it back, and ErrorReply filters code and data separately, so
 * either can go out without the other.
 */
#include "hub/coded.h"

#include <memory>
#include <utility>

#include "account/error.h"
#include "hubclient/client.h"
#include "narrate/error.h"
#include "share/error.h"

namespace kst::hub {
namespace {

// A null object reference becomes undefined, the value CodeAndData uses for no data.
js::Value OrUndefined(const js::Object& o) {
  return o ? js::Value(o) : js::Value();
}

}  // namespace

Error CodedError(std::string msg, std::string code, js::Value data) {
  auto detail = std::make_shared<Coded>();
  // Copied, not moved, because the returned Error still needs the text.
  detail->msg = msg;
  detail->code = std::move(code);
  detail->data = std::move(data);
  return Error(std::move(msg), std::move(detail));
}

CodeAndData CodeOf(const Error& e) {
  if (const auto* d = e.Find<Coded>()) return {d->code, d->data};
  if (const auto* d = e.Find<narrate::Error>()) {
    return {d->code, OrUndefined(d->data)};
  }
  if (const auto* d = e.Find<share::Error>()) return {d->code, d->data};
  if (const auto* d = e.Find<account::Error>()) {
    return {d->code, OrUndefined(d->data)};
  }
  if (const auto* d = e.Find<hubclient::Error>()) return {d->code, d->data};
  return {};
}

bool IsReplyCode(const std::string& code) {
  if (code.empty()) return false;
  // "HTTP_500" fails at its first character; digits and the bytes of non-ASCII letters fail too.
  for (char ch : code) {
    if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
  }
  return true;
}

js::Object ErrorReply(const js::Value& id, const Error& e) {
  js::Object reply = js::NewObject("replyTo", id, "error", e.message());
  CodeAndData cd = CodeOf(e);
  if (IsReplyCode(cd.code)) reply.Set("code", cd.code);
  if (js::Truthy(cd.data)) reply.Set("data", std::move(cd.data));
  return reply;
}

}  // namespace kst::hub
