/*
 * Reserves anonymous memory in whole pages, releases it on destruction, and lets callers hand back
 * inner pages early while the address range stays mapped.
 */
#include "platform/Pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t pageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

}  // namespace

PageRange::PageRange(size_t bytes) {
    if (bytes == 0) return;
    const size_t page = pageSize();
    const size_t rounded = (bytes + page - 1) / page * page;
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<uint8_t*>(p);
    length = rounded;
}

PageRange::~PageRange() {
    if (base != nullptr) munmap(base, length);
}

bool PageRange::discard(size_t offset, size_t bytes) {
    if (base == nullptr || offset >= length) return true;
    // Compared by subtraction because offset + bytes could overflow.
    if (bytes > length - offset) bytes = length - offset;
    const size_t page = pageSize();
    // The start rounds up and the end down, sparing partly covered pages: with 4096-byte pages,
    // offset 100 and 10000 bytes discard 4096 to 8192.
    const size_t first = (offset + page - 1) / page * page;
    const size_t end = (offset + bytes) / page * page;
    if (end <= first) return true;
    return madvise(base + first, end - first, MADV_DONTNEED) == 0;
}
