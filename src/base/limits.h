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

// The hub's file writes that wait for the disk (pick screenshots and
// snapshots, settings, saves, the machines list), their content bytes
// together. A disk that stalls leaves them waiting while the hub goes on;
// past this a new write is refused at once (a pick then has no screenshot,
// a setting is answered with the error, saves are tried again later)
// rather than held, so that picks sent to a stalled disk cannot grow the
// hub without end. A write of any size is taken when none waits.
inline constexpr size_t kWritesWaitingBytes = size_t{64} << 20;

// The hub log's lines that wait for its writer (a log on a disk that
// stalls, or a pipe nobody reads): some tens of thousands of lines, what
// a busy hub logs in hours. Past it a line is dropped, and the log says
// how many were once the writer gets there. A line of any size is taken
// when none waits.
inline constexpr size_t kLogWaitingBytes = size_t{4} << 20;

// The relay server announces the devices of the account, and a machine
// learns of them and keeps some in mind: none of these lists is of use past
// what a person can read, however many devices the server names.
//
// The longest device id, public key text and host name taken from the
// relay server, as host names are bounded. A host name is kept as one line
// of at most this (OneLine); a device whose id or key is longer or holds a
// control character is ignored.
inline constexpr size_t kMaxDeviceName = 255;

// The largest message the relay client reads from the relay server:
// about three times its largest use (a 256 KiB piece of a channel, sealed
// and in base64, some 350 KiB), room to announce a thousand devices at
// once, and what parsing one may take for a moment stays small. A larger
// one ends the connection before it is read (logged); the client connects
// again as after any drop.
inline constexpr size_t kMaxRelayMessage = size_t{1} << 20;

// The devices present on the relay that a machine keeps in its list, at
// most kMaxDeviceName bytes for each of their id, host name and key: a
// device announced past it pushes out the oldest one this machine does
// not link with (logged once), which is then not listed, asked about nor
// answered until it arrives again.
inline constexpr size_t kMaxRelayDevices = 64;
inline constexpr size_t kRelayDeviceBytes =
    kMaxRelayDevices * 3 * kMaxDeviceName;

// Machines waiting for the user's answer; a new one pushes the oldest out
// (logged once until the list has room again), and it is asked about
// again at its next open.
inline constexpr size_t kMaxLinkRequests = 16;

// Machines each list of links.json holds: the machines with a browser this
// one trusts (on first sight, and from then on only with that key) and the
// user's answers. Past it a machine with a browser seen for the first time
// is not trusted nor linked with (logged once): forgetting one seen before
// would let whoever floods the relay with devices take its place. An
// answer past it forgets the oldest answer, a denial first.
inline constexpr size_t kMaxRelayLinks = 64;
// What an entry of links.json takes at most: its id, host name and key,
// each at most doubled by JSON's escapes, and its keys and indentation.
inline constexpr size_t kRelayLinkBytes = 3 * (2 * kMaxDeviceName + 2) + 128;
// So links.json, written by this system, stays under this.
inline constexpr size_t kRelayLinksFileBytes = size_t{256} << 10;
static_assert(2 * kMaxRelayLinks * kRelayLinkBytes + 64 <=
              kRelayLinksFileBytes);

// The threads that run the hub's work at one time: tasks on their way to
// the hub lock, coroutines going on, and the reading of what connections
// sent. One task holds the lock at a time, so more would only wait for
// it; a thread whose task waits in a blocking call (a file, a child
// process) gives its place up to another, so such waits hold nothing
// back. However many timers fire or requests come at once, they queue
// for these rather than take a thread each.
inline constexpr int kRunners = 8;

// "1 MiB", "512 KiB", "100 bytes": a bound as a person reads it.
inline std::string BoundText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) {
    return fmt::format("{} MiB", n >> 20);
  }
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace kst
