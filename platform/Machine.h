#pragma once
// What the machine offers: processors and physical memory.
#include <cstdint>

// Hardware threads the process may use; at least 1.
uint32_t processorCount();
// Physical memory in bytes; 0 when unknown.
uint64_t physicalMemoryBytes();
// Descriptors the process may hold open at once (its soft limit); 0 when unknown.
uint64_t openFileLimit();
// Raises the soft limit towards wanted descriptors, as far as the hard
// limit allows; the limit is never lowered.
void raiseOpenFileLimit(uint64_t wanted);
// Marks the calling thread as batch work: when woken it waits for its turn
// instead of preempting the thread that woke it.
void yieldOnWakeup();
