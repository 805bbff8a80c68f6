#include "narrate/keys.h"

#include "base/env.h"
#include "base/file.h"
#include "js/json.h"
#include "paths/paths.h"

namespace kst::narrate {
namespace {

const char* VariableFor(std::string_view name) {
  if (name == "xai") return "XAI_API_KEY";
  if (name == "together") return "TOGETHER_API_KEY";
  return nullptr;
}

}  // namespace

std::string KeysFile() { return paths::Join({paths::Home(), "keys.json"}); }

std::string KeyFor(std::string_view name) {
  js::Value member;
  if (Result<std::string> text = ReadFile(KeysFile())) {
    if (Result<js::Object> keys = js::ParseObject(*text)) {
      member = keys->Get(name);
    }
  }
  if (js::Truthy(member)) return js::Str(member);
  const char* variable = VariableFor(name);
  return variable != nullptr ? GetEnvText(variable) : std::string();
}

}  // namespace kst::narrate
