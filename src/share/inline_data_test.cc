/*
 * Checks the emptying of inline data in two ways: against fixed cases with written-out results,
 * and against a second implementation, Reference, that runs the passes as regular expressions.
 * RandomText builds documents from a seeded generator, and the same text goes through both
 * implementations, so a scanner that departs from its pattern shows up as two unequal outputs. The
 * last test feeds long repetitive documents to StripInline to exercise its cost. The encoded
 * payloads at the top serve the fixed cases, the random texts and the long documents alike.
 */
#include "share/inline_data.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "js/regex.h"
#include "share/data_uri.h"
#include "share/sniff.h"

namespace kst::share {
namespace {

using namespace std::string_literals;

// The 8 signature bytes and 60 more make 68 bytes, which encode to 92 characters. That is above
// the 64 the third pass asks for, so this payload is found in any position.
const std::string kPngBase64 =
    EncodeBase64("\x89PNG\r\n\x1a\n" + std::string(60, 'p'));
// 84 bytes give 112 characters, long enough for the third pass as well, but with the leading bytes
// of a font instead of an image.
const std::string kWoff2 = EncodeBase64("wOF2" + std::string(80, 'f'));
const std::string P(kImagePlaceholder);

TEST(ImagePlaceholder, IsAGreySvg) {
  EXPECT_EQ(DecodeDataURI(kImagePlaceholder),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\">"
            "<rect width=\"1\" height=\"1\" fill=\"#ccc\"/></svg>");
  EXPECT_EQ(SniffType(*DecodeDataURI(kImagePlaceholder)), "image/svg+xml");
}

// The payload AAAA shows the difference between the passes. In srcset any length is replaced,
// while in an unquoted src or a meta content only the third pass looks, and 4 characters are fewer
// than its 64.
TEST(StripInline, Cases) {
  const std::string png = "data:image/png;base64," + kPngBase64;
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"img src", "<img src=\"" + png + "\">", "<img src=\"" + P + "\">"},
      {"single quotes, any case", "<IMG SRC='" + png + "'>",
       "<IMG SRC='" + P + "'>"},
      {"url() between entities in a style attribute",
       "<div style=\"background:url(&quot;" + png + "&quot;)\">",
       "<div style=\"background:url(&quot;" + P + "&quot;)\">"},
      {"url() forms",
       "a{b:URL( '" + png + "' )} c{d:url(\"" + png + "\")} e{f:url(" + png +
           ")}",
       "a{b:URL( '" + P + "' )} c{d:url(\"" + P + "\")} e{f:url(" + P + ")}"},
      {"srcset keeps descriptors",
       "<img srcset=\"" + png + " 1x, data:image/png;base64,AAAA 2x\">",
       "<img srcset=\"" + P + " 1x, " + P + " 2x\">"},
      {"srcset without base64 stays",
       "<img srcset=\"data:image/svg+xml,%3Csvg%3E 1x\">",
       "<img srcset=\"data:image/svg+xml,%3Csvg%3E 1x\">"},
      {"white space before data: goes with the value",
       "<img src=\"  " + png + " \">", "<img src=\"" + P + "\">"},
      {"unquoted value with a short payload stays",
       "<img src=data:image/png;base64,AAAA>",
       "<img src=data:image/png;base64,AAAA>"},
      {"unquoted value with a long payload goes in the last pass",
       "<img src=" + png + ">", "<img src=" + P + ">"},
      {"other attributes: only long base64",
       "<meta content=\"" + png +
           "\"><meta content=\"data:image/png;base64,AAAA\">",
       "<meta content=\"" + P +
           "\"><meta content=\"data:image/png;base64,AAAA\">"},
      {"a name without white space before it",
       "<img data-src=\"data:image/png,x\">",
       "<img data-src=\"data:image/png,x\">"},
      {"declared octet-stream, PNG bytes",
       "<img src=\"data:application/octet-stream;base64," + kPngBase64 + "\">",
       "<img src=\"" + P + "\">"},
      {"declared image, garbage bytes",
       "<img src=\"data:image/png;base64,@@\">", "<img src=\"" + P + "\">"},
      {"a font is no image",
       "@font-face{src:url(data:font/woff2;base64," + kWoff2 + ")}",
       "@font-face{src:url(data:,)}"},
      {"percent-encoded text", "<a href=\"data:text/plain,hello%20there\">",
       "<a href=\"data:,\">"},
      {"percent-encoded SVG",
       "<img src=\"data:text/plain,%3Csvg%3E%3C/svg%3E\">",
       "<img src=\"" + P + "\">"},
      {"the placeholder itself stays", "<img src=\"" + P + "\">",
       "<img src=\"" + P + "\">"},
      {"unterminated forms stay",
       "url(\"data:image/png;base64,AAAA <img src=\"data:,",
       "url(\"data:image/png;base64,AAAA <img src=\"data:,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripInline(c.in), c.want) << c.name;
  }
}

TEST(StripInline, TwiceIsOnce) {
  // The object's data attribute is not one the second pass knows, so its URI is left to the third.
  // It is declared text/html but holds the PNG payload.
  const std::string png = "data:image/png;base64," + kPngBase64;
  const std::string doc =
      "<style>@font-face{src:url('data:font/woff2;base64," + kWoff2 +
      "')} .a{background:url(" + png + ")}</style><img src=\"" + png +
      "\" srcset=\"" + png + " 2x\"><object data=\"data:text/html;base64," +
      kPngBase64 + "\"></object><a href=\"data:text/plain,x\">";
  const std::string once = StripInline(doc);
  EXPECT_EQ(once.find(kPngBase64), std::string::npos);
  EXPECT_EQ(StripInline(once), once);

  // A URI that holds the quote which ended the match of an enclosing one,
  // in the same pass or a later one: once it is emptied, the enclosing
  // match is found, in the same call.
  struct Case {
    std::string doc, want;
  };
  // In the first document the outer match stops at the quote after data:y, where z follows instead
  // of a parenthesis, so only the inner url() is emptied. The next round then sees no stray quote
  // and takes the outer one whole. In the second document the inner URI is an attribute, emptied
  // by the second pass.
  const Case nested[] = {
      {R"(url("data:x,a url(&quot;data:y"z&quot;) b"))", R"(url("data:,"))"},
      {R"(url('data:x,a src="data:y'z") b'))", R"(url('data:,'))"},
      {R"(url("data:x,1 url('data:x,2 url(&quot;data:y"z&quot;) ') "))",
       R"(url("data:,"))"},
  };
  for (const Case& c : nested) {
    const std::string stripped = StripInline(c.doc);
    EXPECT_EQ(stripped, c.want) << c.doc;
    EXPECT_EQ(StripInline(stripped), stripped) << c.doc;
  }
}

