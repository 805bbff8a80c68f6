/*
 * Turns property-list XML into a map of the outer dictionary's keys in one forward pass, building
 * no tree. Reader holds the position in the text, which both Next and TextUntil move on, so
 * callers must ask in document order: a start tag first, then the text or the elements inside it.
 * ParsePlist finds the outer dictionary and then takes key and value in turn, leaving the value to
 * ReadValue, which steps over nested containers. The first failure ends the parse, and no partial
 * map comes back.
 */
#include "mac/platform/headless/bundle/plist.h"

#include <charconv>
#include <optional>

namespace kst::mac::headless {
namespace {

// Walks the XML text one element at a time. Only what an Info.plist holds
// is understood: the prolog, comments, and elements without attributes
// (beside the plist element's version).
class Reader {
 public:
  // Keeps only a view, so the XML text must outlive the reader.
  explicit Reader(std::string_view xml) : xml_(xml) {}

  struct Tag {
    std::string name;  // without the slash of an end tag
    bool end = false;
    bool empty = false;  // <true/>
  };

  // The next tag, skipping text between tags, the prolog and comments.
  Result<std::optional<Tag>> Next() {
    while (true) {
      size_t lt = xml_.find('<', pos_);
      // Running out of tags is an empty optional, not an error; the caller decides what the
      // missing tag means.
      if (lt == std::string_view::npos) return std::optional<Tag>();
      // Comments are tested before the search for '>', since they may hold '>' or whole tags. The
      // search for their end starts past the four opening characters, so the opening dashes can't
      // serve as the closing ones.
      if (xml_.substr(lt).starts_with("<!--")) {
        size_t close = xml_.find("-->", lt + 4);
        if (close == std::string_view::npos)
          return Fail(Where("open comment", lt));
        pos_ = close + 3;
        continue;
      }
      size_t gt = xml_.find('>', lt);
      if (gt == std::string_view::npos) return Fail(Where("open tag", lt));
      std::string_view inner = xml_.substr(lt + 1, gt - lt - 1);
      pos_ = gt + 1;
      if (inner.starts_with('?') || inner.starts_with('!')) continue;
      Tag tag;
      if (inner.starts_with('/')) {
        tag.end = true;
        inner.remove_prefix(1);
      }
      if (inner.ends_with('/')) {
        tag.empty = true;
        inner.remove_suffix(1);
      }
      // Cuts off attributes: plist version="1.0" becomes plist.
      tag.name = std::string(inner.substr(0, inner.find_first_of(" \t\r\n")));
      last_ = lt;
      return std::optional<Tag>(std::move(tag));
    }
  }

  // The text up to the end tag `name`, with its entities decoded.
  Result<std::string> TextUntil(std::string_view name) {
    std::string close = "</" + std::string(name) + ">";
    size_t end = xml_.find(close, pos_);
    if (end == std::string_view::npos) {
      return Fail(Where("no " + close, pos_));
    }
    std::string_view raw = xml_.substr(pos_, end - pos_);
    // Moves past the end tag too, so Next doesn't return it afterwards.
    pos_ = end + close.size();
    return Decode(raw);
  }

  std::string Where(std::string_view what, size_t at) const {
    return "plist: " + std::string(what) + " at byte " + std::to_string(at);
  }
  size_t last() const { return last_; }

