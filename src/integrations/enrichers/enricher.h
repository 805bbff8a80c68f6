// An enricher: a reader of one app framework (Electron, Tauri, Flutter,
// React Native) that describes the element at a located target.
//
// Each is written in a typed form, EnricherSpec<H, R, C>, over its own
// handle (what connecting gives), result (what resolving reads) and
// context (what is stored with the pick) types, and NewEnricher turns it
// into the untyped Enricher that the pipeline and the bridge drive. Their
// values travel as AnyValue between the steps, and as JSON through the
// bridge, read back into the enricher's own types by its codecs.
#pragma once

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge/decode.h"
#include "integrations/app.h"
#include "integrations/ctx.h"
#include "integrations/hover.h"
#include "integrations/target.h"
#include "js/value.h"

namespace kst::integrations {

// Zero: the pipeline's defaults (0.8 s to connect, 1.5 s to resolve).
struct Timeouts {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds resolve{0};
};

// The headline element of an enrichment.
struct Head {
  std::string tag;                  // the widget or component name
  std::optional<std::string> name;  // the element's text, or null
  static auto Fields() {
    return std::tuple{bridge::Field("tag", &Head::tag),
                      bridge::Field("name", &Head::name)};
  }
};

// A value of one of an enricher's own types, or none (an empty one): a
// std::any in a type of its own, made from a std::any and nothing else.
// A bare std::any can be made from anything, an expected holding it
// included, so the constructors of such an expected (or of one holding a
// record with a std::any in it) ask about themselves, and clang cannot
// compile them.
struct AnyValue {
  AnyValue() = default;
  template <std::same_as<std::any> A>
  AnyValue(A a) : value(std::move(a)) {}

  bool has_value() const { return value.has_value(); }

  std::any value;
};

// How one of an enricher's value types is read from and written as JSON.
struct TypeCodec {
  std::string name;  // the type's name, for messages
  // Null or undefined give the type's empty value; a value that cannot be
  // read gives the decoder's message.
  std::function<Result<AnyValue>(const js::Value&)> decode;
  // A value of another type (or none) writes null.
  std::function<js::Value(const AnyValue&)> encode;
};

// What connecting gave: a handle (an empty one when none), or why not.
struct Connection {
  AnyValue handle;
  std::string reason;
};

struct Enricher {
  std::string id;
  std::string name;
  // "debug-protocol" for readers of the framework's debug protocol,
  // "accessibility" for readers of accessibility data and sources.
  std::string tier;
  std::vector<std::string> surfaces;  // ids of the surfaces it works on
  Timeouts timeouts;

  // Every operation may be unset except format. An empty AnyValue stands
  // for "nothing". An error from resolve, format or head includes a value that
  // is not of the enricher's own type, which the caller treats as a
  // failure of that call.
  std::function<bool(const App&, const Target&)> matches;
  // A preparation request for the picking side; the pipeline never calls
  // it.
  std::function<js::Value(const App&)> prepare;
  std::function<Connection(const App&, const Ctx&)> connect;
  std::function<Result<AnyValue>(const AnyValue& handle, const Target&,
                                 const Ctx&)>
      resolve;
  std::function<AnyValue(const AnyValue& result, const Ctx&)> describe;
  std::function<Result<std::vector<std::string>>(const AnyValue& context)>
      format;
  std::function<Result<std::optional<Head>>(const AnyValue& context)> head;
  std::function<std::string(std::string_view reason)> hint;
  std::function<std::optional<Hover>(const App&, const Target&)> refine_hover;

  TypeCodec handle_type, result_type, context_type;
};

// The typed form an enricher is written in. Any operation may be unset.
template <class H, class R, class C>
struct EnricherSpec {
  std::string id;
  std::string name;
  std::string tier;
  std::vector<std::string> surfaces;
  Timeouts timeouts;

