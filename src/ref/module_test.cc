/*
 * Drives ref.js through the registry with JSON argument texts, against a temporary home directory.
 * The one test is a sequence in which order matters: refused codes, the first store, a second
 * store that changes nothing, then a home that cannot be made.
 */
#include "ref/module.h"

#include <gtest/gtest.h>

#include "bridge/registry.h"
#include "js/json.h"
#include "ref/record.h"
#include "testkit/testkit.h"

namespace kst::ref {
namespace {

// Calls ref.js's `name` with JSON argument texts.
js::Value CallExport(std::string_view name, std::vector<std::string> args) {
  // Neither lookup is checked before use: RegisterModule must have run, and `name` must be
  // registered as a function.
  const bridge::Module& module = bridge::Modules().find("ref.js")->second;
  Result<js::Value> r = module.find(name)->second.fn(args);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : js::Value();
}

TEST(RefModule, Exports) {
  testkit::TempDir tmp;
  // Set before registering, since REF_FILE takes its path at that moment.
  testkit::ScopedEnv home("KESTRINE_HOME", tmp.path());
  RegisterModule();
  const bridge::Module& module = bridge::Modules().find("ref.js")->second;
  EXPECT_EQ(module.at("REF_FILE").value, js::Value(tmp.Sub("ref")));

  EXPECT_EQ(CallExport("cleanCode", {"\" AB-1 \""}), js::Value("ab-1"));
  // One character is under the minimum of two, so the cleaned code is empty and undefined comes
  // back.
  EXPECT_TRUE(CallExport("cleanCode", {"\"x\""}).IsUndefined());
  EXPECT_TRUE(CallExport("cleanCode", {"42"}).IsUndefined());
  EXPECT_TRUE(CallExport("cleanCode", {}).IsUndefined());

  // Refusals are tested before the first store: afterwards storeRef gives the stored record
  // whatever the argument.
  EXPECT_EQ(js::Stringify(CallExport("storeRef", {"\"x\""})),
            R"({"ref":null,"stored":false,"invalid":true})");
  EXPECT_EQ(js::Stringify(CallExport("storeRef", {"7"})),
            R"({"ref":null,"stored":false,"invalid":true})");
  const js::Value stored = CallExport("storeRef", {"\"Friend-1\""});
  EXPECT_EQ(js::Get(stored, "stored"), js::Value(true));
  EXPECT_EQ(js::Get(stored, "ref", "code"), js::Value("friend-1"));
  EXPECT_EQ(js::Obj(js::Get(stored, "ref")).Keys(),
            (std::vector<std::string>{"code", "at", "installId", "sent"}));
  const js::Value again = CallExport("storeRef", {"\"other\""});
  EXPECT_EQ(js::Stringify(again),
            js::Stringify(
                js::NewObject("ref", js::Get(stored, "ref"), "stored", false)));

  // Nowhere to write: a file stands where the home directory should be.
  testkit::ScopedEnv blocked("KESTRINE_HOME", tmp.Write("file", "") + "/home");
  // This home holds no record and the code is valid, so the call gets as far as the write.
  EXPECT_EQ(js::Stringify(CallExport("storeRef", {"\"friend-1\""})),
            R"({"ref":null,"stored":false,"failed":true})");

  EXPECT_TRUE(js::Str(CallExport("transparencyLine", {"null"}))
                  .starts_with("counted for null: "));
  EXPECT_TRUE(js::Str(CallExport("transparencyLine", {"12"}))
                  .starts_with("counted for 12: "));
}

}  // namespace
}  // namespace kst::ref
