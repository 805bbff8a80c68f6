// The typed adapter: turns an ordinary C++ function into an export that
// takes JSON argument texts, so a package registers a function in one line:
//
//   bridge::Register("hook.js", {{"chipIds", bridge::Fn(ChipIds)}});
//
// For each parameter of `f`, in order, a zero value (value-initialised) is
// made; when an argument exists at that position its JSON text is parsed
// and read into the value (decode.h). The first failure stops the call
// with "argument <n>: <reason>" (n counted from 1) and `f` is not called.
// Arguments beyond the parameter count are ignored; missing ones leave
// their parameters at zero. Results: a function returning void gives
// undefined; Status gives undefined or its error; Result<T> gives its
// value (encoded, decode.h) or its error unchanged; any other type is
// encoded.
//
// `f` may be a function, a function pointer or a lambda (not a generic
// one); it is called on the caller's thread and must be callable as const.
// A std::string_view parameter receives a text that lives for the call.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "bridge/decode.h"
#include "bridge/registry.h"
#include "js/json.h"

namespace kst::bridge {
namespace internal {

// Where an argument is decoded before the call: a view needs a text that
// owns its bytes.
template <class T>
using Stored =
    std::conditional_t<std::is_same_v<std::decay_t<T>, std::string_view>,
                       std::string, std::decay_t<T>>;

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Params = std::tuple<Stored<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class R, class... A>
struct Signature<R(A...) noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class T>
std::string DecodeArg(Args args, size_t i, T& out) {
  if (i >= args.size()) return {};
  auto v = js::Parse(args[i]);
  std::string err = v ? Decode(*v, out) : v.error().message();
  if (err.empty()) return {};
  return fmt::format("argument {}: {}", i + 1, err);
}

template <class Tuple, size_t... I>
std::string DecodeArgs([[maybe_unused]] Args args,
                       [[maybe_unused]] Tuple& params,
                       std::index_sequence<I...>) {
  std::string err;
  ((err.empty() ? void(err = DecodeArg(args, I, std::get<I>(params))) : void()),
   ...);
  return err;
}

template <class F, class Tuple>
Result<js::Value> Call(const F& f, Tuple&& params) {
  using R = decltype(std::apply(f, std::forward<Tuple>(params)));
  if constexpr (std::is_void_v<R>) {
    std::apply(f, std::forward<Tuple>(params));
    return js::Value();
  } else if constexpr (IsResult<R>::value) {
    R r = std::apply(f, std::forward<Tuple>(params));
    if (!r) return Fail(std::move(r).error());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return js::Value();
    } else {
      return Encode(*r);
    }
  } else {
    return Encode(std::apply(f, std::forward<Tuple>(params)));
  }
}

}  // namespace internal

// Kind "fn" whose function is the typed adapter of `f` (see above).
template <class F>
Export Fn(F f) {
  using Params = typename internal::Signature<std::decay_t<F>>::Params;
  return Raw([f = std::move(f)](Args args) -> Result<js::Value> {
    Params params{};
    std::string err = internal::DecodeArgs(
        args, params, std::make_index_sequence<std::tuple_size_v<Params>>{});
    if (!err.empty()) return Fail(std::move(err));
    return internal::Call(f, std::move(params));
  });
}

}  // namespace kst::bridge
