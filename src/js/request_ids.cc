/*
 * Gives out request ids and recovers the key from a reply. Both sides use the decimal text as key,
 * so matching compares characters and never numeric values.
 */
#include "js/request_ids.h"

#include "js/json.h"
#include "js/raw_json.h"

namespace kst::js {

RequestIds::Issued RequestIds::Next() {
  const int64_t n = next_++;
  RequestKey key = std::to_string(n);
  // Braces evaluate left to right, so the id is built before key is moved from.
  if (form_ == IdForm::kString) return {Value(key), std::move(key)};
  return {Value(n), std::move(key)};
}

std::optional<RequestKey> ReplyKey(std::string_view message,
                                   std::string_view member, IdForm form) {
  const std::string_view raw = RawMember(message, member);
  if (raw.empty()) return std::nullopt;
  // In valid JSON the first character alone tells a number from the other kinds.
  if (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) {
    return RequestKey(raw);
  }
  if (raw.front() != '"' || form == IdForm::kNumber) return std::nullopt;
  // What the string holds, so "\u0031" names 1 as "1" does.
  Result<Value> text = Parse(raw);
  if (!text || !text->IsString()) return std::nullopt;
  return text->AsString();
}

}  // namespace kst::js
