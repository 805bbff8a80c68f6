// The browser's native-messaging host: relays framed messages on this
// process's standard input and output to and from the hub socket as JSON
// lines, keeping the hub reachable and telling the extension when it comes
// and goes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kst::native {

// The notices the host itself sends to the extension.
inline constexpr std::string_view kHubUp = R"({"type":"hub_up"})";
inline constexpr std::string_view kHubDown = R"({"type":"hub_down"})";

// The largest message the browser takes from its host (1 MiB): Chromium
// closes the port of a host that sends more, and the extension is cut off
// until it connects again.
inline constexpr size_t kMaxToBrowser = size_t{1} << 20;

// The whole host. Never returns: ends the process with status 0 when the
// extension's input ends, cleanly or inside a frame, fails, or announces a
// frame over kMaxFrame. Messages from the extension go to the hub
// unparsed, one line each, in order (one that spans lines goes compacted,
// or not at all when it is no JSON); while the hub is down they wait in an
// unbounded queue, including a message whose write to a dead hub failed.
// The hub is started when nobody listens (Connect with spawn) and sought
// forever; while it cannot be had, the extension is told why in a hub_down
// notice that carries `error`, once for each reason in a row. A message from
// the hub longer than kMaxToBrowser once written is not sent: a line in hub.log
// tells of it, and a request that waits for it has an error instead (the hub's
// command, as the browser's answer; the extension's request, as the hub's
// reply). Writes nothing to standard error.
[[noreturn]] void Run();

// Writes one frame carrying `body` to standard output, whole and in one
// write. Thread-safe. A failed write is ignored: the extension has gone,
// and the end of its input ends the host. A body of 4 GiB or more cannot
// be framed and is dropped.
void ToChrome(std::string_view body);

}  // namespace kst::native
