#include "js/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <utility>

#include "js/number.h"
#include "js/string_scan.h"
#include "js/utf8.h"

namespace kst::js {

namespace {

// ---- reading ----

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Describe(std::string_view in, size_t at) {
  if (at >= in.size()) {
    return fmt::format("unexpected end of JSON input at offset {}", at);
  }
  const auto c = static_cast<unsigned char>(in[at]);
  if (c >= 0x20 && c < 0x7f) {
    return fmt::format("invalid character '{}' at offset {}",
                       static_cast<char>(c), at);
  }
  return fmt::format("invalid byte 0x{:02x} at offset {}", c, at);
}

// Clears a scratch stack and gives its room to `spare`, the thread's, for
// the next call, unless it has grown past `keep` entries: small stacks,
// the common case, then cost the next call no allocation, and a stack
// grown large is let go rather than held by the thread.
template <class Stack>
void KeepIfSmall(Stack& mine, Stack& spare, size_t keep) {
  mine.clear();
  if (mine.capacity() <= keep) mine.swap(spare);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {
    Spare& spare = SpareStacks();
    values_.swap(spare.values);
    members_.swap(spare.members);
    frames_.swap(spare.frames);
  }
  ~Reader() {
    Spare& spare = SpareStacks();
    KeepIfSmall(values_, spare.values, kKeepStack);
    KeepIfSmall(members_, spare.members, kKeepStack);
    KeepIfSmall(frames_, spare.frames, kKeepStack);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<Value> ReadDocument() {
    Value v;
    if (!ReadValue(v)) return Fail(std::move(error_));
    SkipWs();
    if (pos_ < in_.size() && StartsToken()) {
      return Fail("unexpected data after JSON");
    }
    return v;
  }

 private:
  // A container being filled. Its members wait on the shared scratch
  // stacks from `base` on, so the finished container is allocated once at
  // its exact size; an array that fills the element stack from its start
  // takes the stack over instead. An object's member is placed on the
  // stack as soon as its name is read, and its value lands in it there.
  struct Frame {
    bool is_object;
    size_t base;
  };

  // The element, member and frame stacks of the thread's last parse, kept
  // while they are small: a request line, the common case, then allocates
  // nothing beyond its value's own. Stacks grown large are given back.
  struct Spare {
    Array values;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Frame> frames;
  };
  static constexpr size_t kKeepStack = 64;
  static Spare& SpareStacks() {
    thread_local Spare spare;
    return spare;
  }

  void SkipWs() {
    // Compact text has no whitespace between tokens, and every whitespace
    // byte is at most ' ': one comparison answers for most tokens.
    while (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) <= ' ' &&
           IsWs(in_[pos_])) {
      ++pos_;
    }
  }

  // The steps below return false on failure, with the error kept here:
  // a plain flag costs the many successful steps less than a Status.
  bool Bad() {
    error_ = Error(Describe(in_, pos_));
    return false;
  }

  Value Finish(const Frame& f) {
    if (f.is_object) {
      // A repeated name keeps its first place and takes its last value.
      Object o = Object::FromMembers(std::span(members_).subspan(f.base));
      members_.resize(f.base);
      return Value(std::move(o));
    }
    if (f.base == 0 && values_.size() >= values_.capacity() / 2) {
      // The elements are all the stack holds and fill most of it: it
      // becomes the array as it stands, without a copy of every element.
      return Value(std::exchange(values_, {}));
    }
    Array elements(std::make_move_iterator(values_.begin() + f.base),
                   std::make_move_iterator(values_.end()));
    values_.resize(f.base);
    return Value(std::move(elements));
  }

  // Hands a finished value to the container waiting for it (the member
  // its name made, or a new element), or to `out` at the top.
  template <class T>
  void Put(const std::vector<Frame>& stack, Value& out, T&& value) {
    if (stack.empty()) {
      out = Value(std::forward<T>(value));
    } else if (stack.back().is_object) {
      // The member's value is still the undefined it was made with: built
      // over it in place, it is neither moved nor assigned.
      Value& slot = members_.back().second;
      std::destroy_at(&slot);
      std::construct_at(&slot, std::forward<T>(value));
    } else {
      values_.emplace_back(std::forward<T>(value));
    }
  }

  // Reads one value into `out`, without recursion: containers being filled
  // wait on an explicit stack.
  // Not inlined into its one caller, so that what it calls inlines into
  // it: the reading loop is the hot path.
  [[gnu::noinline]] bool ReadValue(Value& out) {
    // A local while it is filled, where the loop keeps its ends in
    // registers. The thread's spare lends its room; a value read whole
    // gives it back (a failed read lets it go).
    std::vector<Frame> stack;
    stack.swap(frames_);
    for (;;) {
      // Read a value and hand it on.
      SkipWs();
      if (pos_ >= in_.size()) return Bad();
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          error_ =
              Error(fmt::format("JSON nested too deeply at offset {}", pos_));
          return false;
        }
        ++pos_;
        SkipWs();
        const Frame f{c == '{', c == '{' ? members_.size() : values_.size()};
        const char close = c == '{' ? '}' : ']';
        if (pos_ < in_.size() && in_[pos_] == close) {
          ++pos_;
          Put(stack, out, Finish(f));
        } else {
          if (f.is_object) {
            if (!ReadKey()) return false;
          }
          stack.push_back(f);
          continue;
        }
      } else if (c == '"') {
        // Plain text, the common case, is made into the value in place.
        const size_t run = FindStringStop(in_, pos_ + 1);
        if (run < in_.size() && in_[run] == '"') {
          Put(stack, out, in_.substr(pos_ + 1, run - pos_ - 1));
          pos_ = run + 1;
        } else {
          std::string s;
          if (!ReadString(s)) return false;
          Put(stack, out, std::move(s));
        }
      } else if (c == '-' || IsDigit(c)) {
        double d;
        if (!ReadNumber(d)) return false;
        Put(stack, out, d);
      } else if (ReadLiteral("true")) {
        Put(stack, out, true);
      } else if (ReadLiteral("false")) {
        Put(stack, out, false);
      } else if (ReadLiteral("null")) {
        Put(stack, out, null);
      } else {
        return Bad();
      }

      // Then what follows it: the next member, or the end of containers.
      for (;;) {
        if (stack.empty()) {
          frames_.swap(stack);
          return true;
        }
        const Frame& top = stack.back();
        SkipWs();
        if (pos_ >= in_.size()) return Bad();
        const char d = in_[pos_];
        if (d == ',') {
          ++pos_;
          if (top.is_object) {
            SkipWs();
            if (!ReadKey()) return false;
          }
          break;  // read the next element
        }
        if (d == (top.is_object ? '}' : ']')) {
          ++pos_;
          Value v = Finish(top);
          stack.pop_back();
          Put(stack, out, std::move(v));
          continue;
        }
        return Bad();
      }
    }
  }

