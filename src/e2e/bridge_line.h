// What the black-box tests of `kst __bridge` write to it.
#pragma once

#include <string>
#include <string_view>

#include "js/json.h"
#include "js/value.h"

namespace kst::e2e {

// One request line of the bridge protocol, with the environment `env`
// when there is one.
inline std::string BridgeLine(int id, std::string_view call,
                              const js::Array& args,
                              const js::Object& env = nullptr) {
  js::Object o = js::NewObject("id", id, "call", call, "args", args);
  if (env) o.Set("env", env);
  return js::Stringify(o) + "\n";
}

}  // namespace kst::e2e
