/*
 * Makes the attribution record reachable from JavaScript: arguments come in as JSON texts, are
 * turned into values and go on to the record functions. Unusable input and failed writes are told
 * inside the returned value, not as an error Result.
 */
#include "ref/module.h"

#include "bridge/registry.h"
#include "js/json.h"
#include "ref/choice.h"
#include "ref/record.h"

namespace kst::ref {

void RegisterModule() {
  // REF_FILE is computed once, here, while storeRef works out the path anew on each call, so a
  // home directory changed later shows only in the latter.
  bridge::Register(
      "ref.js",
      {
          {"REF_FILE", bridge::Value(RefFile())},
          {"cleanCode", bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             const js::Value code = bridge::JS(args, 0);
             if (!code.IsString()) return js::Value();
             std::string clean = CleanCode(code.AsString());
             if (clean.empty()) return js::Value();
             return js::Value(std::move(clean));
           })},
          {"storeRef", bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             // A record that exists answers before the argument is looked at, so even an invalid
             // code then gets the first record.
             if (std::optional<Stored> stored = Read()) {
               return js::Value(
                   js::NewObject("ref", stored->ToObject(), "stored", false));
             }
             const js::Value code = bridge::JS(args, 0);
             // Store gives none for an invalid code too; ruling that out first lets a none below
             // be reported as failed.
             if (!code.IsString() || CleanCode(code.AsString()).empty()) {
               return js::Value(js::NewObject("ref", nullptr, "stored", false,
                                              "invalid", true));
             }
             std::optional<Stored> stored = Store(code.AsString());
             if (!stored) {
               return js::Value(js::NewObject("ref", nullptr, "stored", false,
                                              "failed", true));
             }
             return js::Value(
                 js::NewObject("ref", stored->ToObject(), "stored", true));
           })},
          {"transparencyLine",
           bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             // String(code): null reads "null", a missing one "undefined".
             js::Value code;
             if (!args.empty()) code = js::Parse(args[0]).value_or(js::Value());
             return js::Value(TransparencyLine(js::Str(code)));
           })},
      });
}

}  // namespace kst::ref
