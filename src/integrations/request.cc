#include "integrations/request.h"

#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "js/json.h"

namespace kst::integrations {
namespace {

// Scanning of text already known to be valid JSON, to find the raw text
// of members and elements without re-encoding them.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at i.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at i.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' &&
         s[i] != '}') {
    ++i;
  }
  return i;
}

// The raw elements of the array text `s`.
std::vector<std::string> Elements(std::string_view s) {
  std::vector<std::string> out;
  size_t i = SkipSpace(s, 1);  // past "["
  while (i < s.size() && s[i] != ']') {
    const size_t end = SkipValue(s, i);
    out.emplace_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

// The members of the object text `s`: raw key (quoted) and raw value.
std::vector<std::pair<std::string_view, std::string_view>> Members(
    std::string_view s) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t i = SkipSpace(s, 1);  // past "{"
  while (i < s.size() && s[i] == '"') {
    const size_t key_end = SkipString(s, i);
    std::string_view key = s.substr(i, key_end - i);
    i = SkipSpace(s, key_end);
    i = SkipSpace(s, i + 1);  // past ":"
    const size_t end = SkipValue(s, i);
    out.emplace_back(key, s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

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
  const size_t start = SkipSpace(line, 0);
  const std::string_view text =
      line.substr(start, SkipValue(line, start) - start);
  for (const auto& [raw_key, raw] : Members(text)) {
    Result<js::Value> key = js::Parse(raw_key);
    if (!key || raw == "null") continue;  // null leaves a member as it was
    const std::string& name = key->AsString();
    if (EqualFoldAscii(name, "id")) {
      if (Status st = ReadId(raw, request.id); !st) return Fail(st.error());
    } else if (EqualFoldAscii(name, "args")) {
      if (!raw.starts_with('[')) {
        return Fail("request: args is not an array");
      }
      request.args = Elements(raw);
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
