// The process's heap, as the daemons hand memory back after a burst: a run
// that streamed a large message frees what it held on the blocking pool's
// threads, whose allocator arenas keep freed pages unless asked.
#pragma once

namespace platform {

//! Fixes the heap's thresholds for the process's life, before its threads
//! start: an allocation of 256 KiB or more is mapped on its own and
//! unmapped when freed, and an arena's free top above 1 MiB goes back at
//! once. Without them the allocator raises both after the first large block
//! is freed (up to 32 MiB and twice that), so every pool thread's arena
//! keeps that much of a burst for good. Never fails.
void bound_heap_retention();

//! Returns the heap's free pages to the system (all allocator arenas, not
//! only the top of each). Blocking, a few milliseconds on a large heap; call
//! it after a burst has ended, not on a hot path. Never fails.
void release_free_memory();

}  // namespace platform
