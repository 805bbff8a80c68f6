// docs/protocol.md is what people outside this tree write the extension and
// the agents' plugins from: its list of ops must be the hub's own.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "base/file.h"
#include "hub/ops.h"
#include "js/json.h"

namespace kst::hub {
namespace {

struct DocumentedOp {
  std::string name;     // from the heading ### `name`
  std::string example;  // the first line of the json block under it
};

// The ops under "## Ops", in the document's order.
std::vector<DocumentedOp> DocumentedOps(const std::string& doc) {
  std::vector<DocumentedOp> ops;
  std::istringstream in(doc);
  bool in_ops = false;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) in_ops = line == "## Ops";
    if (!in_ops) continue;
    if (line.starts_with("### `") && line.ends_with("`")) {
      ops.push_back({line.substr(5, line.size() - 6), ""});
    } else if (line == "```json") {
      in_block = true;
    } else if (line == "```") {
      in_block = false;
    } else if (in_block && !ops.empty() && ops.back().example.empty()) {
      ops.back().example = line;
    }
  }
  return ops;
}

TEST(ProtocolDocTest, ListsEveryOpOfTheTableWithAnExampleOfIt) {
  Result<std::string> doc = ReadFile(KST_SOURCE_DIR "/docs/protocol.md");
  ASSERT_TRUE(doc) << doc.error().message();
  const std::vector<DocumentedOp> documented = DocumentedOps(*doc);

  std::set<std::string> in_doc;
  for (const DocumentedOp& op : documented) {
    EXPECT_TRUE(in_doc.insert(op.name).second) << op.name << " twice";
    EXPECT_TRUE(DefaultOps().contains(op.name))
        << op.name << " is documented but the hub has no such op";
    // The example is one request line for that very op.
    Result<js::Object> example = js::ParseObject(op.example);
    ASSERT_TRUE(example) << op.name << ": " << op.example;
    EXPECT_EQ(example->Get("op"), js::Value(op.name)) << op.example;
    EXPECT_TRUE(example->Has("id")) << op.example;
  }
  for (const auto& [name, handler] : DefaultOps()) {
    EXPECT_TRUE(in_doc.contains(name))
        << name << " is an op of the hub but docs/protocol.md lacks it";
  }
}

TEST(ProtocolDocTest, ReadsTheOpsSectionOnly) {
  const std::string doc =
      "# t\n### `before`\n```json\n{}\n```\n"
      "## Ops\ntext\n### `a`\nwords\n```json\n{\"id\":1,\"op\":\"a\"}\n"
      "{\"second\":1}\n```\n### `b`\n```json\n{\"op\":\"b\"}\n```\n"
      "## After\n### `c`\n";
  const std::vector<DocumentedOp> ops = DocumentedOps(doc);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].name, "a");
  EXPECT_EQ(ops[0].example, R"({"id":1,"op":"a"})");
  EXPECT_EQ(ops[1].name, "b");
  EXPECT_EQ(ops[1].example, R"({"op":"b"})");
}

}  // namespace
}  // namespace kst::hub
