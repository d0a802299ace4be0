#pragma once
// Deterministic test data: bytes from a seeded generator, and a random unit
// repeated.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kyttest {

// n bytes, each the top 8 bits of one mt19937 output.
inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
    return v;
}

// n bytes repeating randomBytes(period, seed).
inline std::vector<uint8_t> periodic(size_t n, uint32_t period, uint32_t seed) {
    const std::vector<uint8_t> unit = randomBytes(period, seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = unit[i % period];
    return v;
}

}  // namespace kyttest
