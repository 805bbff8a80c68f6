// Reading a share link the way an agent wants it: as markdown, as the
// snapshot's JSON, or as the full HTML. Needs no account and no hub.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::share {

enum class FetchFormat {
  kMarkdown,  // the body as text, exactly as received
  kJson,      // the body parsed (null when it does not parse)
  kHtml,      // the body's `html` member as text ("" when falsy)
};

// The whole exchange of a fetch may take this long.
inline constexpr std::chrono::milliseconds kFetchLimit{20000};

// Reads `link`: a bare link id (white space around it allowed), fetched
// from Server(server), or an http(s) address whose path is /s/<id>,
// /e/<id> or /v1/snapshots/<id>, fetched from that address's origin
// whatever host it names. Sends GET <origin>/v1/snapshots/<id> with the
// format's query and Accept header and the user agent "kestrine-cli",
// follows no redirect, and gives up after `limit`. Errors: "not a link:
// <link>"; "not an kestrine share link (…/s/<id>): <link>"; "can't reach
// <origin> (<cause>)" when no answer comes ("TimeoutError" past the
// limit; a redirect counts as no answer, "TypeError"); for any other
// status the share server's error (NewError), a markdown body read for
// its "- error: <code>" line. Blocks.
Result<js::Value> Fetch(std::string_view link, std::string_view server,
                        FetchFormat format,
                        std::chrono::milliseconds limit = kFetchLimit);

}  // namespace kst::share
