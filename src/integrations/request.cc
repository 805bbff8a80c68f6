#include "integrations/request.h"

#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "js/json.h"
#include "js/raw_json.h"

namespace kst::integrations {
namespace {

Status ReadId(std::string_view raw, long long& id) {
  // Written as an integer: no fraction, no exponent, within range.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  const bool digits_only =
      !raw.empty() && raw != "-" &&
      raw.find_first_not_of("-0123456789") == std::string_view::npos;
  if (!digits_only || ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail("request: id is not an integer");
  }
  return {};
}

}  // namespace

Result<Request> ParseRequest(std::string_view line) {
  Result<js::Value> parsed = js::Parse(line);
  if (!parsed) return Fail(Error::Wrap("request", std::move(parsed).error()));
  Request request;
  if (parsed->IsNull()) return request;
  if (!parsed->IsObject()) {
    return Fail("request: not an object");
  }
  for (const auto& [raw_key, raw] : js::RawMembers(line)) {
    Result<js::Value> key = js::Parse(raw_key);
    if (!key || raw == "null") continue;  // null leaves a member as it was
    const std::string& name = key->AsString();
    if (EqualFoldAscii(name, "id")) {
      if (Status st = ReadId(raw, request.id); !st) return Fail(st.error());
    } else if (EqualFoldAscii(name, "args")) {
      if (!raw.starts_with('[')) {
        return Fail("request: args is not an array");
      }
      for (std::string_view arg : js::RawElements(raw)) {
        request.args.emplace_back(arg);
      }
    } else if (EqualFoldAscii(name, "call")) {
      Result<js::Value> value = js::Parse(raw);
      if (!value || !value->IsString()) {
        return Fail("request: call is not a string");
      }
      request.call = value->AsString();
    } else if (EqualFoldAscii(name, "env")) {
      Result<js::Value> value = js::Parse(raw);
      if (!value || !value->IsObject()) {
        return Fail("request: env is not an object");
      }
      std::map<std::string, std::string> env;
      for (const auto& [var, v] : value->AsObject().Entries()) {
        if (!v.IsString() && !v.IsNull()) {
          return Failf("request: env.{} is not a string", var);
        }
        env[var] = v.IsString() ? v.AsString() : "";
      }
      request.env = std::move(env);
    }
  }
  return request;
}

}  // namespace kst::integrations
