/*
 * Turns an Error into a reply object, testing its code and its data separately.
 */
#include "hub/error_reply.h"

#include "base/coded.h"

namespace kst::hub {

bool IsReplyCode(const std::string& code) {
  if (code.empty()) return false;
  for (char ch : code) {
    // Stops at the first byte outside the set: "HTTP_500" fails at 'H'.
    if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
  }
  return true;
}

js::Object ErrorReply(const js::Value& id, const Error& e) {
  js::Object reply = js::NewObject("replyTo", id, "error", e.message());
  if (const Coded* coded = CodeOf(e)) {
    if (IsReplyCode(coded->code)) reply.Set("code", coded->code);
    // Presence is tested first, since the dereference needs it.
    if (coded->data && js::Truthy(*coded->data))
      reply.Set("data", *coded->data);
  }
  return reply;
}

}  // namespace kst::hub
