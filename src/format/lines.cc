#include "format/lines.h"

#include <fmt/format.h>

#include "format/batch.h"
#include "format/kst_cmd.h"
#include "format/pieces.h"
#include "js/strings.h"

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

Lines Session(const js::Value& session) {
  std::string out = js::Str(js::Get(session, "id")) + "  " +
                    js::Str(js::Get(session, "label"));
  const js::Value& branch = js::Get(session, "branch");
  if (js::Truthy(branch) &&
      !(branch.IsString() && branch.AsString() == "HEAD")) {
    out += " (" + js::Str(branch) + ")";
  }
  out += "  [" + js::Str(js::Get(session, "color")) + "]";
  Lines lines = {std::move(out)};
  const js::Value& prompt = js::Get(session, "lastPrompt");
  if (js::Truthy(prompt)) lines.push_back("    \"" + js::Str(prompt) + "\"");
  return lines;
}

ReadPage Read(const js::Value& reply) {
  const js::Value d = js::Or(js::Get(reply, "data"), js::NewObject());
  ReadPage page;
  page.head.emplace_back(kDataNotice);
  page.head.push_back(
      Heading(reply, js::Get(d, "tag"), NamePart(js::Get(d, "name")), false));
  for (std::string& l : PageLines(d)) page.head.push_back(std::move(l));
  page.text = js::Str(js::Or(js::Get(reply, "content"), "(no visible text)"));
  return page;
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

std::string AnotherUsersProgram(std::string_view name, long long pid) {
  return fmt::format(
      "the program kst watches for, {} (pid {}), belongs to another user: "
      "watch from inside your agent",
      name, pid);
}

}  // namespace kst::format
