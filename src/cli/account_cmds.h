// kst login, kst logout, kst whoami and kst account: the kestrine account
// from a terminal. They talk to the accounts server directly, not through
// the hub; the key file they write and delete is the one the hub reads.
// Everything they print goes to standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "account/device.h"
#include "base/error.h"
#include "cli/opts.h"

namespace kst::cli {

// Signs this computer in with a device code at `server` (empty: the
// accounts server in use): prints the code and the link (opened in the
// browser unless `no_browser` or KESTRINE_NO_BROWSER says otherwise),
// waits for the user to confirm it, stores the key and says who signed in.
// Blocks until the server answers for good.
Status Login(const std::string& server, bool no_browser);
// Revokes the key (best effort) and deletes it here; never fails.
Status Logout();
// Shows the signed-in account as the key and its issuer say (as JSON with
// `json`). Not signed in: says so and fails without a further message.
Status Whoami(bool json);
// Opens the account page through a one-time signed-in link, or prints the
// link. Any positional word is a usage error.
Status Account(const std::vector<std::string>& args, bool no_browser);

// Who `kst login` says signed in: the token's name, else its e-mail, else
// `sub`; "name <e-mail>" when there are both; then " via " and the
// provider (GitHub, Google, or as the server wrote it) when there is one.
std::string SignedInAs(const account::Token& token, const std::string& sub);

// `seconds` since the Unix epoch as 2026-03-01T09:05:07.250Z: whole
// milliseconds, cut toward zero, in UTC.
std::string IsoTime(double seconds);

Status LoginCmd(const Opts& o);
Status LogoutCmd(const Opts& o);
Status WhoamiCmd(const Opts& o);
Status AccountCmd(const Opts& o);

}  // namespace kst::cli
