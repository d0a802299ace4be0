#pragma once
// SHA-256 in lowercase hex, for tests that pin an encoder's exact output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

#include "crypto/Hash.h"

namespace kyttest {

// The hash of the parts one after another; the hex of its first `bytes`
// bytes (at most 32).
inline std::string sha256Hex(std::initializer_list<std::span<const uint8_t>> parts, size_t bytes = 32) {
    SHA256 h;
    h.reset();
    for (std::span<const uint8_t> p : parts) h.update(p.data(), static_cast<uint32_t>(p.size()));
    const uint8_t* d = h.result();
    std::string hex;
    char two[3];
    for (size_t i = 0; i < bytes && i < 32; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

}  // namespace kyttest
