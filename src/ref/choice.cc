/*
 * Carries out the choice made at install in a fixed order: opting out first, then an opt-out
 * remembered from before, then the ref code. Only a valid code with counting on reaches Store, the
 * printed notice and SendEvent.
 */
#include "ref/choice.h"

#include <fmt/format.h>

#include "ref/events.h"
#include "ref/opt_out.h"
#include "ref/record.h"

namespace kst::ref {

std::string TransparencyLine(std::string_view code) {
  return fmt::format(
      "counted for {}: your install and your first pick are counted, nothing "
      "else is sent. To stop: kst install --no-ref (or set "
      "KESTRINE_NO_COUNTS=1), remembered in {}",
      code, NoCountsShown());
}

void ApplyChoice(const std::optional<std::string>& ref, bool no_ref,
                 std::FILE* out, std::FILE* err) {
  if (no_ref || EnvCountsOff()) {
    OptOut();
    fmt::print(out,
               "\nNot counting: {} is set, so nothing was stored or sent. The "
               "opt-out is remembered; delete {} to undo it.\n",
               no_ref ? "--no-ref" : "KESTRINE_NO_COUNTS=1", NoCountsShown());
    std::fflush(out);
    return;
  }
  // With no ref given there is nothing to answer, so a remembered opt-out stays silent.
  if (CountsOff()) {
    if (ref) {
      fmt::print(out,
                 "\nNot counting: counting is off, so nothing was stored or "
                 "sent. Delete {} to undo it.\n",
                 NoCountsShown());
      std::fflush(out);
    }
    return;
  }
  if (!ref) return;
  if (CleanCode(*ref).empty()) {
    fmt::print(err,
               "kst: \"{}\" isn't a valid --ref code (lowercase letters, "
               "digits and dashes, 2 to 48 characters); nothing was "
               "stored.\n",
               *ref);
    std::fflush(err);
    return;
  }
  std::optional<Stored> record = Store(*ref);
  if (!record) return;
  // Names the code from the record, not `*ref`: an earlier code stays in force when a different
  // one is given later.
  fmt::print(out, "\n{}\n", TransparencyLine(record->code));
  // The line is out before the (bounded) report starts.
  std::fflush(out);
  // The result is ignored. A failed report leaves the event unmarked, so running the same install
  // again retries it.
  SendEvent("install");
}

}  // namespace kst::ref
