// The two events reported about this installation, each at most once per
// ref file: "install" when the code is stored, "first_use" when a pick or a
// narration with picks first reaches an agent session. Nothing is stored or
// sent while counting is off.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kst::ref {

// Empty while counting is off; otherwise the stored code, empty when there
// is no record. Sign-ins carry it.
std::string CountedCode();

// Reports `event` ("install" or "first_use"; any other name gives false)
// to the accounts server once: false when counting is off, nothing is
// stored, the event was reported already, no answer came within 3 s, or
// the answer was not a success. On success the event is marked in the ref
// file. Blocks on the network.
bool SendEvent(std::string_view event);

// Reports "first_use" on a thread of its own, unless it was reported
// already, counting is off, a report is in flight in this process, or one
// failed less than 10 minutes ago in this process. Returns at once (after
// reading the ref file).
void NoteFirstUse();

// NoteFirstUse with `now` as the time on the steady clock.
void NoteFirstUseAt(std::chrono::steady_clock::time_point now);
// Whether a first-use report of this process is in flight.
bool FirstUseInFlight();

}  // namespace kst::ref
