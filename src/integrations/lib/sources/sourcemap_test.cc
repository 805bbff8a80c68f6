#include "integrations/lib/sources/sourcemap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include "base/base64.h"
#include "integrations/lib/sources/url_ref.h"
#include "js/json.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using std::chrono::milliseconds;
using testkit::HttpReply;
using testkit::HttpRequest;

std::string LinesText(const MappingLines& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += "[";
    for (const Segment& s : line) {
      out += "[" + std::to_string(s[0]) + "," + std::to_string(s[1]) + "," +
             std::to_string(s[2]) + "," + std::to_string(s[3]) + "]";
    }
    out += "]";
  }
  return out;
}

std::string PositionText(const std::optional<Position>& p) {
  if (!p) return "none";
  return p->source + ":" + std::to_string(p->line) + ":" +
         std::to_string(p->column);
}

SourceMap MapOf(std::string_view json) {
  SourceMap m;
  EXPECT_EQ(SourceMap::FromValue(js::Parse(json).value(), m), "") << json;
  return m;
}

// A map whose first generated line maps columns 0, 4, 4 and 10 to lines 1
// to 4 of "a.ts" (the two at column 4 in text order), and whose third line
// names a null source; the second line is empty.
constexpr std::string_view kMap = R"({"version":3,"sources":["a.ts",null],
    "sourceRoot":"src/","mappings":"AAAA,IACA,AACA,MACA;;ACAA"})";

TEST(SourceMapTest, DecodeMappings) {
  struct Case {
    std::string mappings;
    std::string want;
  };
  const Case cases[] = {
      // The original line runs on across ";".
      {"AAAA;AACA", "[[0,0,0,0]][[0,0,1,0]]"},
      {"", "[]"},
      {";", "[][]"},
      // One-value segments move the generated column only.
      {"A,C", "[]"},
      {"A,C,AAAA", "[[1,0,0,0]]"},
      // A character outside the alphabet ends its segment: two values.
      {"AA$A", "[]"},
      {"AAAA$C,CAAA", "[[0,0,0,0][1,0,0,0]]"},
      // The name index is read and ignored; signs and continuation digits.
      {"AAAAC,CAAD", "[[0,0,0,0][1,0,0,-1]]"},
      {"gBAAA,DAAA", "[[16,0,0,0][15,0,0,0]]"},
      // Empty segments are skipped; the column starts again on each line.
      {"EAAE,,EAAE;EAAE", "[[2,0,0,2][4,0,0,4]][[2,0,0,6]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinesText(DecodeMappings(c.mappings)), c.want) << c.mappings;
  }
  // Digits that never end do not overflow into nonsense that crashes.
  EXPECT_EQ(DecodeMappings(std::string(200, 'g')).size(), 1u);
}

TEST(SourceMapTest, OriginalPosition) {
  const SourceMap m = MapOf(kMap);
  struct Case {
    int64_t line, column;
    std::string want;
  };
  const Case cases[] = {
      {1, 1, "src/a.ts:1:1"},
      {1, 4, "src/a.ts:1:1"},
      // Of two segments at one column the later one wins.
      {1, 5, "src/a.ts:3:1"},
      {1, 10, "src/a.ts:3:1"},
      {1, 11, "src/a.ts:4:1"},
      {1, 500, "src/a.ts:4:1"},
      {2, 1, "none"},  // a line without segments
      {3, 1, "none"},  // a null source
      {4, 1, "none"},  // beyond the lines
      {0, 1, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PositionText(OriginalPosition(&m, c.line, c.column)), c.want)
        << c.line << ":" << c.column;
  }
  EXPECT_EQ(PositionText(OriginalPosition(nullptr, 1, 1)), "none");

  // A column left of the first segment maps through it; a source index
  // past the list finds nothing.
  auto first = [](std::string_view json) {
    const SourceMap one = MapOf(json);
    return PositionText(OriginalPosition(&one, 1, 1));
  };
  EXPECT_EQ(first(R"({"sources":["x.js"],"mappings":"KAAK"})"), "x.js:1:6");
  EXPECT_EQ(first(R"({"sources":["x.js"],"mappings":"ACAA"})"), "none");
  // A root with or without its trailing slash.
  EXPECT_EQ(first(R"({"sources":["App.tsx"],"sourceRoot":"src",
                      "mappings":"AAAA"})"),
            "src/App.tsx:1:1");
}

