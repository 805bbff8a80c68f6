// JSON writing: Stringify, StringifyLine and Quote (json.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "js/json.h"
#include "js/number.h"
#include "js/string_scan.h"

namespace kst::js {

namespace {

// The text being written. Bytes go through a cursor into room made ahead,
// so that most of them cost a store rather than a call that checks the
// room. This is the one scratch a thread keeps between texts: the room of
// its last text, while it is small, so that the hub's lines are written
// without growing it. A text written while another is open (none is today)
// only starts with no room.
class TextOut {
 public:
  TextOut() {
    room_.swap(Spare());
    if (room_.capacity < kFirstRoom) room_ = Room::Make(kFirstRoom);
    at_ = room_.data.get();
    end_ = at_ + room_.capacity;
  }
  ~TextOut() {
    if (room_.capacity <= kKeepRoom) room_.swap(Spare());
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  // The cursor, with room for `n` bytes after it: write them, then Done.
  char* Need(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
    return at_;
  }
  // Where what was written through Need's cursor ends.
  void Done(char* at) { at_ = at; }

  void Put(char c) {
    *Need(1) = c;
    ++at_;
  }
  void Put(std::string_view s) {
    if (s.empty()) return;  // an empty view may hold no address at all
    std::memcpy(Need(s.size()), s.data(), s.size());
    at_ += s.size();
  }

  // Valid until this is written to again or ends.
  std::string_view text() const {
    return {room_.data.get(), static_cast<size_t>(at_ - room_.data.get())};
  }

 private:
  static constexpr size_t kFirstRoom = 1 << 10;
  // The room a thread keeps: enough for the hub's lines. A larger text's
  // room goes with it, or the thread that sends picks would hold one the
  // size of its largest pick for its whole life.
  static constexpr size_t kKeepRoom = 64 << 10;

  struct Room {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    static Room Make(size_t capacity) {
      return {std::make_unique_for_overwrite<char[]>(capacity), capacity};
    }
    void swap(Room& other) noexcept {
      data.swap(other.data);
      std::swap(capacity, other.capacity);
    }
  };
  static Room& Spare() {
    thread_local Room spare;
    return spare;
  }

  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = static_cast<size_t>(at_ - room_.data.get());
    Room grown = Room::Make(std::max(room_.capacity * 2, used + n));
    std::memcpy(grown.data.get(), room_.data.get(), used);
    room_.swap(grown);
    at_ = room_.data.get() + used;
    end_ = room_.data.get() + room_.capacity;
  }

  Room room_;
  char* at_;
  char* end_;
};

// Bytes that Quote escapes: control characters, '"' and '\'.
struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) escape[i] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// The longest escape: \u00XX.
constexpr size_t kMaxEscape = 6;

// The offset of the first byte at or after `i` that Quote escapes;
// s.size() when there is none.
size_t FindEscape(std::string_view s, size_t i) {
  // The end of a string: a look at each byte costs less than the wide
  // search, which also stops at every byte beyond ASCII.
  if (s.size() - i < 16) {
    while (i < s.size() && !kEscape.escape[static_cast<unsigned char>(s[i])]) {
      ++i;
    }
    return i;
  }
  for (i = FindStringStop(s, i); i < s.size(); i = FindStringStop(s, i)) {
    if (kEscape.escape[static_cast<unsigned char>(s[i])]) return i;
    // Text beyond ASCII is copied as it stands, with the run around it.
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) ++i;
  }
  return s.size();
}

// Writes the escape of byte `b` at `at`; the end of what was written.
char* WriteEscape(char* at, unsigned char b) {
  *at++ = '\\';
  switch (b) {
    case '"':
    case '\\':
      *at++ = static_cast<char>(b);
      return at;
    case '\b':
      *at++ = 'b';
      return at;
    case '\f':
      *at++ = 'f';
      return at;
    case '\n':
      *at++ = 'n';
      return at;
    case '\r':
      *at++ = 'r';
      return at;
    case '\t':
      *at++ = 't';
      return at;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      *at++ = 'u';
      *at++ = '0';
      *at++ = '0';
      *at++ = kHex[b >> 4];
      *at++ = kHex[b & 15];
      return at;
    }
  }
}

// The JSON string literal of `s`.
void QuoteTo(TextOut& out, std::string_view s) {
  // Names and short values, most of what is written: one pass copies and
  // checks each byte, in room for the longest text they can take.
  if (s.size() < 16) {
    char* at = out.Need(s.size() * kMaxEscape + 2);
    *at++ = '"';
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (kEscape.escape[b]) [[unlikely]] {
        at = WriteEscape(at, b);
      } else {
        *at++ = c;
      }
    }
    *at++ = '"';
    out.Done(at);
    return;
  }
  // Room for a string with nothing to escape, the common case; each escape
  // makes room for itself and what follows it.
  char* at = out.Need(s.size() + 2);
  *at++ = '"';
  size_t run = 0;
  for (size_t i = FindEscape(s, 0); i < s.size(); i = FindEscape(s, i)) {
    at = std::copy_n(s.data() + run, i - run, at);
    out.Done(at);
    at = WriteEscape(out.Need(kMaxEscape + (s.size() - i - 1) + 1),
                     static_cast<unsigned char>(s[i]));
    run = ++i;
  }
  at = std::copy_n(s.data() + run, s.size() - run, at);
  *at++ = '"';
  out.Done(at);
}