  // Reads `"name" :` with the position at the opening quote, into a new
  // member on the member stack. Inlined, as ReadNumber is, into the
  // reading loop: left as calls by the compiler, their saving and
  // restoring of registers cost a parse of many short names and numbers
  // about a tenth of its time.
  [[gnu::always_inline]] bool ReadKey() {
    if (pos_ >= in_.size() || in_[pos_] != '"') return Bad();
    // A plain name, the common case, is made in place as for values.
    const size_t run = FindStringStop(in_, pos_ + 1);
    if (run < in_.size() && in_[run] == '"') {
      members_.emplace_back(
          std::piecewise_construct,
          std::forward_as_tuple(in_.data() + pos_ + 1, run - pos_ - 1),
          std::forward_as_tuple());
      pos_ = run + 1;
    } else if (!ReadString(members_.emplace_back().first)) {
      return false;
    }
    SkipWs();
    if (pos_ >= in_.size() || in_[pos_] != ':') return Bad();
    ++pos_;
    return true;
  }

  bool ReadLiteral(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads four hex digits after "\u"; -1 when they are not there.
  int ReadHex4() {
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int h = pos_ + i < in_.size() ? HexValue(in_[pos_ + i]) : -1;
      if (h < 0) {
        pos_ += i;  // point the error at the offending character
        return -1;
      }
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  bool ReadString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain ASCII at once.
      const size_t run = FindStringStop(in_, pos_);
      out.append(in_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= in_.size()) return Bad();
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return Bad();
      if (b >= 0x80) {
        const Rune r = DecodeRune(in_, pos_);
        if (r.valid) {
          out.append(in_.data() + pos_, r.size);
        } else {
          AppendRune(out, kReplacement);
        }
        pos_ += r.size;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (pos_ >= in_.size()) return Bad();
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const int u = ReadHex4();
          if (u < 0) return Bad();
          char32_t cp = static_cast<char32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            const int low = ReadHex4();
            if (low < 0) return Bad();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // the next escape stands on its own
            }
          }
          AppendRune(out, cp);  // an unpaired surrogate becomes U+FFFD
          break;
        }
        default:
          --pos_;
          return Bad();
      }
    }
  }

  [[gnu::always_inline]] bool ReadNumber(double& out) {
    // The cursor is a local pointer here, kept in a register through the
    // digit loops.
    const char* const begin = in_.data();
    const char* const end = begin + in_.size();
    const char* const first = begin + pos_;
    const char* p = first;
    auto bad_at = [&](const char* at) {
      pos_ = static_cast<size_t>(at - begin);
      return Bad();
    };
    // The digits as one integer m (exact up to 19 of them), and the power
    // of ten it is scaled by.
    uint64_t m = 0;
    int digits = 0;
    int scale = 0;
    auto read_digits = [&] {
      for (; p < end && IsDigit(*p); ++p, ++digits) {
        m = m * 10 + static_cast<uint64_t>(*p - '0');
      }
    };
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p >= end) return bad_at(p);
    if (*p == '0') {
      ++p;
    } else if (IsDigit(*p)) {
      read_digits();
    } else {
      return bad_at(p);
    }
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || !IsDigit(*p)) return bad_at(p);
      const int before = digits;
      read_digits();
      scale = before - digits;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool down = p < end && *p == '-';
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || !IsDigit(*p)) return bad_at(p);
      int e = 0;
      for (; p < end && IsDigit(*p); ++p) {
        if (e < 100000) e = e * 10 + (*p - '0');  // far out of range
      }
      scale += down ? -e : e;
    }
    pos_ = static_cast<size_t>(p - begin);
    // m converts to a double with one rounding; and when it is at most
    // 2^53 and the power of ten is exact too, one multiplication or
    // division rounds once as well, so the result is the correctly rounded
    // value of the text.
    if (digits <= 19 && (scale == 0 || (m <= (uint64_t{1} << 53) &&
                                        scale >= -22 && scale <= 22))) {
      double d = static_cast<double>(m);
      if (scale < 0) d /= kExactPowersOfTen[-scale];
      if (scale > 0) d *= kExactPowersOfTen[scale];
      out = negative ? -d : d;
      return true;
    }
    auto [ptr, ec] = std::from_chars(first, p, out);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the double range: strtod gives the infinity of the sign, or
      // zero for a literal too small.
      const std::string text(first, p);
      out = std::strtod(text.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != p) {
      return bad_at(first);
    }
    return true;
  }

  // Whether what follows begins with a complete JSON token: a bracket or
  // brace, a string, a number or a literal. What comes right after that
  // token does not count: "12x", "truex", "01" and "1.5.3" begin with the
  // tokens 12, true, 0 and 1.5. An unfinished one ("tru", "-", "1.") is
  // no token.
  bool StartsToken() {
    const size_t save = pos_;
    bool ok = false;
    const char c = in_[pos_];
    if (c == '{' || c == '[') {
      ok = true;
    } else if (c == '"') {
      std::string ignored;
      ok = ReadString(ignored);
    } else if (c == '-' || IsDigit(c)) {
      double ignored;
      ok = ReadNumber(ignored);
    } else {
      ok = ReadLiteral("true") || ReadLiteral("false") || ReadLiteral("null");
    }
    pos_ = save;
    return ok;
  }

  std::string_view in_;
  size_t pos_ = 0;
  Error error_;
  // The element stack is an array's own form, so that an array that is
  // the whole stack can become the value as it stands.
  Array values_;
  std::vector<std::pair<std::string, Value>> members_;
  std::vector<Frame> frames_;  // lent to ReadValue's stack
};