TEST(SourceMapTest, IndexMapSections) {
  const SourceMap m = MapOf(R"({"version":3,"sections":[
      {"offset":{"line":0,"column":0},
       "map":{"sources":["first.ts"],"mappings":"AAAA"}},
      {"offset":{"line":10,"column":0},
       "map":{"sources":["second.ts"],"mappings":"AAAA,IAAE;AACA,IAAE"}},
      {"offset":{"line":20,"column":4}},
      {"offset":{"line":30,"column":0},"url":"elsewhere.map"}]})");
  struct Case {
    int64_t line, column;
    std::string want;
  };
  const Case cases[] = {
      {1, 1, "first.ts:1:1"},
      // Line 11 column 5 is line 1 column 5 of the second map.
      {11, 5, "second.ts:1:3"},
      {11, 4, "second.ts:1:1"},
      // Past the section's first line the column stays as it is.
      {12, 5, "second.ts:2:5"},
      // A section without a map answers nothing, also for a column before
      // its offset on its first line (the second section's map has no line
      // 11).
      {21, 5, "none"},
      {21, 1, "none"},
      {31, 1, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PositionText(OriginalPosition(&m, c.line, c.column)), c.want)
        << c.line << ":" << c.column;
  }
}

// Offsets below zero start a section before the generated file, and a
// position may be any a caller asks: the section is still the last one
// that starts at or before the position, looked up at the distance from
// its start, and a distance past 64 bits is past every line and column.
TEST(SourceMapTest, SectionsAtTheEndsOfTheNumbers) {
  const SourceMap m = MapOf(R"({"version":3,"sections":[
      {"offset":{"line":-2,"column":3},
       "map":{"sources":["b.js"],"mappings":"AAAA;AACA;AACA"}},
      {"offset":{"line":0,"column":-5},
       "map":{"sources":["a.js"],"mappings":"AAAA,KAAC;AACA"}}]})");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t line, column;
    std::string want;
  };
  const Case cases[] = {
      // Line 1 column 1 is column 6 of the second section's first line.
      {1, 1, "a.js:1:2"},
      {1, -4, "a.js:1:1"},
      // Left of its start, the first section's third line.
      {1, -5, "b.js:3:1"},
      {1, kMin, "b.js:3:1"},
      // Right of every segment, however far.
      {1, kMax, "a.js:1:2"},
      {2, kMin, "a.js:2:2"},
      {2, kMax, "a.js:2:2"},
      {0, 1, "b.js:2:1"},
      {-1, 4, "b.js:1:1"},
      {-1, 3, "none"},
      {kMax, 1, "none"},
      {kMax, kMax, "none"},
      {kMin, 1, "none"},
      {kMin, kMin, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PositionText(OriginalPosition(&m, c.line, c.column)), c.want)
        << c.line << ":" << c.column;
  }
  // A section that starts past any position asked is never chosen.
  const SourceMap far = MapOf(R"({"sections":[
      {"offset":{"line":9000000000000000,"column":0},
       "map":{"sources":["f.js"],"mappings":"AAAA"}}]})");
  EXPECT_EQ(PositionText(OriginalPosition(&far, 1, kMax)), "none");
  EXPECT_EQ(PositionText(OriginalPosition(&far, kMax, kMax)), "none");
}

TEST(SourceMapTest, JsonFormLeavesEmptyMembersOut) {
  const SourceMap m = MapOf(R"({"version":3,"sources":["a.ts",null],
      "names":["x"],"mappings":"AAAA","_url":"http://h/a.js.map"})");
  EXPECT_EQ(js::Stringify(m.ToValue()),
            R"({"version":3,"sources":["a.ts",null],"mappings":"AAAA",)"
            R"("_url":"http://h/a.js.map"})");
  // A version beyond the numbers writes as null, and is left out as null
  // is, so that the written map reads back as it was written.
  EXPECT_EQ(
      js::Stringify(MapOf(R"({"version":1e999,"mappings":"AAAA"})").ToValue()),
      R"({"mappings":"AAAA"})");
  SourceMap bad;
  EXPECT_NE(SourceMap::FromValue(js::Parse(R"({"sources":[1]})").value(), bad),
            "");
  EXPECT_NE(SourceMap::FromValue(js::Parse("[]").value(), bad), "");
}