// The passes as their patterns define them, run with RE2, for comparison
// with the hand-written scanners.
class Reference {
 public:
  // The captures are views into the searched text, so subtracting the start of m[0] from the start
  // of a capture gives its offset inside the copy in `whole`.
  std::string Rewrite(std::string_view s, const URIRewrite& g) const {
    const std::string first = Replace(*url_, s, [&](const re2::StringPiece* m) {
      std::string whole(m[0]);
      for (int k = 1; k <= 4; ++k) {
        // A group that took no part in the match has null data. The four alternatives exclude each
        // other, so the first group with data is the URI and the loop can stop there.
        if (m[k].data() == nullptr) continue;
        if (auto fresh = g(m[k])) {
          whole.replace(m[k].data() - m[0].data(), m[k].size(), *fresh);
        }
        break;
      }
      return whole;
    });
    // The second pass searches `first`, so URIs emptied by the first pass are seen here in their
    // new form.
    return Replace(*attr_, first, [&](const re2::StringPiece* m) {
      std::string whole(m[0]);
      // The test is for null data, not for emptiness: src="" matches group 2 with an empty text,
      // and must not fall through to group 3.
      const re2::StringPiece value = m[2].data() ? m[2] : m[3];
      // Group 1 also holds the leading white space, the equals sign and the space around it.
      // Removing those and lowering the case turns " SRCSET = " into "srcset".
      std::string name(m[1]);
      RE2::GlobalReplace(&name, *space_or_eq_, "");
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      std::optional<std::string> fresh;
      if (name == "srcset") {
        // A srcset value can hold several URIs, so it gets its own search and replace. A URI that
        // `g` declines is put back as it was, and the descriptors between matches are copied.
        fresh = Replace(*srcset_, value, [&](const re2::StringPiece* u) {
          return g(u[0]).value_or(std::string(u[0]));
        });
      } else if (RE2::PartialMatch(value, *data_value_)) {
        std::string trimmed(value);
        RE2::GlobalReplace(&trimmed, *trim_, "");
        // When `g` declines, `fresh` stays empty and the original value is kept, including the
        // white space that was trimmed only for the call.
        fresh = g(trimmed);
      }
      if (fresh)
        whole.replace(value.data() - m[0].data(), value.size(), *fresh);
      return whole;
    });
  }

