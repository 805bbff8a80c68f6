// The share server's address, link lifetimes and link ids.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kst::share {

// The lifetimes a link may have, in the order they are offered. "7d"
// stands wherever one is missing.
inline constexpr std::array<std::string_view, 4> kLifetimes = {"1d", "7d",
                                                               "30d", "never"};

// Whether `lifetime` is one of kLifetimes.
bool IsLifetime(std::string_view lifetime);
// kLifetimes joined by ", ", for messages that name them all.
std::string LifetimeList();

// `server` when not empty, else KESTRINE_SHARE_URL when set and not empty,
// else the built-in address; every trailing "/" removed.
std::string Server(std::string_view server);

// A new link id: the lifetime's letter ("d" 1d, "w" 7d, "m" 30d, "n" never;
// "w" for anything else) and 22 letters and digits drawn evenly from the
// system's secure random source. Matches ^[dwmn][0-9A-Za-z]{22}$.
std::string NewID(std::string_view lifetime);

}  // namespace kst::share