class LoadMapTest : public testing::Test {
 protected:
  // A map of one segment pointing at `source`, line 1 column 1.
  static std::string MapText(std::string_view source) {
    return js::Stringify(js::NewObject("version", 3, "sources",
                                       js::Array{js::Value(source)}, "mappings",
                                       "AAAA"));
  }
  static std::string SourceOf(const std::shared_ptr<const SourceMap>& m) {
    if (!m) return "none";
    return PositionText(OriginalPosition(m.get(), 1, 1));
  }
  static void Touch(const std::string& path, int seconds_ago) {
    namespace fs = std::filesystem;
    fs::last_write_time(path, fs::file_time_type::clock::now() -
                                  std::chrono::seconds(seconds_ago));
  }

  testkit::TempDir dir_;
};

TEST_F(LoadMapTest, FindsTheMapReference) {
  const std::string json = MapText("inline>>>???.ts");
  std::string urlsafe = EncodeBase64Url(json);
  // Payloads that a plain decoder would refuse still parse.
  ASSERT_NE(urlsafe.find_first_of("-_"), std::string::npos)
      << "the fixture should use URL-safe letters";
  dir_.Write("map/beside.js.map", MapText("beside.ts"));
  dir_.Write("map/named.js.map", MapText("named.ts"));
  dir_.Write("map/last.js.map", MapText("last.ts"));
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"end.js", "x;\n//# sourceMappingURL=named.js.map\n\n  \n",
       "named.ts:1:1"},
      {"old.js", "x;\n//@ sourceMappingURL=named.js.map", "named.ts:1:1"},
      {"css.js", "x;\n/*# sourceMappingURL=named.js.map */", "named.ts:1:1"},
      {"later.js",
       "//# sourceMappingURL=missing.map\n//# sourceMappingURL=last.js.map\n"
       "console.log(1)\n",
       "last.ts:1:1"},
      {"b64.js",
       "x;\n//# sourceMappingURL=data:application/json;base64," + urlsafe,
       "inline>>>???.ts:1:1"},
      {"pct.js",
       "//# sourceMappingURL=data:application/json;charset=utf-8," +
           std::string(R"(%7B%22sources%22:[%22a,b.ts%22],)"
                       R"(%22mappings%22:%22AAAA%22%7D)"),
       "a,b.ts:1:1"},
      {"badpct.js", "//# sourceMappingURL=data:application/json,%7B%zz",
       "none"},
      {"beside.js", "no comment here", "beside.ts:1:1"},
      {"gone.js", "//# sourceMappingURL=nowhere.map", "none"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Write("map/" + c.name, c.text);
    std::shared_ptr<const SourceMap> m = LoadMap(path, milliseconds(800));
    EXPECT_EQ(SourceOf(m), c.want) << c.name;
    if (m && c.name == "b64.js") {
      EXPECT_EQ(m->url, path);
    }
    if (m && c.name == "end.js") {
      EXPECT_EQ(m->url, "file://" + dir_.Sub("map/named.js.map"));
    }
  }
  // A file: address of the bundle works as its path does.
  EXPECT_EQ(
      SourceOf(LoadMap("file://" + dir_.Sub("map/end.js"), milliseconds(800))),
      "named.ts:1:1");
}

