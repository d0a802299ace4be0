#pragma once
// What the machine offers: processors and physical memory.
#include <cstdint>

// Hardware threads the process may use; at least 1.
uint32_t processorCount();
// Physical memory in bytes; 0 when unknown.
uint64_t physicalMemoryBytes();
