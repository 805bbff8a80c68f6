// The export registry: what `kst __bridge` lets an outside program call.
// It maps a module name written like a JavaScript file name ("paths.js")
// to that module's exports, each a plain value or a function taking its
// arguments as JSON texts.
//
// Each package that offers exports registers its module once, from the
// program's start-up, before any other thread exists; afterwards the
// registry is only read. It has no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::bridge {

// The raw, already validated JSON texts of one call's arguments.
using Args = std::span<const std::string>;
using Function = std::function<Result<js::Value>(Args)>;

// One exported name of a module.
struct Export {
  // "value" or "fn"; the bridge server uses kinds of its own ("object",
  // "list", "set") in modules it builds itself.
  std::string kind;
  Function fn;      // for kind "fn"
  js::Value value;  // for kind "value"
  // Reported to the caller as an asynchronous function; the registry only
  // carries the flag.
  bool async = false;
};

// Export name to export.
using Module = std::map<std::string, Export, std::less<>>;

// Stores `exports` under `module`, replacing whole any earlier
// registration of that name. Start-up only.
void Register(std::string module, Module exports);
// Every registered module, by name.
const std::map<std::string, Module, std::less<>>& Modules();

// Kind "value".
Export Value(js::Value v);
// Kind "fn" for a function that already takes the JSON argument texts.
Export Raw(Function fn);
// `e` marked asynchronous.
Export Async(Export e);

// Argument `i` (from 0), or the text null when there are no more than `i`.
std::string_view Arg(Args args, size_t i);
// Argument `i` parsed; undefined when it is missing, null, or does not
// parse.
js::Value JS(Args args, size_t i);

}  // namespace kst::bridge
