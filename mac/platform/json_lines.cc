#include "mac/platform/json_lines.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "js/json.h"

namespace kst::mac::platform {
namespace {

void Write(std::string& out, const js::Value& value) {
  if (value.IsObject()) {
    std::vector<const std::pair<std::string, js::Value>*> members;
    for (const auto& member : value.AsObject().Entries()) {
      if (!member.second.IsUndefined()) members.push_back(&member);
    }
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      js::Quote(out, members[i]->first);
      out += ':';
      Write(out, members[i]->second);
    }
    out += '}';
  } else if (value.IsArray()) {
    out += '[';
    const js::Array& items = value.AsArray();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      Write(out, items[i]);
    }
    out += ']';
  } else {
    out += js::Stringify(value);
  }
}

}  // namespace

std::string JsonLine(const js::Value& value) {
  std::string text;
  Write(text, value);
  // A slash can only stand inside a string in JSON text.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void PrintJsonLine(const js::Value& value) {
  std::string line = JsonLine(value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kst::mac::platform
