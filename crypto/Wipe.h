#pragma once
// Overwrites secret material with zeros in a way the compiler keeps.
#include <cstddef>

void wipeMemory(void* data, size_t length);
