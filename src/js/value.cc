#include "js/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "js/number.h"
#include "js/strings.h"

namespace kst::js {

namespace {

const Array kNoElements;
const std::string kNoString;

}  // namespace

const Value& UndefinedValue() {
  static const Value* v = new Value();
  return *v;
}

// ---- Value ----

Value::Value(const std::vector<std::string>& list)
    : Value(Array(list.begin(), list.end())) {}

Value::Value(const std::map<std::string, Value>& map) {
  Object o = NewObject();
  for (const auto& [k, v] : map) o.Set(k, v);
  v_ = std::move(o);
}

Value::Value(const std::unordered_map<std::string, Value>& map) {
  std::vector<const std::pair<const std::string, Value>*> sorted;
  sorted.reserve(map.size());
  for (const auto& kv : map) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return a->first < b->first; });
  Object o = NewObject();
  for (const auto* kv : sorted) o.Set(kv->first, kv->second);
  v_ = std::move(o);
}

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

double Value::AsNumber() const {
  const double* d = std::get_if<double>(&v_);
  return d ? *d : 0;
}

const std::string& Value::AsString() const& {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kNoString;
}

std::string Value::AsString() const&& {
  const Value& self = *this;
  return self.AsString();
}

const Array& Value::AsArray() const& {
  const auto* a = std::get_if<SharedArray>(&v_);
  return a != nullptr && *a != nullptr ? **a : kNoElements;
}

Array Value::AsArray() const&& {
  const Value& self = *this;
  return self.AsArray();
}

const Object& Value::AsObject() const& {
  static const Object* none = new Object();
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : *none;
}

Object Value::AsObject() const&& {
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : Object();
}

void Value::ReleaseContainer() noexcept {
  // Only a reference is ever moved or dropped here, never a container's
  // elements: whether another holder remains is known only to the
  // reference count's own atomic release, which frees a container after
  // every other thread's last use of it. (Reading the count to decide
  // would race with a holder on another thread letting go.)
  //
  // The list belongs to the outermost call on this thread and lives on its
  // stack, so a value freed while the thread or the process ends finds no
  // destroyed list.
  thread_local std::vector<Value>* pending = nullptr;
  if (pending != nullptr) {
    pending->push_back(std::move(*this));
    return;
  }
  std::vector<Value> own;
  pending = &own;
  // Dropping the last reference frees the container, whose elements that
  // hold containers land on the list rather than freeing theirs within.
  v_.emplace<Undefined>();
  while (!own.empty()) {
    Value next = std::move(own.back());
    own.pop_back();
    next.v_.emplace<Undefined>();
  }
  pending = nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kUndefined:
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBoolean:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kNumber:
      return a.AsNumber() == b.AsNumber();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kArray:
      return a.AsArray() == b.AsArray();
    case Value::Kind::kObject: {
      const Object& oa = a.AsObject();
      const Object& ob = b.AsObject();
      if (oa.SameAs(ob)) return true;
      if (!oa || !ob) return false;
      return std::ranges::equal(oa.Entries(), ob.Entries());
    }
  }
  return false;
}

// ---- free functions ----

Object Obj(const Value& v) { return v.AsObject(); }

const Array& Arr(const Value& v) { return v.AsArray(); }

Array Arr(const Value&& v) { return v.AsArray(); }

const Value& Get(const Value& v) { return v; }

bool Nullish(const Value& v) { return v.IsUndefined() || v.IsNull(); }

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBoolean:
      return v.AsBool();
    case Value::Kind::kNumber: {
      const double d = v.AsNumber();
      return d != 0 && !std::isnan(d);
    }
    case Value::Kind::kString:
      return !v.AsString().empty();
    default:
      return true;
  }
}

Value Or(std::initializer_list<Value> values) {
  for (const Value& v : values) {
    if (Truthy(v)) return v;
  }
  return values.size() ? *(values.end() - 1) : Value();
}

namespace {
void AppendStr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
      out += "undefined";
      break;
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBoolean:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kNumber:
      out += NumberString(v.AsNumber());
      break;
    case Value::Kind::kString:
      out += v.AsString();
      break;
    case Value::Kind::kObject:
      out += "[object Object]";
      break;
    case Value::Kind::kArray: {
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!Nullish(e)) AppendStr(out, e);
      }
      break;
    }
  }
}
}  // namespace

std::string Str(const Value& v) {
  if (v.IsString()) return v.AsString();
  std::string out;
  AppendStr(out, v);
  return out;
}

namespace {

// Reads digits accepted by `is_digit`, allowing single underscores between
// two digits when `underscores` is set. Returns the number of digits read
// and moves `i`; -1 when an underscore is misplaced.
int64_t ReadDigits(std::string_view s, size_t& i, bool (*is_digit)(char),
                   bool underscores, std::string& out) {
  int64_t n = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
      ++n;
    } else if (underscores && s[i] == '_' && n > 0 && i + 1 < s.size() &&
               is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

// Parses `text` (a numeric literal already known to be well-formed) to the
// nearest double, giving infinities on overflow and zero on underflow.
double ToDouble(const std::string& text, bool hex) {
  double d = 0;
  if (!hex) {
    const char* begin = text.data();
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), d);
    if (ec == std::errc() && ptr == text.data() + text.size()) return d;
  }
  // strtod rounds correctly too and reports overflow as HUGE_VAL and
  // underflow as 0 (or the nearest subnormal), which is what we want.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

double Number(std::string_view raw) {
  const std::string s = Trim(raw);
  if (s.empty()) return 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  const std::string_view body = std::string_view(s).substr(i);
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (EqualFoldAscii(body, "nan")) return nan;  // with or without a sign

  std::string text = negative ? "-" : "";
  if (body.size() >= 2 && body[0] == '0' &&
      (body[1] == 'x' || body[1] == 'X')) {
    text += "0x";
    i += 2;
    int64_t digits = ReadDigits(s, i, IsHexDigit, true, text);
    if (i < s.size() && s[i] == '.') {
      text.push_back('.');
      ++i;
      digits += ReadDigits(s, i, IsHexDigit, true, text);
    }
    if (digits == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P'))
      return nan;
    text.push_back('p');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) text.push_back(s[i++]);
    if (ReadDigits(s, i, IsAsciiDigit, true, text) == 0 || i != s.size())
      return nan;
    return ToDouble(text, true);
  }
  int64_t digits = ReadDigits(s, i, IsAsciiDigit, false, text);
  if (i < s.size() && s[i] == '.') {
    text.push_back('.');
    ++i;
    digits += ReadDigits(s, i, IsAsciiDigit, false, text);
  }
  if (digits == 0) return nan;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    text.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) text.push_back(s[i++]);
    if (ReadDigits(s, i, IsAsciiDigit, false, text) == 0) return nan;
  }
  if (i != s.size()) return nan;
  return ToDouble(text, false);
}

double Number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
      return std::numeric_limits<double>::quiet_NaN();
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBoolean:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kNumber:
      return v.AsNumber();
    case Value::Kind::kString:
      return Number(std::string_view(v.AsString()));
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace kst::js
