/*
 * Keeps the exports in one process-wide map, builds entries for it, and reads a call's arguments
 * from their JSON texts.
 */
#include "bridge/registry.h"

#include <utility>

#include "js/json.h"

namespace kst::bridge {
namespace {

std::map<std::string, Module, std::less<>>& Registry() {
  // Never deleted, so references to the map stay valid while other statics are destroyed at exit.
  static auto* registry = new std::map<std::string, Module, std::less<>>();
  return *registry;
}

}  // namespace

void Register(std::string module, Module exports) {
  Registry()[std::move(module)] = std::move(exports);
}

const std::map<std::string, Module, std::less<>>& Modules() {
  return Registry();
}

Export Value(js::Value v) {
  Export e;
  e.kind = "value";
  e.value = std::move(v);
  return e;
}

Export Raw(Function fn) {
  Export e;
  e.kind = "fn";
  e.fn = std::move(fn);
  return e;
}

Export Async(Export e) {
  e.async = true;
  return e;
}

std::string_view Arg(Args args, size_t i) {
  if (i >= args.size()) return "null";
  return args[i];
}

js::Value JS(Args args, size_t i) {
  auto v = js::Parse(Arg(args, i));
  // A missing argument arrives here as the text null, so it takes this branch too.
  if (!v || v->IsNull()) return js::undefined;
  return *std::move(v);
}

}  // namespace kst::bridge
