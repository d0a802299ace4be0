#pragma once
// Entry points of the fuzz targets. Each takes one arbitrary input, runs a
// decoder over it and returns 0; a fault shows as a sanitizer report or as
// an abort from fuzzCheck. The libFuzzer drivers and the regression test
// call the same functions.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

using EntryFunction = int (*)(const uint8_t* data, size_t size);

int blockCoderEntry(const uint8_t* data, size_t size);
int directoryEntry(const uint8_t* data, size_t size);
int rangeCoderEntry(const uint8_t* data, size_t size);
int cipherEntry(const uint8_t* data, size_t size);
int readerEntry(const uint8_t* data, size_t size);
int volumesEntry(const uint8_t* data, size_t size);
int filtersEntry(const uint8_t* data, size_t size);
int segmentEntry(const uint8_t* data, size_t size);
int blockStagesEntry(const uint8_t* data, size_t size);
int mediaEntry(const uint8_t* data, size_t size);

struct Target {
    std::string_view name;
    EntryFunction run;
};

// Every target by its name (the folder name under fuzz/seeds and
// fuzz/regressions).
inline constexpr Target Targets[] = {
    {"blockcoder", blockCoderEntry}, {"directory", directoryEntry},     {"rangecoder", rangeCoderEntry},
    {"cipher", cipherEntry},         {"reader", readerEntry},           {"volumes", volumesEntry},
    {"filters", filtersEntry},       {"segment", segmentEntry},         {"blockstages", blockStagesEntry},
    {"media", mediaEntry},
};

}  // namespace fuzz