  std::string Strip(std::string_view s) const {
    const URIRewrite decide =
        [](std::string_view uri) -> std::optional<std::string> {
      if (uri == kImagePlaceholder) return std::string(uri);
      std::string declared;
      // Takes what stands between "data:" and the first semicolon or comma:
      // "application/octet-stream" for a typical binary URI, an empty text for "data:,x".
      RE2::PartialMatch(uri, R"((?i)^data:([^;,]*))", &declared);
      for (char& c : declared) c = static_cast<char>(std::tolower(c));
      // A declared image is settled before any decoding, so data:image/png;base64,@@ becomes the
      // placeholder although its payload is not base64.
      if (declared.starts_with("image/")) return std::string(kImagePlaceholder);
      auto body = DecodeDataURI(uri);
      // A body that can't be decoded has no bytes to recognise and falls through to the empty URI.
      if (body && SniffType(*body).starts_with("image/")) {
        return std::string(kImagePlaceholder);
      }
      return std::string(kEmptyDataURI);
    };
    // Dereferencing is sound because `decide` returns a text on every path.
    return Replace(*long_, Rewrite(s, decide),
                   [&](const re2::StringPiece* m) { return *decide(m[0]); });
  }

 private:
  using Make = std::function<std::string(const re2::StringPiece*)>;

  static std::string Replace(const RE2& re, std::string_view s, const Make& f) {
    // One slot more than the groups, because m[0] is the whole match.
    const int n = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m(static_cast<size_t>(n));
    std::string out;
    // `pos` is where the next search starts and `copied` is the end of the input already written
    // out. They differ only after an empty match.
    size_t pos = 0, copied = 0;
    while (pos <= s.size() &&
           re.Match(s, pos, s.size(), RE2::UNANCHORED, m.data(), n)) {
      const size_t b = static_cast<size_t>(m[0].data() - s.data());
      out.append(s.substr(copied, b - copied));
      out += f(m.data());
      copied = b + m[0].size();
      // After an empty match the search must move on by one or it would find the same place for
      // ever. `copied` stays behind, so the character stepped over is still written by the next
      // append.
      pos = m[0].empty() ? copied + 1 : copied;
    }
    // The text after the last match, or the whole input when nothing matched.
    out.append(s.substr(copied));
    return out;
  }

  // The quoted branches can't run past their own quote, but the entity branch is only lazy: it
  // passes an &quot; that no closing parenthesis follows. In url(&quot;data:a&quot;b&quot;) the
  // group is data:a&quot;b.
  std::unique_ptr<RE2> url_ = js::MustCompile(
      R"re((?i)url\(\s*(?:"(data:[^"]*)"|'(data:[^']*)'|&quot;(data:[\s\S]*?)&quot;|(data:[^"'()\s]*))\s*\))re");
  // The name must directly follow a white-space character, which is why data-src does not count as
  // src.
  std::unique_ptr<RE2> attr_ = js::MustCompile(
      R"re((?i)(\s(?:src|href|xlink:href|poster|background|srcset)\s*=\s*)(?:"([^"]*)"|'([^']*)'))re");
  // Type and parameters may be missing, so data:;base64,AAAA matches. A parameter without an
  // equals sign, as in data:image/png;x;base64,AAAA, prevents the match. The next pattern differs
  // only in asking for 64 payload characters.
  std::unique_ptr<RE2> srcset_ = std::make_unique<RE2>(
      R"re((?i)data:[\w.+-]*/?[\w.+-]*(?:;[\w.+-]+=[\w.+-]+)*;base64,[A-Za-z0-9+/=]+)re");
  std::unique_ptr<RE2> long_ = std::make_unique<RE2>(
      R"re((?i)data:[\w.+-]*/?[\w.+-]*(?:;[\w.+-]+=[\w.+-]+)*;base64,[A-Za-z0-9+/=]{64,})re");
  std::unique_ptr<RE2> data_value_ = js::MustCompile(R"re((?i)^\s*data:)re");
  std::unique_ptr<RE2> trim_ = js::MustCompile(R"re(^\s+|\s+$)re");
  std::unique_ptr<RE2> space_or_eq_ = js::MustCompile(R"re(\s|=)re");
};

