// Typed reading of dynamic values, for the registry's typed adapter (see
// adapter.h), and the way back from typed results to dynamic values.
//
// Supported types: std::string, bool, the arithmetic types, js::Value (any
// value, read as generic.h says: objects with byte-sorted keys and null as
// undefined, at every level), js::Object (keeps the document's order; null
// reads as a null reference), std::optional<T> (null reads as empty),
// std::vector<T>, string-keyed std::map / std::unordered_map, and records:
// structs that list their fields with a static Fields() function:
//
//   struct Target {
//     std::string url;
//     int tab = 0;
//     static auto Fields() {
//       return std::tuple{bridge::Field("url", &Target::url),
//                         bridge::Field("tab", &Target::tab)};
//     }
//   };
//
// A field declared Field(name, &T::x, Omit::kEmpty) is left out when
// encoding an empty value (empty text or list, false, 0, an empty optional,
// null or undefined).
//
// A type with a JSON form of its own declares it with two members, and is
// then read and written through them wherever it appears:
//
//   js::Value ToValue() const;
//   static std::string FromValue(const js::Value& v, T& out);  // error text
//
// Decoding follows the usual rules for JSON records: members are matched to
// fields by name (an exact match first, else ignoring ASCII case), unknown
// members are ignored, null leaves the target as it was, and numbers must
// fit the target's type (an integer type takes only whole numbers in its
// range).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "bridge/generic.h"
#include "js/number.h"
#include "js/value.h"

namespace kst::bridge {

// Whether a field is written when its value is empty.
enum class Omit { kNever, kEmpty };

template <class T, class M>
struct FieldRef {
  std::string_view name;
  M T::* member;
  Omit omit = Omit::kNever;
};

// One named field of a record, for its Fields() list.
template <class T, class M>
constexpr FieldRef<T, M> Field(std::string_view name, M T::* member,
                               Omit omit = Omit::kNever) {
  return {name, member, omit};
}

template <class T>
concept Record = requires { T::Fields(); };

// A type that reads and writes its JSON form itself (see above).
template <class T>
concept OwnForm = requires(const T& t, const js::Value& v, T& out) {
  { t.ToValue() } -> std::convertible_to<js::Value>;
  { T::FromValue(v, out) } -> std::convertible_to<std::string>;
};

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class U, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, U, H, E, A>>
    : std::true_type {};

template <class T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> &&
                           !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

inline std::string_view KindName(const js::Value& v) {
  switch (v.kind()) {
    case js::Value::Kind::kUndefined:
      return "undefined";
    case js::Value::Kind::kNull:
      return "null";
    case js::Value::Kind::kBoolean:
      return "bool";
    case js::Value::Kind::kNumber:
      return "number";
    case js::Value::Kind::kString:
      return "string";
    case js::Value::Kind::kArray:
      return "array";
    case js::Value::Kind::kObject:
      return "object";
  }
  return "value";
}

inline std::string Mismatch(std::string_view what, std::string_view type,
                            const std::string& path) {
  if (path.empty()) {
    return fmt::format("cannot unmarshal {} into {}", what, type);
  }
  return fmt::format("{}: cannot unmarshal {} into {}", path, what, type);
}

inline std::string FieldPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

}  // namespace internal

