#pragma once
// Helpers shared by the fuzz entries: splitting an input into parameters
// and parts, a check that aborts with a message, and a silent user
// interface with a fixed password.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/UserInterface.h"

namespace fuzz {

// Aborts with the failed condition: a property the decoder promises but
// broke on this input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Reads parameters from the front of an input; past its end every value is 0.
class InputSplitter {
public:
    InputSplitter(const uint8_t* data, size_t size) : at(data), left(size) {}

    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
    uint32_t word16() { return byte() | static_cast<uint32_t>(byte()) << 8; }
    uint32_t word32() { return word16() | word16() << 16; }
    // The next min(n, remaining) bytes.
    std::vector<uint8_t> take(size_t n) {
        if (n > left) n = left;
        // Never a null data() pointer, even when empty: callers pass it on
        // as a source address.
        std::vector<uint8_t> out;
        out.reserve(n + 1);
        out.assign(at, at + n);
        at += n;
        left -= n;
        return out;
    }
    // A part whose length is a 16-bit prefix (taken modulo what is left).
    std::vector<uint8_t> part() {
        size_t n = word16();
        return take(left == 0 ? 0 : n % (left + 1));
    }
    std::vector<uint8_t> rest() { return take(left); }
    const uint8_t* position() const { return at; }
    size_t remaining() const { return left; }

private:
    const uint8_t* at;
    size_t left;
};

constexpr const char* FuzzPassword = "fuzz password";

// Prints nothing, answers every question with its first choice (yes), gives
// the fixed password and stops at every volume question unless told to go on.
class SilentUI final : public KYTUI {
public:
    explicit SilentUI(bool continueVolumes = false) : goOn(continueVolumes) {}
    int32_t confirmVolume(const char*) override { return goOn ? 1 : 0; }
    int choose(const char*) override { return 0; }
    int askPassword(char* buffer) override {
        std::memset(buffer, 0, PasswordCapacity);
        std::memcpy(buffer, FuzzPassword, std::strlen(FuzzPassword));
        return PasswordGiven;
    }
    void print(const char*) override {}
    void message(int, FormatArgs) override {}
    using KYTUI::message;
    int confirmPassword(const char*) override { return 0; }
    uint32_t editName(std::string&) override { return 0; }

private:
    bool goOn;
};

}  // namespace fuzz
