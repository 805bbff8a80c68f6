// How the process's allocator keeps the memory it is given back.
#pragma once

namespace kst {

// Has every thread of the process allocate from one heap, and keeps what
// is freed there for reuse (up to the longest line a hub takes) instead
// of handing it back to the system. For a process whose work moves from
// thread to thread (the hub's runtime): with a heap per thread, each
// message's buffers land in the heap of whichever thread read it, which
// gives them back once freed, so every large message is paid again in
// page faults (about 10 us each on a virtual machine: 10 ms for a pick
// with a 1 MiB screenshot). Called before the process starts threads (a
// thread that has a heap of its own keeps it); calls after the first
// change nothing. Does nothing where the C library has no such settings.
void ShareOneHeap();

}  // namespace kst