// ---- writing ----

// The text being written, in room the thread keeps between texts. Bytes go
// through a cursor into room made ahead, so that most of them cost a store
// rather than a call that checks the room. The room is taken from the
// thread for the text's life and given back after, so a text written while
// another is open (none is today) would only start with no room.
class TextOut {
 public:
  TextOut() {
    room_.swap(Spare());
    if (room_.capacity < kFirstRoom) room_ = Room::Make(kFirstRoom);
    at_ = room_.data.get();
    end_ = at_ + room_.capacity;
  }
  // A text written into a growing string is copied whole at every
  // doubling, each time into fresh pages the system must fault in: the
  // room is kept for the thread's next text instead, unless it grew past
  // kKeepRoom.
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
  Writer(TextOut& out, std::string_view indent) : out_(out), indent_(indent) {
    open_.swap(SpareFrames());
  }
  // The stack's room is kept for the thread's next text, as the text's own
  // is: a small value is then written without an allocation.
  ~Writer() { KeepIfSmall(open_, SpareFrames(), kKeepFrames); }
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

  static constexpr size_t kKeepFrames = 64;
  static std::vector<Frame>& SpareFrames() {
    thread_local std::vector<Frame> spare;
    return spare;
  }

  // Writing a large value waits mostly on memory: a member that is a
  // container or a long string is found only through the block it lives
  // in, whose head says how many members follow it (an object's may lie
  // in a further block). Loads that follow one another wait in turn;
  // asked for ahead, in two stages, they overlap instead: kFar members
  // ahead, the first line of a member's block; kNear ahead, once that line
  // has had time to arrive, the members it holds.
  static constexpr size_t kFar = 8;
  static constexpr size_t kNear = 3;
  static constexpr size_t kMembersBlock = 512;  // bytes asked for at most
  static void Prefetch(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kString:
        __builtin_prefetch(v.AsString().data());
        break;
      case Value::Kind::kArray:
        __builtin_prefetch(v.AsArray().data());
        break;
      case Value::Kind::kObject:
        __builtin_prefetch(v.AsObject().Address());
        break;
      default:
        break;
    }
  }
  static void PrefetchBlock(const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    for (size_t at = 0; at < std::min(bytes, kMembersBlock); at += 64) {
      __builtin_prefetch(p + at);
    }
  }
  static void PrefetchMembers(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kArray: {
        const Array& a = v.AsArray();
        PrefetchBlock(a.data(), a.size() * sizeof(Value));
        break;
      }
      case Value::Kind::kObject: {
        const auto entries = v.AsObject().Entries();
        PrefetchBlock(entries.data(), entries.size() * sizeof(entries[0]));
        break;
      }
      default:
        break;
    }
  }
  template <class M, class ValueOf>
  static void PrefetchAhead(const M* m, size_t count, size_t next,
                            ValueOf value_of) {
    if (next + kFar < count) Prefetch(value_of(m[next + kFar]));
    if (next + kNear < count) PrefetchMembers(value_of(m[next + kNear]));
  }
  static const Value& Self(const Value& v) { return v; }
  static const Value& Second(const Member& e) { return e.second; }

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
        for (size_t i = 0; i < std::min(a.size(), kFar); ++i) Prefetch(a[i]);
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
        for (size_t i = 0; i < std::min(entries.size(), kFar); ++i) {
          Prefetch(entries[i].second);
        }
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
    PrefetchAhead(f.elements, f.count, f.next, Self);
    if (f.next > 0) out_.Put(',');
    NewLine(f.depth + 1);
    return &f.elements[f.next++];
  }

  // The next member that is not undefined, its key written; null at the
  // end.
  const Value* NextMember(Frame& f) {
    while (f.next < f.count) {
      const size_t at = f.next++;
      PrefetchAhead(f.members, f.count, at, Second);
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

}  // namespace

Result<Value> Parse(std::string_view bytes) {
  // A value too large for the memory at hand is an error like any other:
  // a peer's line must not end the process that reads it.
  try {
    return Reader(bytes).ReadDocument();
  } catch (const std::bad_alloc&) {
    return Fail(Error("out of memory reading JSON",
                      std::make_shared<const OutOfMemory>()));
  }
}

Result<Object> ParseObject(std::string_view bytes) {
  auto v = Parse(bytes);
  if (!v) return std::unexpected(v.error());
  if (!v->IsObject()) return Fail("not an object");
  return v->AsObject();
}

namespace {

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
