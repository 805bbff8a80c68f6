// Fuzz target for the hook's input: the JSON object an agent hands its
// prompt hook, the chips of its prompt, and the text printed for an answer
// of the same shape. The chips found are exactly those the chip pattern
// finds, left to right without overlaps, in the raw bytes as in the
// prompt read from JSON; what is printed is empty or a JSON object with
// context, shots and note.
#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hook/chips.h"
#include "hook/hook.h"
#include "js/json.h"
#include "js/value.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

std::vector<std::string> ByPattern(std::string_view text) {
  static const RE2* chip = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(\[(?:element #(\d+)|kst_(\d+)(?: [^\]\n]*)?)\])",
                   options);
  }();
  std::vector<std::string> ids;
  re2::StringPiece rest(text.data(), text.size());
  std::string a, b;
  while (RE2::FindAndConsume(&rest, *chip, &a, &b)) {
    std::string id = "kst_" + (a.empty() ? b : a);
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(kst::hook::ChipIDs(text) == ByPattern(text));

  kst::Result<kst::js::Value> input = kst::js::Parse(text);
  if (!input) return 0;
  (void)kst::js::Truthy(kst::js::Get(*input, "hook_event_name"));
  const kst::js::Value& prompt = kst::js::Get(*input, "prompt");
  const std::string said = kst::js::Truthy(prompt) ? kst::js::Str(prompt) : "";
  Check(kst::hook::ChipIDs(said) == ByPattern(said));

  const std::string out = kst::hook::Output(*input);
  if (!out.empty()) {
    kst::Result<kst::js::Value> printed = kst::js::Parse(out);
    Check(printed && printed->IsObject());
    Check(kst::js::Get(*printed, "context").IsString());
    Check(kst::js::Get(*printed, "shots").IsArray());
    Check(kst::js::Get(*printed, "note").IsString());
  }
  return 0;
}