TEST_F(LoadMapTest, LocalBundleIsRevalidatedByStamp) {
  const std::string bundle =
      dir_.Write("app.js", "x;\n//# sourceMappingURL=app.js.map\n");
  const std::string map = dir_.Write("app.js.map", MapText("one.ts"));
  Touch(bundle, 100);
  EXPECT_EQ(SourceOf(LoadMap(bundle, milliseconds(800))), "one.ts:1:1");
  // Unchanged: the map is not read again (it is gone and still answers).
  ASSERT_EQ(unlink(map.c_str()), 0);
  EXPECT_EQ(SourceOf(LoadMap(bundle, milliseconds(800))), "one.ts:1:1");
  // Touched: both are read again, and the missing map is cached as none.
  Touch(bundle, 50);
  EXPECT_EQ(SourceOf(LoadMap(bundle, milliseconds(800))), "none");
  dir_.Write("app.js.map", MapText("two.ts"));
  EXPECT_EQ(SourceOf(LoadMap(bundle, milliseconds(800))), "none");
  Touch(bundle, 10);
  EXPECT_EQ(SourceOf(LoadMap(bundle, milliseconds(800))), "two.ts:1:1");
  // A bundle that cannot be read any more keeps its last map.
  ASSERT_EQ(unlink(bundle.c_str()), 0);
  EXPECT_EQ(SourceOf(LoadMap(bundle, milliseconds(800))), "two.ts:1:1");
}

