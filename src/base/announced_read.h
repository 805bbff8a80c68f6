// Reading a message whose length the other end announced before sending it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kst {

// The first room set aside for an announced message. Later rooms double
// with what has come, so a header alone (which costs a peer four bytes)
// never makes a reader set aside all that it announces, while a large
// message still costs few reads and copies.
inline constexpr size_t kAnnouncedFirstRoom = size_t{64} << 10;

// Appends `length` more bytes to `into` through `read`, which must fill the
// span it is given whole or return false. Room is made as the bytes come,
// doubling from kAnnouncedFirstRoom with the size of `into`; the last room
// keeps `spare` bytes of capacity free beyond the end, so that appending
// that many later costs no copy. Returns false as soon as `read` does;
// what `into` holds is then of no use.
template <class Read>
  requires std::predicate<Read&, std::span<char>>
bool ReadAnnounced(std::string& into, uint64_t length, Read read,
                   size_t spare = 0) {
  while (length > 0) {
    const size_t start = into.size();
    const size_t step = static_cast<size_t>(std::min<uint64_t>(
        length, std::max<uint64_t>(start, kAnnouncedFirstRoom)));
    into.reserve(start + step + (step == length ? spare : 0));
    into.resize(start + step);
    if (!read(std::span<char>(into).subspan(start))) return false;
    length -= step;
  }
  into.reserve(into.size() + spare);
  return true;
}

}  // namespace kst
