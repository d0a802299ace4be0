#pragma once
// A range of memory mapped in one piece and backed page by page as it is
// written: pages never written cost no memory, and discarding gives pages
// back to the system (they read as zeros after).
#include <cstddef>
#include <cstdint>

class PageRange {
public:
    // Maps bytes (rounded up to whole pages); empty when they cannot be had.
    explicit PageRange(size_t bytes);
    ~PageRange();
    PageRange(const PageRange&) = delete;
    PageRange& operator=(const PageRange&) = delete;

    uint8_t* data() const { return base; }
    size_t size() const { return length; }
    // Gives back the pages wholly inside [offset, offset + bytes); false
    // when the system refused (the bytes are then unchanged).
    bool discard(size_t offset, size_t bytes);

private:
    uint8_t* base = nullptr;
    size_t length = 0;
};
