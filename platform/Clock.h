#pragma once
// Elapsed time in milliseconds from a monotonic clock.
#include <cstdint>

// Milliseconds since an arbitrary start; wraps after about 49 days, so
// differences of two readings are taken in unsigned 32-bit arithmetic.
uint32_t tickCount();
