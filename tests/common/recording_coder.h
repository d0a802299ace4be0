#pragma once
// An entropy coder that only records the intervals it is handed, for tests
// that check how an encoder splits its values into coder calls.
#include <cstdint>
#include <ostream>
#include <vector>

#include "coding/RangeCoder.h"

struct RecordingCoder final : EntropyCoder {
    struct Call {
        uint32_t cumulative, frequency, total;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    uint32_t maxTotal() override { return 16384; }
    void flush() override {}
    void startEncoding(DataPipe&) override {}
    void startDecoding(DataPipe&) override {}
    uint32_t decodeTarget(uint32_t) override { return 0; }
    void decodeUpdate(uint32_t, uint32_t, uint32_t) override {}
    void encode(uint32_t c, uint32_t f, uint32_t t) override { calls.push_back({c, f, t}); }
};

inline std::ostream& operator<<(std::ostream& os, const RecordingCoder::Call& c) {
    return os << "(" << c.cumulative << "," << c.frequency << "," << c.total << ")";
}
