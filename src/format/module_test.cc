#include "format/module.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/registry.h"
#include "format/batch.h"
#include "format/fixture_test.h"
#include "format/kst_cmd.h"
#include "format/lines.h"
#include "js/strings.h"
#include "testkit/testkit.h"

namespace kst::format {
namespace {

using testkit::ScopedEnv;

Result<js::Value> Call(const std::string& name,
                       const std::vector<std::string>& args) {
  RegisterModule();
  return bridge::Modules().at("format.js").at(name).fn(args);
}

std::string CallText(const std::string& name,
                     const std::vector<std::string>& args) {
  auto r = Call(name, args);
  EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
  return r ? js::Str(*r) : std::string();
}

TEST(ModuleTest, HtmlOption) {
  const std::string pick =
      R"({"id":"kst_1","createdAt":0,"data":{"tag":"b","html":"<b>x</b>"}})";
  const struct {
    std::vector<std::string> args;
    bool html;
  } cases[] = {
      {{pick}, true},
      {{pick, "null"}, true},
      {{pick, "{}"}, true},
      {{pick, "true"}, true},
      {{pick, R"({"html":false})"}, false},
      {{pick, R"({"html":null})"}, false},
      {{pick, R"({"html":1})"}, true},
  };
  for (const auto& c : cases) {
    const std::string text = CallText("formatPick", c.args);
    EXPECT_EQ(text.find("html: <b>x</b>") != std::string::npos, c.html)
        << (c.args.size() > 1 ? c.args[1] : "-");
    const std::string batch =
        CallText("formatPicks",
                 {"[" + pick + "]", c.args.size() > 1 ? c.args[1] : "null"});
    EXPECT_EQ(batch.find("html: <b>x</b>") != std::string::npos, c.html);
  }
}

TEST(ModuleTest, ArgumentsOfTheWrongKindFallBack) {
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv kh("KESTRINE_HOME", std::nullopt);
  EXPECT_EQ(CallText("formatPicks", {R"({"id":"kst_1"})"}), "");
  EXPECT_EQ(CallText("formatPicks", {}), "");
  EXPECT_EQ(CallText("pickContext", {"\"x\""}), Context({}));
  EXPECT_EQ(CallText("formatPick", {}), CallText("formatPick", {"{}"}));

  // Ten chips of 20 units and their separators: 227 units.
  std::string picks = "[";
  for (int i = 1; i <= 10; ++i) {
    picks += fmt::format("{}{{\"id\":\"kst_{}\"}}", i > 1 ? "," : "", i);
  }
  picks += "]";
  const js::Array list = js::Parse(picks)->AsArray();
  const struct {
    std::vector<std::string> args;
    int64_t width;
  } cases[] = {
      {{picks}, 110},          {{picks, "null"}, 110}, {{picks, "40.9"}, 40},
      {{picks, "\"60\""}, 60}, {{picks, "-3.5"}, -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallText("pickSummary", c.args), Summary(list, c.width))
        << (c.args.size() > 1 ? c.args[1] : "-");
  }
  EXPECT_EQ(js::Len(CallText("pickSummary", {picks})), 110);

  EXPECT_EQ(CallText("kstCmd", {}), "~/.kestrine/kst");
  EXPECT_EQ(CallText("NEEDS_ID", {"\"read\""}), NeedsID("read"));
  EXPECT_EQ(CallText("NEEDS_ID", {}), NeedsID(""));
  auto bad = Call("NEEDS_ID", {"5"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("argument 1: "))
      << bad.error().message();
}

}  // namespace
}  // namespace kst::format
