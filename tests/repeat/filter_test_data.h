#pragma once
// Test inputs shared by the content-filter tests: corpus files, seeded
// random data, runs, periods and a sequence whose byte pairs never repeat.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/random_bytes.h"

namespace filtertest {

using Bytes = std::vector<uint8_t>;
using kyttest::randomBytes;
using kyttest::periodic;
using kyttest::corpusFile;
using kyttest::CorpusNames;

// A de Bruijn sequence over the byte values 0 .. alphabet-1: every ordered
// pair of values occurs once (alphabet^2 bytes), so two-byte contexts inside
// it never repeat.
inline Bytes uniquePairs(uint32_t alphabet) {
    Bytes seq;
    std::vector<uint32_t> a(3, 0);
    // Lyndon-word construction for words of length 2.
    auto step = [&](auto&& self, uint32_t t, uint32_t p) -> void {
        if (t > 2) {
            if (2 % p == 0)
                for (uint32_t i = 1; i <= p; ++i) seq.push_back(static_cast<uint8_t>(a[i]));
            return;
        }
        a[t] = a[t - p];
        self(self, t + 1, p);
        for (uint32_t j = a[t - p] + 1; j < alphabet; ++j) {
            a[t] = j;
            self(self, t + 1, t);
        }
    };
    step(step, 1, 1);
    return seq;
}

// FNV-1a, 64 bits: a compact fingerprint for pinned filter outputs.
inline uint64_t fingerprint(const uint8_t* data, size_t n) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}
inline uint64_t fingerprint(const Bytes& v) { return fingerprint(v.data(), v.size()); }

inline void append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

inline Bytes slice(const Bytes& v, size_t from, size_t count) {
    return Bytes(v.begin() + static_cast<std::ptrdiff_t>(from),
                 v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

}  // namespace filtertest
