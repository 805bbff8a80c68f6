#include "integrations/methods.h"

#include <fmt/format.h>

#include "integrations/bridge_args.h"
#include "integrations/hover.h"

namespace kst::integrations {
namespace {

// The options of a surface's format.
struct FormatArg {
  bool enriched = false;
  static auto Fields() {
    return std::tuple{bridge::Field("Enriched", &FormatArg::enriched)};
  }
};

std::unexpected<Error> NoMethod(std::string_view method) {
  return Failf("no method {}", method);
}

js::Value NullWhenEmpty(std::string text) {
  if (text.empty()) return js::null;
  return js::Value(std::move(text));
}

// A handle, result or context value read into the enricher's type.
Result<AnyValue> ReadStrict(const TypeCodec& type, bridge::Args args,
                            size_t i) {
  return type.decode(ArgValue(args, i));
}

}  // namespace

Result<js::Value> SurfaceMethod(const Surface& s, std::string_view method,
                                bridge::Args args) {
  if (method == "detect") {
    // Every surface answers detect; one without the test holds nothing.
    return js::Value(s.detect && s.detect(ReadArg<App>(args, 0)));
  }
  if (method == "claims" && s.claims) {
    return js::Value(s.claims(ReadArg<App>(args, 0),
                              ReadArg<std::optional<lib::Point>>(args, 1),
                              ReadArg<CtxArg>(args, 2).ToCtx()));
  }
  if (method == "locate" && s.locate) {
    Located found = s.locate(ReadArg<App>(args, 0),
                             ReadArg<std::optional<lib::Point>>(args, 1),
                             ReadArg<CtxArg>(args, 2).ToCtx());
    if (found.target) return found.target->ToValue();
    return js::Value(js::NewObject("reason", found.reason));
  }
  if (method == "hover" && s.hover) {
    return bridge::Encode(s.hover(ReadArg<App>(args, 0),
                                  ReadArg<std::optional<lib::Point>>(args, 1)));
  }
  if (method == "format" && s.format) {
    return bridge::Encode(s.format(ReadArg<Target>(args, 0),
                                   ReadArg<FormatArg>(args, 1).enriched));
  }
  if (method == "label" && s.label) {
    return js::Value(
        s.label(ReadArg<Target>(args, 0), ReadArg<std::string>(args, 1)));
  }
  if (method == "hint" && s.hint) {
    return NullWhenEmpty(s.hint(ReadArg<std::string>(args, 0)));
  }
  return NoMethod(method);
}

Result<js::Value> EnricherMethod(const Enricher& e, std::string_view method,
                                 bridge::Args args) {
  if (method == "matches") {
    // Every enricher answers matches; one without the test never applies.
    return js::Value(e.matches && e.matches(ReadArg<App>(args, 0),
                                            ReadArg<Target>(args, 1)));
  }
  if (method == "format" && e.format) {
    Result<AnyValue> context = ReadStrict(e.context_type, args, 0);
    if (!context) return Fail(std::move(context).error());
    Result<std::vector<std::string>> lines = e.format(*context);
    if (!lines) return Fail(std::move(lines).error());
    return bridge::Encode(*lines);
  }
  if (method == "prepare" && e.prepare) {
    return e.prepare(ReadArg<App>(args, 0));
  }
  if (method == "connect" && e.connect) {
    Connection c =
        e.connect(ReadArg<App>(args, 0), ReadArg<CtxArg>(args, 1).ToCtx());
    if (c.handle.has_value()) {
      return js::Value(js::NewObject("handle", e.handle_type.encode(c.handle)));
    }
    return js::Value(js::NewObject("reason", c.reason));
  }
  if (method == "resolve" && e.resolve) {
    Result<AnyValue> handle = ReadStrict(e.handle_type, args, 0);
    if (!handle) return Fail(std::move(handle).error());
    Ctx ctx = ReadArg<CtxArg>(args, 2).ToCtx();
    ctx.target = ReadArg<Target>(args, 1);
    Result<AnyValue> result = e.resolve(*handle, *ctx.target, ctx);
    if (!result) return Fail(std::move(result).error());
    return e.result_type.encode(*result);
  }
  if (method == "describe" && e.describe) {
    Result<AnyValue> result = ReadStrict(e.result_type, args, 0);
    if (!result) return Fail(std::move(result).error());
    return e.context_type.encode(
        e.describe(*result, ReadArg<CtxArg>(args, 1).ToCtx()));
  }
  if (method == "head" && e.head) {
    Result<AnyValue> context = ReadStrict(e.context_type, args, 0);
    if (!context) return Fail(std::move(context).error());
    Result<std::optional<Head>> head = e.head(*context);
    if (!head) return Fail(std::move(head).error());
    return bridge::Encode(*head);
  }
  if (method == "hint" && e.hint) {
    return NullWhenEmpty(e.hint(ReadArg<std::string>(args, 0)));
  }
  if (method == "refineHover" && e.refine_hover) {
    return bridge::Encode(
        e.refine_hover(ReadArg<App>(args, 0), ReadArg<Target>(args, 1)));
  }
  return NoMethod(method);
}

}  // namespace kst::integrations
