// Bounds shared by every reader of what another end sends, and by the
// stores that keep it.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace kst {

// The longest line a reader takes from the other end of a stream (a hub
// connection, an uplink's upstream, a device's view-tree server), its line
// feed not counted. No message comes near it (a browser's message reaches
// the hub as one line, and its frames stop at 64 MiB); an end that sends
// more without a line feed is cut off rather than let grow the reader
// without end.
inline constexpr size_t kMaxLine = size_t{64} << 20;

// What the hub keeps in memory of one pick besides its visible text: its
// data, its component data, what a linked machine read of it and its
// snapshot's metadata, as held in memory (js::Footprint). A picker's
// report of one element takes a few KiB, so this leaves room for an inline
// image among its attributes; a pick that brings more is refused, and a
// snapshot whose metadata would pass it is not kept. With at most 200
// picks, their data stays under 200 MiB however many are sent.
inline constexpr size_t kPickBytes = size_t{1} << 20;

// The visible texts the hub keeps of all its picks together. Past it the
// largest texts of older picks are let go first: those picks stay, with
// their data and files, but have no text to read. A text that alone
// passes it refuses its pick.
inline constexpr size_t kPickTextBytes = size_t{64} << 20;

// The copies the clipboard stack keeps for one paste: as many as the store
// keeps picks, more than anyone gathers by hand. Past it, or past
// kClipTextBytes of their text together, the oldest copies leave the
// stack (the newest stays, whatever its size). The stack keeps no pick
// the store has let go, so its picks stay within the store's bounds.
inline constexpr size_t kClipCopies = 200;
inline constexpr size_t kClipTextBytes = size_t{1} << 20;

// A saved link that `share_saved` brings (from `kst share`, or from a
// linked machine): the save as it came and the record the hub keeps of
// it, each as JSON text. A link's record is a few hundred bytes (a link,
// its page's address and short texts cut to length); this leaves room
// for long page addresses. A larger one is refused with an error.
inline constexpr size_t kSaveBytes = size_t{16} << 10;

// The saved links list, all its records together, as held in memory
// (js::Footprint; saves.json holds about as much). Besides the 200
// records it keeps at most, this leaves the pages' own records room for
// their thumbnails. Past it the records that do not fit are left out,
// newest kept first; a linked machine's link that does not fit is refused.
inline constexpr size_t kSavesBytes = size_t{32} << 20;

// "1 MiB", "512 KiB", "100 bytes": a bound as a person reads it.
inline std::string BoundText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) {
    return fmt::format("{} MiB", n >> 20);
  }
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace kst
