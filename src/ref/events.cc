/*
 * Reports installation events to the accounts server and marks each in the ref file once it is
 * accepted. SendEvent does the blocking work; NoteFirstUseAt decides whether to run it on a
 * detached thread. The record on disk prevents repeats across processes, while FirstUse, guarded
 * by its mutex, holds back parallel and too early attempts within this one.
 */
#include "ref/events.h"

#include <thread>

#include "base/servers.h"
#include "http/client.h"
#include "js/json.h"
#include "ref/opt_out.h"
#include "ref/record.h"
#include "task/mutex.h"

namespace kst::ref {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kFirstUseBackOff = std::chrono::minutes(10);

// The one first-use report of the process.
struct FirstUse {
  task::Mutex mu;
  bool in_flight GUARDED_BY(mu) = false;
  // The earliest time there is, so the first attempt is never held back.
  SteadyTime retry_after GUARDED_BY(mu) = SteadyTime::min();
};

FirstUse& FirstUseState() {
  static FirstUse* state = new FirstUse;  // lives past exit's destructors
  return *state;
}

}  // namespace

std::string CountedCode() {
  if (CountsOff()) return {};
  std::optional<Stored> record = Read();
  return record ? record->code : std::string();
}

bool SendEvent(std::string_view event) {
  if (event != "install" && event != "first_use") return false;
  if (CountsOff()) return false;
  std::optional<Stored> record = Read();
  if (!record) return false;
  // Truthiness decides, as in JavaScript: a stored 0, "" or null counts as not yet reported.
  if (js::Truthy(record->sent.Get(event))) return false;
  http::Request request;
  request.method = "POST";
  request.url =
      ServerAddress("KESTRINE_ACCOUNTS_URL", kAccountsServer) + "/v1/events";
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", "kestrine-cli"}};
  request.body = js::Stringify(js::NewObject(
      "event", event, "code", record->code, "id", record->install_id));
  request.timeout = std::chrono::seconds(3);
  request.max_redirects = 10;
  // Only the status is read.
  request.max_body = 64 * 1024;
  Result<http::Response> response = http::Send(request);
  if (!response || response->status < 200 || response->status > 299) {
    return false;
  }
  // Marked only after a 2xx answer, so a failed report can be tried again.
  MarkSent(event);
  return true;
}

void NoteFirstUse() { NoteFirstUseAt(std::chrono::steady_clock::now()); }

void NoteFirstUseAt(SteadyTime now) {
  FirstUse& state = FirstUseState();
  task::MutexLock lock(&state.mu);
  if (state.in_flight || now < state.retry_after || CountsOff()) return;
  std::optional<Stored> record = Read();
  if (!record || js::Truthy(record->sent.Get("first_use"))) return;
  // Set under the lock before the thread starts, so a second caller can't slip in between and
  // start another.
  state.in_flight = true;
  std::thread([&state] {
    // Runs without the lock; otherwise callers of NoteFirstUseAt would wait for the network.
    const bool ok = SendEvent("first_use");
    task::MutexLock done(&state.mu);
    state.in_flight = false;
    if (!ok) {
      // Counted from the moment of failure on the real clock, not from the `now` passed in.
      state.retry_after = std::chrono::steady_clock::now() + kFirstUseBackOff;
    }
  }).detach();
}

bool FirstUseInFlight() {
  FirstUse& state = FirstUseState();
  task::MutexLock lock(&state.mu);
  return state.in_flight;
}

}  // namespace kst::ref
