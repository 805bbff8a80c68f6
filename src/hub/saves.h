// The saved shares list: the user's share links, kept in saves.json.
#pragma once

#include <string>

#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// <hub home>/saves.json
std::string SavesPath(const Hub& hub);

// The saved shares: the list in memory, or saves.json read when there is
// none in memory (a file that is not a list reads as an empty one).
js::Array CurrentSaves(Hub& hub) REQUIRES(hub.mu());

// The list as connection `c` is to see it: a browser gets every share after
// the first 12 without its thumbnail (`thumb`); others get it as it is.
// Hub lock (it reads the connection's role).
js::Array SavesFor(const Conn& c, const js::Array& saves);

// Writes the list to saves.json now, cancelling the pending write.
void FlushSavesFile(Hub& hub) REQUIRES(hub.mu());

}  // namespace kst::hub