// Random texts: forms that the passes look for, each piece sometimes left
// out or swapped for another, between pieces of junk.
std::string RandomText(std::mt19937& rng) {
  using Pieces = std::vector<std::string>;
  static const Pieces junk = {
      "url(",     "\"",    "'", "&quot;", "data:", "AAAA",     "=",
      ",",        "(",     ")", " ",      "\n",    "\xc2\xa0", "\xe2\x80\xa8",
      "\xc3\xa9", " src=", "&", "x"};
  static const Pieces spaces = {"", " ", "\t\n", "\xc2\xa0", "\xef\xbb\xbf"};
  static const Pieces quotes = {"\"", "'", "&quot;", "&QUOT;", ""};
  // The last two names are ones the attribute pass must leave alone.
  static const Pieces names = {"src",        "SRC",     "href",
                               "xlink:href", "poster",  "background",
                               "srcset",     "content", "data-src"};
  static const Pieces types = {"image/png",  "IMAGE/GIF",
                               "font/woff2", "",
                               "text/plain", "application/octet-stream"};
  static const Pieces params = {"", ";a=b", ";charset=utf-8", ";x"};
  // The run of 64 letters sits exactly on the third pass's limit. The last payload is broken by a
  // line feed, where a base64 run has to end.
  static const Pieces payloads = {kPngBase64, "AAAA", std::string(64, 'A'),
                                  "@@",       kWoff2, "iVBOR\nw0K"};
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  auto any = [&](const Pieces& p) -> const std::string& {
    return p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng)];
  };
  // Each piece is now and then left out or replaced by junk.
  auto piece = [&](const std::string& s) -> std::string {
    // Two separate draws: 6 in 100 pieces vanish and 4 in 100 of the rest become junk, so about 90
    // in 100 stay as given.
    if (chance(6)) return "";
    if (chance(4)) return any(junk);
    return s;
  };
  auto uri = [&] {
    std::string u = piece(chance(80) ? "data:" : "DATA:") + piece(any(types)) +
                    piece(any(params));
    if (chance(75)) {
      u += piece(chance(80) ? ";base64," : ";BASE64,") + piece(any(payloads));
    } else {
      u += piece(",") + piece(chance(50) ? "%3Csvg%3E" : "hello%20x");
    }
    return u;
  };
  std::string out;
  for (int n = std::uniform_int_distribution<int>(1, 6)(rng); n > 0; --n) {
    out += any(junk);
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
      case 0: {
        const std::string& q = any(quotes);
        // The closing quote is drawn anew one time in ten, which yields forms opened with one kind
        // of quote and closed with another.
        out += piece(chance(70) ? "url(" : "URL(") + piece(any(spaces)) +
               piece(q) + uri() + piece(chance(90) ? q : any(quotes)) +
               piece(any(spaces)) + piece(")");
        break;
      }
      case 1: {
        const std::string q = chance(60) ? "\"" : "'";
        out += piece(any(spaces)) + piece(any(names)) + piece(any(spaces)) +
               piece("=") + piece(any(spaces)) + piece(q) + piece(any(spaces)) +
               uri();
        // The second URI is added whatever the attribute's name, so src and href also get values
        // shaped like a srcset list.
        if (chance(40)) out += piece(" 2x, ") + uri() + piece(" 3x");
        out += piece(q);
        break;
      }
      default:
        out += uri();
    }
  }
  return out;
}

TEST(Rewrite, MatchesThePatterns) {
  const Reference ref;
  // Some URIs are kept as they are, to cover that path too.
  const URIRewrite mark =
      [](std::string_view uri) -> std::optional<std::string> {
    // Replacing a URI by its length makes a match that is one character too long or short visible.
    // A URI of 9 characters is kept, one of 10 becomes "[10]".
    if (uri.size() % 3 == 0) return std::nullopt;
    return "[" + std::to_string(uri.size()) + "]";
  };
  // The fixed seed makes a failure repeatable with the same build. Another standard library may
  // draw other texts from it, since the distributions' results are not laid down by the standard.
  std::mt19937 rng(7);
  for (int i = 0; i < 30000; ++i) {
    const std::string text = RandomText(rng);
    ASSERT_EQ(Rewrite(text, mark), ref.Rewrite(text, mark)) << text;
    ASSERT_EQ(StripInline(text), ref.Strip(text)) << text;
  }
}

TEST(StripInline, HostileTextsStayLinear) {
  // The first text is 200,000 times 10 characters. Reading on to the end from each occurrence
  // would take about 200 billion steps, so a scanner that does so shows as a test that hardly
  // ends. No time is measured.
  const int n = 200000;
  auto repeat = [](std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
  };
  const std::string png = "data:image/png;base64," + kPngBase64;
  // Each of these makes a scanner that starts over at every occurrence
  // read the rest of the text again; a match after them keeps a pattern
  // engine from giving up early.
  for (const std::string& text :
       {repeat("url(\"data:", n) + "url(" + png + ")",
        repeat("url('data:", n) + "url(" + png + ")",
        repeat("url(&quot;data:", n) + "url(" + png + ")",
        repeat("url(data:", n) + repeat(" ", n) + "url(" + png + ")",
        repeat(" src=\"", n) + " src='" + png + "'",
        "<a" + repeat(" src=" + std::string(100, ' '), n / 100) + " src='" +
            png + "'",
        repeat("data:image/png;a=b;", n) + png,
        repeat("data:image/png;base64,", n) + png}) {
    const std::string out = StripInline(text);
    // Only the start of the text goes into the message, as the texts run to millions of
    // characters.
    EXPECT_NE(out.find(P), std::string::npos) << text.substr(0, 30);
  }
}

}  // namespace
}  // namespace kst::share
