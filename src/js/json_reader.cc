// JSON reading: Parse and ParseObject (json.h).
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "js/json.h"
#include "js/number.h"
#include "js/string_scan.h"
#include "js/utf8.h"

namespace kst::js {

namespace {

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

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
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
  // A container being filled. Its members wait on the reader's scratch
  // stacks from `base` on, so the finished container is allocated once at
  // its exact size; an array that fills the element stack from its start
  // takes the stack over instead. An object's member is placed on the
  // stack as soon as its name is read, and its value lands in it there.
  struct Frame {
    bool is_object;
    size_t base;
  };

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
    std::vector<Frame> stack;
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
        if (stack.empty()) return true;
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
      const int h = pos_ + i < in_.size() ? HexDigitValue(in_[pos_ + i]) : -1;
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

}  // namespace kst::js
