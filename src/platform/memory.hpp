// The process's heap, as the daemons hand memory back after a burst: a run
// that streamed a large message frees what it held on the blocking pool's
// threads, whose allocator arenas keep freed pages unless asked.
#pragma once

namespace platform {

//! Returns the heap's free pages to the system (all allocator arenas, not
//! only the top of each). Blocking, a few milliseconds on a large heap; call
//! it after a burst has ended, not on a hot path. Never fails.
void release_free_memory();

}  // namespace platform