TEST_F(LoadMapTest, HttpBundleIsRevalidatedByConditionalGet) {
  testkit::HttpServer server;
  std::atomic<int> version = 1;
  server.Route("GET", "/static/main.js", [&](const HttpRequest& req) {
    const std::string etag = "\"v" + std::to_string(version.load()) + "\"";
    if (req.Header("If-None-Match") == etag) {
      return HttpReply{.status = 304};
    }
    return HttpReply{.headers = {{"ETag", etag}},
                     .body = "bundle v" + std::to_string((version + 1) / 2) +
                             "\n//# sourceMappingURL=main.js.map"};
  });
  server.Route("GET", "/static/main.js.map", [&](const HttpRequest&) {
    return HttpReply{.body = MapText("v" + std::to_string(version) + ".ts")};
  });
  const std::string url = server.url() + "/static/main.js";
  auto map_fetches = [&] {
    return server.Requests("/static/main.js.map").size();
  };

  std::shared_ptr<const SourceMap> m = LoadMap(url, milliseconds(2000));
  EXPECT_EQ(SourceOf(m), "v1.ts:1:1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->url, server.url() + "/static/main.js.map");
  // Answered 304: the cached map.
  EXPECT_EQ(SourceOf(LoadMap(url, milliseconds(2000))), "v1.ts:1:1");
  EXPECT_EQ(server.Requests("/static/main.js").back().Header("If-None-Match"),
            "\"v1\"");
  // Answered 200 with the same bytes (v1 and v2 send one body): the cached
  // map.
  version = 2;
  EXPECT_EQ(SourceOf(LoadMap(url, milliseconds(2000))), "v1.ts:1:1");
  EXPECT_EQ(map_fetches(), 1u);
  // Other bytes: the map is fetched again.
  version = 4;
  EXPECT_EQ(SourceOf(LoadMap(url, milliseconds(2000))), "v4.ts:1:1");
  EXPECT_EQ(map_fetches(), 2u);
  // A 304 the cache cannot stand behind (nothing kept) is no answer.
  server.Route("GET", "/fresh.js", HttpReply{.status = 304});
  EXPECT_EQ(SourceOf(LoadMap(server.url() + "/fresh.js", milliseconds(2000))),
            "none");
  // No comment: the map beside the bundle, without the query.
  server.Route("GET", "/plain.js", HttpReply{.body = "var a"});
  server.Route("GET", "/plain.js.map", HttpReply{.body = MapText("p.ts")});
  EXPECT_EQ(
      SourceOf(LoadMap(server.url() + "/plain.js?v=3", milliseconds(2000))),
      "p.ts:1:1");
}

TEST_F(LoadMapTest, ServerDownKeepsTheLastMap) {
  std::string url;
  {
    testkit::HttpServer server;
    server.Route("GET", "/b.js",
                 HttpReply{.body = "//# sourceMappingURL=b.map"});
    server.Route("GET", "/b.map", HttpReply{.body = MapText("kept.ts")});
    url = server.url() + "/b.js";
    EXPECT_EQ(SourceOf(LoadMap(url, milliseconds(2000))), "kept.ts:1:1");
  }
  EXPECT_EQ(SourceOf(LoadMap(url, milliseconds(2000))), "kept.ts:1:1");
  EXPECT_EQ(
      SourceOf(LoadMap(testkit::RefusingUrl() + "/x.js", milliseconds(2000))),
      "none");
}

// A page decides what a served bundle names as its map: it never gets a
// local file read, and local names that are no regular files (a FIFO,
// /dev/zero) are refused without waiting on them.
TEST_F(LoadMapTest, PageChosenNamesReadNoLocalFiles) {
  const std::string local_map = dir_.Write("secret.js.map", MapText("leak.ts"));
  ASSERT_EQ(mkfifo(dir_.Sub("fifo.js").c_str(), 0600), 0);
  testkit::HttpServer server;
  server.Route("GET", "/file.js",
               HttpReply{.body = "//# sourceMappingURL=file://" + local_map});
  server.Route("GET", "/abs.js",
               HttpReply{.body = "//# sourceMappingURL=" + local_map});
  server.Route("GET", "/zero.js",
               HttpReply{.body = "//# sourceMappingURL=file:///dev/zero"});
  // An absolute path is a path on the same server.
  server.Route("GET", local_map, HttpReply{.body = MapText("served.ts")});

  EXPECT_EQ(SourceOf(LoadMap(server.url() + "/file.js", milliseconds(2000))),
            "none");
  EXPECT_EQ(SourceOf(LoadMap(server.url() + "/zero.js", milliseconds(2000))),
            "none");
  EXPECT_EQ(SourceOf(LoadMap(server.url() + "/abs.js", milliseconds(2000))),
            "served.ts:1:1");

  const auto start = std::chrono::steady_clock::now();
  const std::string zero =
      dir_.Write("zero.js", "//# sourceMappingURL=/dev/zero\n");
  const std::string fifo_ref =
      dir_.Write("fiforef.js", "//# sourceMappingURL=fifo.js\n");
  EXPECT_EQ(SourceOf(LoadMap(zero, milliseconds(800))), "none");
  EXPECT_EQ(SourceOf(LoadMap(fifo_ref, milliseconds(800))), "none");
  EXPECT_EQ(SourceOf(LoadMap(dir_.Sub("fifo.js"), milliseconds(800))), "none");
  EXPECT_EQ(SourceOf(LoadMap("/dev/zero", milliseconds(800))), "none");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SourcePathTest, Table) {
  testkit::TempDir root;
  root.Write("src/App.tsx", "");
  root.Write("src/a.ts", "");
  root.Write("static/js/src/deep.ts", "");
  const std::string r = root.path();
  struct Case {
    std::string source, map_url, root;
    std::string want;
  };
  const Case cases[] = {
      {"webpack://app/./src/App.tsx?abc", "", r, r + "/src/App.tsx"},
      {"webpack://app/./src/App.tsx?abc", "", "", "src/App.tsx"},
      {"webpack://app/./src/Gone.tsx", "", r, "src/Gone.tsx"},
      {"./src/a.ts", "", r, r + "/src/a.ts"},
      {"file:///Users/x/a%20b.js", "", r, "/Users/x/a b.js"},
      // An absolute source that exists stands as it is.
      {r + "/src/a.ts", "", "", r + "/src/a.ts"},
      // Beside a map on disk.
      {"../src/a.ts", "file://" + r + "/dist/a.js.map", "", r + "/src/a.ts"},
      {r + "/dist/../src/a.ts", "file://" + r + "/dist/a.js.map", "",
       r + "/src/a.ts"},
      // Under the project by the path of a served map.
      {"src/deep.ts", "http://127.0.0.1:3000/static/js/main.js.map", r,
       r + "/static/js/src/deep.ts"},
      {"src/none.ts", "http://127.0.0.1:3000/static/js/main.js.map", r,
       "static/js/src/none.ts"},
      {"/abs/none.ts", "http://127.0.0.1:3000/static/js/main.js.map", "",
       "/abs/none.ts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourcePath(c.source, c.map_url, c.root), c.want)
        << c.source << " | " << c.map_url << " | " << c.root;
  }
}

}  // namespace
}  // namespace kst::integrations::lib
