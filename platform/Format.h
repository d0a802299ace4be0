#pragma once
// The program's own printf-style formatter. Every message goes through it.
//
// Conversions:
//   %%  a percent sign
//   %c  one character (the value 0 prints a blank)
//   %d  signed integer            %u  unsigned integer
//   %x  unsigned integer in lower-case hexadecimal
//   %U  64-bit unsigned integer
//   %f  real number; a precision may follow the '.' ("%.2f"), default 6
//   %s  text                       %z  bytes as pairs of hex digits (FormatBytes)
// Flags and width, in this order: [-][0][width][.[precision]]
//   -      left-align in the width
//   0      numbers: fill with zeros; texts longer than the width: show the
//          last characters instead of the whole text
//   width  minimum columns
//   .      (no digits) numbers: thousands separated by commas (not %x);
//          texts longer than the width are cut and marked with "...":
//          "abc..." or, together with 0, "...xyz"
//
// Values are typed (FormatArg), so a value of the wrong kind is converted
// instead of being misread: an integer given to %f prints as a real, a real
// given to %d is truncated, a number given to %s prints as a number. A
// conversion without a value left prints as 0 or as an empty text.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

struct FormatBytes {
    const void* data;
    size_t length;
};

struct FormatArg {
    enum class Kind : uint8_t { Signed, Unsigned, Real, Text, Bytes };

    constexpr FormatArg(int v) : kind(Kind::Signed), s(v) {}
    constexpr FormatArg(long v) : kind(Kind::Signed), s(v) {}
    constexpr FormatArg(long long v) : kind(Kind::Signed), s(v) {}
    constexpr FormatArg(unsigned v) : kind(Kind::Unsigned), u(v) {}
    constexpr FormatArg(unsigned long v) : kind(Kind::Unsigned), u(v) {}
    constexpr FormatArg(unsigned long long v) : kind(Kind::Unsigned), u(v) {}
    constexpr FormatArg(double v) : kind(Kind::Real), r(v) {}
    constexpr FormatArg(const char* v) : kind(Kind::Text), text(v) {}
    FormatArg(const std::string& v) : kind(Kind::Text), text(v.c_str()) {}
    constexpr FormatArg(FormatBytes v) : kind(Kind::Bytes), bytes(v) {}

    Kind kind;
    union {
        int64_t s;
        uint64_t u;
        double r;
        const char* text;
        FormatBytes bytes;
    };
};

using FormatArgs = std::initializer_list<FormatArg>;

// Formats into out (capacity bytes including the terminating NUL, which is
// always written when capacity > 0). Returns the length written; output
// beyond the capacity is dropped.
size_t FormatText(char* out, size_t capacity, const char* format,
                  std::span<const FormatArg> values);
size_t FormatText(char* out, size_t capacity, const char* format, FormatArgs values);

// Same, into a string of any length.
std::string FormatString(const char* format, FormatArgs values);
std::string FormatString(const char* format, std::span<const FormatArg> values);
