/*
 * Asks the system for processor count, memory and descriptor limits, and adjusts the descriptor
 * limit and scheduling policy; failures are not reported as errors but show as a fallback value or
 * no change.
 */
#include "platform/Machine.h"

#include <algorithm>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

uint32_t processorCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for an unknown value, which must be caught before the casts make it huge.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t openFileLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

void raiseOpenFileLimit(uint64_t wanted) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    // With a soft limit of 1024, a hard limit of 4096 and 10000 wanted, this gives 4096.
    const rlim_t raised = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                          : std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
    if (raised <= limit.rlim_cur) return;
    limit.rlim_cur = raised;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void yieldOnWakeup() {
    // SCHED_BATCH requires priority 0, hence the zeroed parameter.
    struct sched_param none {};
    // Refused only on systems without the policy: the thread stays as it was.
    ::sched_setscheduler(0, SCHED_BATCH, &none);
}