// A short name of T's type for error texts.
template <class T>
std::string TypeName() {
  using internal::IsOptional;
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}{}", std::is_signed_v<T> ? "int" : "uint",
                       sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (std::is_same_v<T, js::Value>) {
    return "value";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (internal::IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

// The member `name` of object `v` as the record reader finds it: the
// exact name first, else a name equal to it without regard to ASCII case
// (the last such member); undefined when there is none.
inline const js::Value& Member(const js::Value& v, std::string_view name) {
  if (!v.IsObject()) return js::UndefinedValue();
  const js::Value* folded = nullptr;
  for (const auto& [key, item] : v.AsObject().Entries()) {
    if (key == name) return item;
    if (EqualFoldAscii(key, name)) folded = &item;
  }
  return folded != nullptr ? *folded : js::UndefinedValue();
}

template <class T>
std::string Decode(const js::Value& v, T& out, const std::string& path = {},
                   bool keep_going = false);

// Reads the members of object `v` into the Fields() of record `out`, as
// Decode does for a record; for types with a JSON form of their own that
// keep some of their members as plain fields.
template <Record T>
std::string DecodeFields(const js::Value& v, T& out,
                         const std::string& path = {},
                         bool keep_going = false) {
  if (!v.IsObject()) {
    return internal::Mismatch(internal::KindName(v), "object", path);
  }
  const auto fields = T::Fields();
  std::string first;
  for (const auto& [key, item] : v.AsObject().Entries()) {
    bool matched = false;
    std::string err;
    auto try_field = [&](const auto& f, bool fold) {
      if (matched) return;
      if (fold ? EqualFoldAscii(f.name, key) : f.name == key) {
        matched = true;
        err = Decode(item, out.*(f.member), internal::FieldPath(path, f.name),
                     keep_going);
      }
    };
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
    std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
    if (err.empty()) continue;
    if (!keep_going) return err;
    if (first.empty()) first = std::move(err);
  }
  return first;
}

// Reads `v` into `out` (see the rules above). Returns the error text, empty
// on success; `path` names the place of `v` inside the argument for that
// text. On failure `out` may be partly filled. With `keep_going` a value
// that cannot be read leaves its field, element or entry empty and reading
// goes on; the first error is still returned.
template <class T>
std::string Decode(const js::Value& v, T& out, const std::string& path,
                   bool keep_going) {
  using internal::Mismatch;
  if constexpr (std::is_same_v<T, js::Value>) {
    out = Generic(v);
    return {};
  } else if constexpr (internal::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    std::string err = Decode(v, inner, path, keep_going);
    if (err.empty() || keep_going) out = std::move(inner);
    return err;
  } else if constexpr (std::is_same_v<T, js::Object>) {
    if (v.IsNull()) {
      out = js::Object();
    } else if (v.IsObject()) {
      out = v.AsObject();
    } else {
      return Mismatch(internal::KindName(v), "object", path);
    }
    return {};
  } else if constexpr (OwnForm<T>) {
    if (v.IsNull()) return {};
    std::string err = T::FromValue(v, out);
    if (err.empty() || path.empty()) return err;
    return path + ": " + err;
  } else {
    if (v.IsNull()) return {};
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.IsString()) return Mismatch(internal::KindName(v), "string", path);
      out = v.AsString();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.IsBool()) return Mismatch(internal::KindName(v), "bool", path);
      out = v.AsBool();
    } else if constexpr (internal::kIsNumber<T>) {
      if (!v.IsNumber()) {
        return Mismatch(internal::KindName(v), TypeName<T>(), path);
      }
      const double d = v.AsNumber();
      bool fits;
      if constexpr (std::is_integral_v<T>) {
        fits = std::isfinite(d) && d == std::trunc(d) &&
               d >= static_cast<double>(std::numeric_limits<T>::min()) &&
               d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      } else {
        fits =
            !std::isfinite(d) ||
            std::abs(d) <= static_cast<double>(std::numeric_limits<T>::max());
      }
      if (!fits) {
        return Mismatch("number " + js::NumberString(d), TypeName<T>(), path);
      }
      out = static_cast<T>(d);
    } else if constexpr (internal::IsVector<T>::value) {
      if (!v.IsArray()) return Mismatch(internal::KindName(v), "array", path);
      const js::Array& items = v.AsArray();
      out.clear();
      out.resize(items.size());
      std::string first;
      for (size_t i = 0; i < items.size(); ++i) {
        std::string err = Decode(items[i], out[i],
                                 fmt::format("{}[{}]", path, i), keep_going);
        if (err.empty()) continue;
        if (!keep_going) return err;
        if (first.empty()) first = std::move(err);
      }
      return first;
    } else if constexpr (internal::IsStringMap<T>::value) {
      if (!v.IsObject()) return Mismatch(internal::KindName(v), "object", path);
      std::string first;
      for (const auto& [key, item] : v.AsObject().Entries()) {
        typename T::mapped_type value{};
        std::string err =
            Decode(item, value, internal::FieldPath(path, key), keep_going);
        if (!err.empty() && !keep_going) return err;
        if (!err.empty() && first.empty()) first = std::move(err);
        out[key] = std::move(value);
      }
      return first;
    } else if constexpr (Record<T>) {
      return DecodeFields(v, out, path, keep_going);
    } else {
      static_assert(sizeof(T) == 0,
                    "type cannot be read from a bridge argument");
    }
    return {};
  }
}

// Decode with keep_going: reads what can be read, for callers that do not
// report a value that is partly of the wrong shape. Returns the first
// error all the same.
template <class T>
std::string DecodeAll(const js::Value& v, T& out) {
  return Decode(v, out, {}, true);
}

namespace internal {

// Whether a field marked Omit::kEmpty leaves `x` out.
template <class T>
bool IsEmpty(const T& x) {
  if constexpr (std::is_same_v<T, js::Value>) {
    return x.IsNull() || x.IsUndefined();
  } else if constexpr (std::is_same_v<T, js::Object>) {
    return x.IsNull();
  } else if constexpr (IsOptional<T>::value) {
    return !x.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return x.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !x;
  } else if constexpr (kIsNumber<T>) {
    return x == 0;
  } else {
    return false;
  }
}

}  // namespace internal

// The dynamic value of a typed result: records become objects with their
// fields in Fields() order, maps objects with their keys in ascending
// order, vectors arrays, an empty optional null.
template <class T>
js::Value Encode(const T& x) {
  if constexpr (std::is_same_v<T, js::Value>) {
    return x;
  } else if constexpr (OwnForm<T>) {
    return x.ToValue();
  } else if constexpr (internal::IsOptional<T>::value) {
    return x ? Encode(*x) : js::Value(js::null);
  } else if constexpr (internal::IsVector<T>::value) {
    js::Array items;
    items.reserve(x.size());
    for (const auto& item : x) items.push_back(Encode(item));
    return items;
  } else if constexpr (internal::IsStringMap<T>::value) {
    std::vector<const std::string*> keys;
    for (const auto& [key, item] : x) keys.push_back(&key);
    std::ranges::sort(keys, [](auto* a, auto* b) { return *a < *b; });
    js::Object o = js::NewObject();
    for (const std::string* key : keys) o.Set(*key, Encode(x.at(*key)));
    return o;
  } else if constexpr (Record<T>) {
    js::Object o = js::NewObject();
    auto put = [&](const auto& f) {
      if (f.omit == Omit::kEmpty && internal::IsEmpty(x.*(f.member))) return;
      o.Set(f.name, Encode(x.*(f.member)));
    };
    std::apply([&](const auto&... f) { (put(f), ...); }, T::Fields());
    return o;
  } else {
    return js::Value(x);
  }
}

}  // namespace kst::bridge