  std::function<bool(const App&, const Target&)> matches;
  std::function<js::Value(const App&)> prepare;
  // A handle, or none and why.
  std::function<std::pair<std::optional<H>, std::string>(const App&,
                                                         const Ctx&)>
      connect;
  // What lies at the target: a result, none, or an error.
  std::function<Result<std::optional<R>>(const H&, const Target&, const Ctx&)>
      resolve;
  // The context stored with the pick; none: the enricher steps aside.
  std::function<std::optional<C>(const R&, const Ctx&)> describe;
  std::function<std::vector<std::string>(const C&)> format;
  std::function<std::optional<Head>(const C&)> head;
  std::function<std::string(std::string_view reason)> hint;
  std::function<std::optional<Hover>(const App&, const Target&)> refine_hover;
};

namespace internal {

// The codec of T: JSON through the record reader (bridge/decode.h).
template <class T>
TypeCodec CodecOf(std::string name) {
  TypeCodec c;
  c.name = std::move(name);
  c.decode = [](const js::Value& v) -> Result<AnyValue> {
    T out{};
    if (v.IsNull() || v.IsUndefined()) return std::any(std::move(out));
    std::string err = bridge::Decode(v, out);
    if (!err.empty()) return Fail(std::move(err));
    return std::any(std::move(out));
  };
  c.encode = [](const AnyValue& a) -> js::Value {
    if (const T* t = std::any_cast<T>(&a.value)) return bridge::Encode(*t);
    return js::null;
  };
  return c;
}

inline Error NotOf(std::string_view type) {
  return Error(fmt::format("not a value of type {}", type));
}

}  // namespace internal

// The untyped enricher of `spec`. Called once per enricher while the
// program starts. The adapters: connect gives the handle when there is one
// (any reason with it is dropped), else the reason; resolve requires an H
// and gives nothing for none; describe takes a result that is not an R as
// an empty R and gives nothing for none; format and head require a C.
template <class H, class R, class C>
Enricher NewEnricher(EnricherSpec<H, R, C> spec) {
  Enricher e;
  e.id = std::move(spec.id);
  e.name = std::move(spec.name);
  e.tier = std::move(spec.tier);
  e.surfaces = std::move(spec.surfaces);
  e.timeouts = spec.timeouts;
  e.matches = std::move(spec.matches);
  e.prepare = std::move(spec.prepare);
  e.hint = std::move(spec.hint);
  e.refine_hover = std::move(spec.refine_hover);
  e.handle_type = internal::CodecOf<H>(e.id + " handle");
  e.result_type = internal::CodecOf<R>(e.id + " result");
  e.context_type = internal::CodecOf<C>(e.id + " context");

  if (auto connect = std::move(spec.connect)) {
    e.connect = [connect](const App& app, const Ctx& ctx) {
      auto [handle, reason] = connect(app, ctx);
      if (handle) return Connection{std::any(std::move(*handle)), ""};
      return Connection{std::any(), std::move(reason)};
    };
  }
  if (auto resolve = std::move(spec.resolve)) {
    e.resolve = [resolve, handle_type = e.handle_type.name](
                    const AnyValue& handle, const Target& target,
                    const Ctx& ctx) -> Result<AnyValue> {
      const H* h = std::any_cast<H>(&handle.value);
      if (h == nullptr) return Fail(internal::NotOf(handle_type));
      Result<std::optional<R>> r = resolve(*h, target, ctx);
      if (!r) return Fail(std::move(r).error());
      if (!*r) return std::any();
      return std::any(std::move(**r));
    };
  }
  if (auto describe = std::move(spec.describe)) {
    e.describe = [describe](const AnyValue& result, const Ctx& ctx) {
      const R* r = std::any_cast<R>(&result.value);
      std::optional<C> c = describe(r != nullptr ? *r : R{}, ctx);
      if (!c) return std::any();
      return std::any(std::move(*c));
    };
  }
  e.format = [format = std::move(spec.format),
              context_type = e.context_type.name](
                 const AnyValue& context) -> Result<std::vector<std::string>> {
    const C* c = std::any_cast<C>(&context.value);
    if (c == nullptr) return Fail(internal::NotOf(context_type));
    if (!format) return std::vector<std::string>();
    return format(*c);
  };
  if (auto head = std::move(spec.head)) {
    e.head = [head, context_type = e.context_type.name](
                 const AnyValue& context) -> Result<std::optional<Head>> {
      const C* c = std::any_cast<C>(&context.value);
      if (c == nullptr) return Fail(internal::NotOf(context_type));
      return head(*c);
    };
  }
  return e;
}

}  // namespace kst::integrations