 private:
  // One pass that never looks again at its own output: &amp;lt; becomes &lt; and is not decoded a
  // second time.
  static std::string Decode(std::string_view raw) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'},
        {"&lt;", '<'},
        {"&gt;", '>'},
        {"&quot;", '"'},
        {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      bool replaced = false;
      if (raw[i] == '&') {
        for (const auto& [entity, c] : kEntities) {
          if (raw.substr(i).starts_with(entity)) {
            out += c;
            i += entity.size();
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) out += raw[i++];
    }
    return out;
  }

  std::string_view xml_;
  size_t pos_ = 0;
  size_t last_ = 0;
};

// Skips the rest of a container whose start tag was just read.
Status SkipContainer(Reader& r, const std::string& name) {
  // The start tag already read counts as one. For a dict holding one array the depth goes 1, 2, 1,
  // 0.
  int depth = 1;
  while (depth > 0) {
    auto tag = r.Next();
    if (!tag) return Fail(tag.error());
    if (!*tag) return Fail(r.Where("no </" + name + ">", r.last()));
    // An empty array or dict has no end tag to bring the depth back down, so it must not be
    // counted.
    if ((*tag)->empty) continue;
    if ((*tag)->name == "array" || (*tag)->name == "dict") {
      depth += (*tag)->end ? -1 : 1;
    }
  }
  return {};
}

// Reads the value that `tag` opens and leaves the reader after its end tag, where ParsePlist
// expects the next key.
Result<PlistValue> ReadValue(Reader& r, const Reader::Tag& tag) {
  if (tag.end) return Fail(r.Where("value expected", r.last()));
  if (tag.name == "true" || tag.name == "false") {
    if (!tag.empty) {
      auto rest = r.TextUntil(tag.name);
      if (!rest) return Fail(rest.error());
    }
    return PlistValue(tag.name == "true");
  }
  if (tag.name == "string") {
    if (tag.empty) return PlistValue(std::string());
    auto text = r.TextUntil("string");
    if (!text) return Fail(text.error());
    return PlistValue(std::move(*text));
  }
  if (tag.name == "integer" || tag.name == "real") {
    auto text = r.TextUntil(tag.name);
    if (!text) return Fail(text.error());
    double number = 0;
    auto [end, ec] =
        std::from_chars(text->data(), text->data() + text->size(), number);
    // from_chars stops at the first character it can't use, so the end is checked as well: 4x
    // gives 4 but leaves the x, and fails.
    if (ec != std::errc() || end != text->data() + text->size()) {
      return Fail(r.Where("bad number \"" + *text + "\"", r.last()));
    }
    return PlistValue(number);
  }
  if (tag.name == "array" || tag.name == "dict") {
    if (!tag.empty) {
      if (auto skipped = SkipContainer(r, tag.name); !skipped) {
        return Fail(skipped.error());
      }
    }
    return PlistValue(OtherValue{});
  }
  if (tag.name == "date" || tag.name == "data") {
    if (!tag.empty) {
      auto text = r.TextUntil(tag.name);
      if (!text) return Fail(text.error());
    }
    return PlistValue(OtherValue{});
  }
  return Fail(r.Where("unknown element <" + tag.name + ">", r.last()));
}

}  // namespace

Result<std::map<std::string, PlistValue>> ParsePlist(std::string_view xml) {
  Reader r(xml);
  // Up to the outer dictionary.
  while (true) {
    auto tag = r.Next();
    if (!tag) return Fail(tag.error());
    if (!*tag) return Fail("plist: no dictionary");
    if ((*tag)->name == "plist" && !(*tag)->end) continue;
    if ((*tag)->name == "dict" && !(*tag)->end) {
      if ((*tag)->empty) return std::map<std::string, PlistValue>();
      break;
    }
    return Fail(r.Where("dictionary expected", r.last()));
  }
  std::map<std::string, PlistValue> members;
  while (true) {
    auto tag = r.Next();
    if (!tag) return Fail(tag.error());
    if (!*tag) return Fail("plist: no </dict>");
    // An end tag seen here is the outer one, since ReadValue has consumed those of nested
    // dictionaries. Text after it isn't read.
    if ((*tag)->name == "dict" && (*tag)->end) return members;
    if ((*tag)->name != "key" || (*tag)->end || (*tag)->empty) {
      return Fail(r.Where("key expected", r.last()));
    }
    auto key = r.TextUntil("key");
    if (!key) return Fail(key.error());
    auto value_tag = r.Next();
    if (!value_tag) return Fail(value_tag.error());
    if (!*value_tag) return Fail("plist: no value for key " + *key);
    auto value = ReadValue(r, **value_tag);
    if (!value) return Fail(value.error());
    // A repeated key keeps its last value.
    members[*key] = std::move(*value);
  }
}

}  // namespace kst::mac::headless
