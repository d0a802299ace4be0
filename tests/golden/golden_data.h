#pragma once
// Inputs whose coded forms are pinned: each Canterbury file, the corpus
// concatenated, random and periodic data and one block above 2^24 bytes.
// All are built deterministically, so their hashes never drift.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/corpus.h"

namespace golden {

using Bytes = std::vector<uint8_t>;

using kyttest::CorpusNames;
using kyttest::corpusFile;

inline Bytes corpus() {
    Bytes all;
    for (const char* name : CorpusNames) {
        Bytes f = corpusFile(name);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// xorshift64*: fixed across platforms and library versions.
struct Random {
    uint64_t state;
    uint32_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
    }
};

inline Bytes randomBytes(size_t n, uint64_t seed) {
    Random r{seed};
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(r.next());
    return v;
}

inline Bytes periodic(size_t n, size_t period, uint64_t seed) {
    Bytes unit = randomBytes(period, seed);
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = unit[i % period];
    return v;
}

// Skewed random bytes (a geometric-like spread over the alphabet), with
// runs: neither text nor noise, the distance coder's middle ground.
inline Bytes skewed(size_t n, uint64_t seed) {
    Random r{seed};
    Bytes v(n);
    size_t i = 0;
    while (i < n) {
        uint32_t x = r.next();
        uint8_t b = static_cast<uint8_t>(__builtin_ctz(x | 0x100u) * 29 + (x >> 28));
        size_t run = 1 + ((x >> 9) & 7) * ((x >> 12) & 1);
        for (; run > 0 && i < n; --run) v[i++] = b;
    }
    return v;
}

// Above 2^24 bytes (the wide inverse path): the corpus repeated, every copy
// with scattered changed bytes, so the sort sees long but inexact repeats.
inline Bytes large(size_t n) {
    Bytes base = corpus();
    Random r{0x5EED};
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = base[i % base.size()];
    for (size_t i = r.next() % 997; i < n; i += 1 + r.next() % 1993) v[i] = static_cast<uint8_t>(r.next());
    return v;
}

struct Input {
    std::string name;
    Bytes data;
};

inline std::vector<Input> inputs() {
    std::vector<Input> all;
    for (const char* name : CorpusNames) all.push_back({name, corpusFile(name)});
    all.push_back({"corpus", corpus()});
    all.push_back({"random-1M", randomBytes(1u << 20, 1)});
    all.push_back({"random-300", randomBytes(300, 2)});
    all.push_back({"skewed-2M", skewed(2u << 20, 3)});
    all.push_back({"period7", periodic((1u << 20) + 3, 7, 4)});
    all.push_back({"period16", periodic(1u << 20, 16, 5)});
    all.push_back({"one-byte", Bytes(100000, 'z')});
    all.push_back({"large-17M", large((17u << 20) + 12345)});
    return all;
}

}  // namespace golden
