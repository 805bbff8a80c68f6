// Where the outside servers are: each has a built-in address (a build
// setting) that an environment variable may replace.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// The accounts server: sign-in, the account key, attribution events.
inline constexpr std::string_view kAccountsServer =
    "https://accounts.kestrine.dev";

// The value of the environment variable `variable` when it is set and not
// empty, else `builtin`; every trailing "/" removed. Read afresh on each
// call, so a process that changes the variable redirects its later calls.
std::string ServerAddress(const char* variable, std::string_view builtin);

}  // namespace kst
