#include "relay/links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "testkit/testkit.h"

namespace kst::relay {
namespace {

TEST(LinksTest, ReadsBothFormsAndWritesTheTwoListForm) {
  struct Row {
    std::string file;
    size_t lend, accept;
  };
  const Row rows[] = {
      {"", 0, 0},
      {"not json", 0, 0},
      {"[1]", 0, 0},
      {R"({"lend":{"dev_a":{"host":"a","pub":"p","at":1}}})", 1, 0},
      // An undecodable list reads as empty; the other one stays.
      {R"({"lend":{"dev_a":{"host":5}},"accept":{"dev_b":{"allowed":true}}})",
       0, 1},
      // The older form: "browser" entries lend, all others accept; those
      // that do not decode are skipped.
      {R"({"dev_a":{"role":"browser","host":"a","pub":"p","at":1},)"
       R"("dev_b":{"role":"agent","host":"b","pub":"q","allowed":false},)"
       R"("dev_c":{"host":"c"},"dev_d":7,"dev_e":{"host":[]}})",
       1, 2},
  };
  for (const Row& row : rows) {
    testkit::TempDir home;
    if (!row.file.empty()) home.Write("links.json", row.file);
    const Links links = ReadLinks(home.path());
    EXPECT_EQ(links.lend.size(), row.lend) << row.file;
    EXPECT_EQ(links.accept.size(), row.accept) << row.file;
  }

  testkit::TempDir home;
  home.Write("links.json", rows[5].file);
  ASSERT_TRUE(ChangeLinks(home.path(), [](Links& l) {
    l.accept["dev_0"] = Link{"zero", "z", true, 5};
  }));
  EXPECT_EQ(*ReadFile(LinksPath(home.path())), R"({
  "lend": {
    "dev_a": {
      "host": "a",
      "pub": "p",
      "at": 1
    }
  },
  "accept": {
    "dev_0": {
      "host": "zero",
      "pub": "z",
      "allowed": true,
      "at": 5
    },
    "dev_b": {
      "host": "b",
      "pub": "q",
      "allowed": false,
      "at": 0
    },
    "dev_c": {
      "host": "c",
      "pub": "",
      "at": 0
    }
  }
})");
}

TEST(LinksTest, TheFileIsReplacedWholeNotRewrittenInPlace) {
  testkit::TempDir home;
  const std::string path = home.Write("links.json", R"({"lend":{}})");
  // A second name for the old file: writing in place would change it too.
  ASSERT_EQ(link(path.c_str(), home.Sub("old").c_str()), 0);
  ASSERT_TRUE(ChangeLinks(home.path(), [](Links& l) {
    l.lend["dev_a"] = Link{"a", "p", std::nullopt, 1};
  }));
  EXPECT_EQ(*ReadFile(home.Sub("old")), R"({"lend":{}})");
  EXPECT_EQ(ReadLinks(home.path()).lend.size(), 1u);
}

TEST(LinksTest, TheFileIsForTheUserAlone) {
  // Whether the file was there (readable by all) or not, the trust
  // decisions end up 0600.
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing" : "new");
    testkit::TempDir home;
    if (existed) {
      ASSERT_EQ(chmod(home.Write("links.json", "{}").c_str(), 0644), 0);
    }
    ASSERT_TRUE(ChangeLinks(home.path(), [](Links& l) {
      l.accept["dev_a"] = Link{"a", "p", true, 1};
    }));
    struct stat st;
    ASSERT_EQ(stat(LinksPath(home.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

}  // namespace
}  // namespace kst::relay
