#include "format/module.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "bridge/adapter.h"
#include "bridge/registry.h"
#include "format/batch.h"
#include "format/kst_cmd.h"
#include "format/lines.h"
#include "format/pick.h"

namespace kst::format {
namespace {

constexpr int64_t kDefaultWidth = 110;

js::Array PickList(bridge::Args args) {
  js::Value v = bridge::JS(args, 0);
  return v.IsArray() ? v.AsArray() : js::Array();
}

// On unless the options object says otherwise: {html: null} turns it off.
bool HtmlOption(bridge::Args args) {
  js::Value options = bridge::JS(args, 1);
  if (!options.IsObject() || !options.AsObject().Has("html")) return true;
  return js::Truthy(options.AsObject().Get("html"));
}

int64_t Width(bridge::Args args) {
  js::Value v = bridge::JS(args, 1);
  if (v.IsUndefined()) return kDefaultWidth;
  const double w = std::trunc(js::Number(v));
  if (std::isnan(w)) return 0;
  // Far beyond any text; keeps the conversion defined.
  constexpr double kLimit = 1e15;
  return static_cast<int64_t>(std::clamp(w, -kLimit, kLimit));
}

}  // namespace

void RegisterModule() {
  bridge::Register(
      "format.js",
      {
          {"formatPick",
           bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             return Pick(bridge::JS(args, 0), HtmlOption(args), false);
           })},
          {"formatPicks",
           bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             return Picks(PickList(args), HtmlOption(args));
           })},
          {"pickContext",
           bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             return Context(PickList(args));
           })},
          {"pickSummary",
           bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             return Summary(PickList(args), Width(args));
           })},
          {"kstCmd", bridge::Fn(KstCmd)},
          {"NEEDS_ID",
           bridge::Fn([](std::string command) { return NeedsID(command); })},
      });
}

}  // namespace kst::format
