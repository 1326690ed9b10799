// What the process's allocator keeps of the memory the program has freed.
#pragma once

namespace zrstudio::memory {

// Settings made once at start, before any thread. Large blocks (a message with its pictures as
// Base64 runs to megabytes, one per task sending) are mapped for themselves and unmapped when
// freed, and the free end of each allocator arena is handed back past a fixed size. glibc's own
// default raises both limits to the largest block freed so far: after one batch of messages
// every thread's arena then keeps the batch's peak for good.
void configure_allocator();

// Hands the allocator's free pages back to the system. Work of a few milliseconds after a large
// batch: called when the program has gone idle, never on a hot path.
void release_free_memory();

}  // namespace zrstudio::memory