// Writes without recursion: the containers being written wait on a stack
// of their own, so any depth the reader accepts (and deeper) is written on
// a fixed amount of the thread's stack.
class Writer {
 public:
  Writer(TextOut& out, std::string_view indent) : out_(out), indent_(indent) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Write(const Value& root) {
    Open(root, 0);
    while (!open_.empty()) {
      Frame& f = open_.back();
      const Value* next = f.array ? NextElement(f) : NextMember(f);
      if (next == nullptr) {
        Close(f);
        if (f.keys != nullptr) key_lists_.pop_back();
        open_.pop_back();
      } else {
        Open(*next, f.depth + 1);  // may move `f`; not used after
      }
    }
  }

 private:
  using Member = std::pair<std::string, Value>;

  // An array or object whose members are being written. The containers
  // belong to the value being written, which nobody changes meanwhile, so
  // their members are taken once, where they lie. Plain data, so that the
  // stack moves it as bytes.
  struct Frame {
    const Value* elements = nullptr;  // an array's
    const Member* members = nullptr;  // an object's, in insertion order
    const Object* object = nullptr;
    // Property order, taken only when it differs from insertion order: the
    // last of key_lists_.
    const std::string* keys = nullptr;
    size_t count = 0;
    size_t next = 0;
    int depth = 0;
    bool array = false;
    bool first = true;
  };

  // Writes a primitive whole; an array or object is begun and left open.
  void Open(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::kUndefined:
      case Value::Kind::kNull:
        out_.Put("null");
        return;
      case Value::Kind::kBoolean:
        out_.Put(v.AsBool() ? std::string_view("true") : "false");
        return;
      case Value::Kind::kNumber: {
        const double d = v.AsNumber();
        if (std::isfinite(d)) {
          out_.Done(WriteNumber(out_.Need(kMaxNumberText), d));
        } else {
          out_.Put("null");
        }
        return;
      }
      case Value::Kind::kString:
        QuoteTo(out_, v.AsString());
        return;
      case Value::Kind::kArray: {
        const Array& a = v.AsArray();
        if (a.empty()) {
          out_.Put("[]");
          return;
        }
        out_.Put('[');
        open_.push_back({.elements = a.data(),
                         .count = a.size(),
                         .depth = depth,
                         .array = true});
        return;
      }
      case Value::Kind::kObject: {
        // '{' waits for the first member that is written: an object of
        // undefined members only writes "{}".
        const Object& o = v.AsObject();
        const auto entries = o.Entries();
        Frame f{.members = entries.data(),
                .object = &o,
                .count = entries.size(),
                .depth = depth};
        if (o.HasIndexKeys()) {
          key_lists_.push_back(o.Keys());
          f.keys = key_lists_.back().data();
        }
        open_.push_back(f);
        return;
      }
    }
  }

  const Value* NextElement(Frame& f) {
    if (f.next == f.count) return nullptr;
    if (f.next > 0) out_.Put(',');
    NewLine(f.depth + 1);
    return &f.elements[f.next++];
  }

  // The next member that is not undefined, its key written; null at the
  // end.
  const Value* NextMember(Frame& f) {
    while (f.next < f.count) {
      const size_t at = f.next++;
      const std::string& key =
          f.keys == nullptr ? f.members[at].first : f.keys[at];
      const Value& value =
          f.keys == nullptr ? f.members[at].second : f.object->Get(key);
      if (value.IsUndefined()) continue;
      out_.Put(f.first ? '{' : ',');
      f.first = false;
      NewLine(f.depth + 1);
      QuoteTo(out_, key);
      out_.Put(':');
      if (!indent_.empty()) out_.Put(' ');
      return &value;
    }
    return nullptr;
  }

  void Close(const Frame& f) {
    if (!f.array && f.first) {
      out_.Put("{}");
      return;
    }
    NewLine(f.depth);
    out_.Put(f.array ? ']' : '}');
  }

  void NewLine(int depth) {
    if (indent_.empty()) return;
    out_.Put('\n');
    for (int i = 0; i < depth; ++i) out_.Put(indent_);
  }

  TextOut& out_;
  std::string_view indent_;
  std::vector<Frame> open_;
  // The property orders of the open objects that need one, innermost last.
  // A list's elements stay where they are when this grows.
  std::vector<std::vector<std::string>> key_lists_;
};

// The text of `v`, then `line_end`, in a string of their exact size.
std::string WriteText(const Value& v, std::string_view indent,
                      std::string_view line_end) {
  TextOut out;
  Writer(out, indent).Write(v);
  out.Put(line_end);
  return std::string(out.text());
}

}  // namespace

std::string Stringify(const Value& v, std::string_view indent) {
  return WriteText(v, indent, {});
}

std::string StringifyLine(const Value& v) { return WriteText(v, {}, "\n"); }

void Quote(std::string& buffer, std::string_view s) {
  TextOut out;
  QuoteTo(out, s);
  buffer.append(out.text());
}

std::string QuoteString(std::string_view s) {
  TextOut out;
  QuoteTo(out, s);
  return std::string(out.text());
}

}  // namespace kst::js
