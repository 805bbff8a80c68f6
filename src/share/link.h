// Telling a link apart from a link address, and deleting links.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::share {

// The link id that `text` names: the id itself, or an http(s) address
// whose path begins /s/<id>, /e/<id> or /v1/snapshots/<id> (white space
// around the text is ignored). Empty when it names none.
std::string LinkID(std::string_view text);

// Where to send the DELETE for the link `link` (its view address) whose
// API address the server gave as `api`: `api` itself (query and fragment
// dropped) when it lives on the link's origin under /v1/snapshots/<id>,
// else the API address derived from a view path /s/<id>. Empty when
// neither holds or `link` is no http(s) address: a delete token is never
// sent to a host the link does not live on.
std::string DeleteURL(std::string_view link, std::string_view api);

// Deletes a link with its delete token, bounded by `timeout` (zero: no
// bound). Blocks. A link the server no longer knows (404, 410) counts as
// deleted. Errors: "can't tell where this link lives", "can't reach the
// share server", "not allowed" (401, 403), "share server error" (500 and
// above), "HTTP <status>" for any other answer, redirects included: a
// delete is never re-sent elsewhere.
Status DeleteLink(std::string_view link, std::string_view api,
                  std::string_view token, std::chrono::milliseconds timeout);

}  // namespace kst::share
