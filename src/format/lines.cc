#include "format/lines.h"

#include <fmt/format.h>

#include "format/batch.h"
#include "format/kst_cmd.h"
#include "format/pieces.h"

namespace kst::format {
namespace {

constexpr int64_t kDescribeName = 40;

}  // namespace

std::string Describe(const js::Value& summary) {
  std::string out = js::Str(js::Get(summary, "id")) + " <" +
                    js::Str(js::Get(summary, "tag")) + ">";
  const js::Value& name = js::Get(summary, "name");
  if (js::Truthy(name)) {
    out += " \"" + js::Slice(js::Str(name), 0, kDescribeName) + "\"";
  }
  const js::Value& host = js::Get(summary, "host");
  if (js::Truthy(host)) out += " · " + js::Str(host);
  return out;
}

std::string Session(const js::Value& session) {
  std::string out = js::Str(js::Get(session, "id")) + "  " +
                    js::Str(js::Get(session, "label"));
  const js::Value& branch = js::Get(session, "branch");
  if (js::Truthy(branch) &&
      !(branch.IsString() && branch.AsString() == "HEAD")) {
    out += " (" + js::Str(branch) + ")";
  }
  out += "  [" + js::Str(js::Get(session, "color")) + "]";
  const js::Value& prompt = js::Get(session, "lastPrompt");
  if (js::Truthy(prompt)) out += "\n    \"" + js::Str(prompt) + "\"";
  return out;
}

std::string Read(const js::Value& reply) {
  const js::Value d = js::Or(js::Get(reply, "data"), js::NewObject());
  Lines lines;
  lines.emplace_back(kDataNotice);
  lines.push_back(
      Heading(reply, js::Get(d, "tag"), NamePart(js::Get(d, "name")), false));
  for (std::string& l : PageLines(d)) lines.push_back(std::move(l));
  lines.emplace_back();
  lines.push_back(
      js::Str(js::Or(js::Get(reply, "content"), "(no visible text)")));
  return JoinLines(lines);
}

std::string NeedsID(std::string_view command) {
  const std::string kst = KstCmd();
  return fmt::format(
      "kst {} needs a pick id: {} {} <pick-id>, e.g. {} {} 7 for [element "
      "#7]{}",
      command, kst, command, kst, command,
      command == "snapshot" ? " (or --selector <css> for an element in a tab)"
                            : "");
}

}  // namespace kst::format
