#pragma once
// The order in which file contents are stored and the marks where a new
// solid group begins, per solid mode.
#include <cstdint>
#include <string>
#include <vector>

enum SolidMode : int {
    SolidNormal = 0,         // by size, largest first; every file ends a group
    SolidAnalyse = 1,        // content analysis
    SolidByName = 2,         // by extension; a group per extension
    SolidAnalysisName = 3,   // content analysis with extensions
    SolidAll = 4,            // by size, largest first; one group
};

enum OrderResult : int {
    OrderOk = 0,
    OrderOutOfMemory = 1,    // analysis: no memory for its tables
    OrderUnreadable = 2,     // analysis: a file cannot be opened
};

// Reorders `names` for `solidMode` and fills `groupStarts` (one byte per
// file in the final order, 1 where a group begins). Normal mode marks every
// file, solid mode only the first. When the content analysis fails the
// collected order is kept with a group per run of equal extension, and the
// result says why (`failedName`, when given, names the unreadable file).
// The analysis may score on up to `threads` threads; the result is the same
// for any number. With `positions`, it receives each file's position in
// `names` as given, in the final order.
int OrderFiles(std::vector<std::string>& names, int solidMode,
               std::vector<uint8_t>& groupStarts, std::string* failedName = nullptr,
               uint32_t threads = 1, std::vector<uint32_t>* positions = nullptr);

// Sorts keys, largest first, carrying `items` along: radix passes of
// `bitsPerDigit` bits from the digit at `shift` down, insertion sort (equal
// keys keep their order) for small ranges.
void RadixSortDescending(uint32_t* keys, uint32_t* items, uint32_t count,
                         uint32_t bitsPerDigit, uint32_t shift);

// Up to the first four characters after the last '.' of the last path
// component, lower-cased, packed big-endian; 0 without an extension.
uint32_t ExtensionKey(const std::string& name);

// Per-file summary of a content sample.
struct AnalysisRecord {
    uint8_t predecessor[256] = {};
    uint8_t frequency[256] = {};
    uint8_t distinct = 0;
    uint32_t typicality = 0;
    uint32_t size = 0;
    uint32_t name = 0;           // index of the file's path
    uint32_t extensionKey = 0;
    uint8_t mark = 0;            // 1 leader, 0 member, 2 leader placed
};

// Similarity score of two records (0 for the same record).
uint32_t Similarity(const AnalysisRecord& p, const AnalysisRecord& q);

// Content-analysis ordering of analysed records given in collected order
// (`name` = position there): sorted by descending size, clustered, and
// written out group by group as name positions with group start flags.
void ClusterRecords(std::vector<AnalysisRecord>& records, std::vector<uint32_t>& order,
                    std::vector<uint8_t>& groupStarts, uint32_t threads = 1);

// Fixed group-flag overrides of the analysis modes, applied to the final
// order with the files' sizes.
void ApplyGroupOverrides(const uint64_t* sizes, uint32_t count, uint8_t* groupStarts);
