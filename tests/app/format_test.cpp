/*
 * Checks the program's own printf-like formatter through tables of format, values and expected
 * text, then through its bounded form. FormatString returns a string and serves the tables;
 * FormatText writes into a buffer of given size and is tested for cutting, termination and random
 * formats. Values carry their own type, so a value that does not match its conversion has a
 * defined result, which the OddInput table fixes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/Format.h"

namespace {

// One row: the format, the values taken in order by its conversions, and the exact text expected.
struct FormatCase {
    const char* format;
    std::vector<FormatArg> values;
    const char* expected;
};

class FormatTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, Formats) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(FormatString(c.format, std::span<const FormatArg>(c.values)), c.expected) << c.format;
}

// Starts with 0x00 and 0x0f so that a lost leading zero would show: these two bytes must print as
// 000f.
const uint8_t digest[] = {0x00, 0x0f, 0xa5, 0xff};
const std::string that = "that";

// Rounding takes the even neighbour on an exact half: 2.5 gives "2" and -1.25 gives "-1.2". %u
// shows the int -1 as 4294967295, its 32-bit pattern. A dot without digits groups thousands
// instead of setting a precision.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTable,
    testing::Values(
        FormatCase{"100%%", {}, "100%"},
        FormatCase{"[%c]", {int('k')}, "[k]"},
        FormatCase{"[%c]", {0}, "[ ]"},
        FormatCase{"[%3c][%-3c]", {int('a'), int('b')}, "[  a][b  ]"},
        FormatCase{"%d %d %d", {0, -42, 2147483647}, "0 -42 2147483647"},
        FormatCase{"%d", {int64_t(-9223372036854775807LL - 1)}, "-9223372036854775808"},
        FormatCase{"%u", {4294967295u}, "4294967295"},
        FormatCase{"%u", {-1}, "4294967295"},
        FormatCase{"%x %x", {255u, 0u}, "ff 0"},
        FormatCase{"%08x", {0xbeefu}, "0000beef"},
        FormatCase{"%U", {uint64_t(18446744073709551615ULL)}, "18446744073709551615"},
        FormatCase{"%U", {uint64_t(1) << 32}, "4294967296"},
        FormatCase{"%f", {1.5}, "1.500000"},
        FormatCase{"%.2f", {3.14159}, "3.14"},
        FormatCase{"%.0f", {2.5}, "2"},
        FormatCase{"%6.1f|%-6.1f|%06.1f", {-1.25, 2.0, -3.5}, "  -1.2|2.0   |-003.5"},
        FormatCase{"%.f", {1234567.5}, "1,234,567.500000"},
        FormatCase{"%s and %s", {"this", that}, "this and that"},
        FormatCase{"%z", {FormatBytes{digest, sizeof digest}}, "000fa5ff"},
        FormatCase{"[%10z]", {FormatBytes{digest, 2}}, "[      000f]"}));

// For numbers, 0 pads after the sign and - overrules it. For text the same flags choose how to
// cut: "%5.s" keeps the start, two letters plus three dots, and "%05.s" keeps the end. At width 2
// the dots do not fit, so the text is cut without a mark. Without a flag a long text is printed
// whole.
INSTANTIATE_TEST_SUITE_P(
    FlagsAndWidth, FormatTable,
    testing::Values(
        FormatCase{"[%5d]", {42}, "[   42]"},
        FormatCase{"[%-5d]", {42}, "[42   ]"},
        FormatCase{"[%05d]", {42}, "[00042]"},
        FormatCase{"[%05d]", {-42}, "[-0042]"},
        FormatCase{"[%-05d]", {-42}, "[-42  ]"},
        FormatCase{"[%2d]", {12345}, "[12345]"},
        FormatCase{"%.d", {-1234567}, "-1,234,567"},
        FormatCase{"%.u %.u %.u", {999u, 1000u, 0u}, "999 1,000 0"},
        FormatCase{"[%12.U]", {uint64_t(1234567890)}, "[1,234,567,890]"},
        FormatCase{"[%14.U]", {uint64_t(1234567890)}, "[ 1,234,567,890]"},
        FormatCase{"[%6s]", {"ab"}, "[    ab]"},
        FormatCase{"[%-6s]", {"ab"}, "[ab    ]"},
        FormatCase{"[%3s]", {"abcdef"}, "[abcdef]"},          // no flag: whole text
        FormatCase{"[%03s]", {"abcdef"}, "[def]"},            // 0: last characters
        FormatCase{"[%5.s]", {"abcdefgh"}, "[ab...]"},        // .: cut and marked
        FormatCase{"[%05.s]", {"abcdefgh"}, "[...gh]"},       // 0 and .: marked at the start
        FormatCase{"[%-08.s]", {"abc"}, "[abc     ]"},        // short texts are padded
        FormatCase{"[%2.s]", {"abcdef"}, "[ab]"},             // too narrow for the mark
        FormatCase{"[%02.s]", {"abcdef"}, "[ef]"}));

// A missing value counts as 0 or as empty text. A value of another type is converted or printed as
// it is, and an unknown conversion is copied unchanged.
INSTANTIATE_TEST_SUITE_P(
    OddInput, FormatTable,
    testing::Values(
        FormatCase{"%d %s %f", {}, "0  0.000000"},            // values missing
        FormatCase{"%d", {2.9}, "2"},                          // real to %d
        FormatCase{"%.1f", {7}, "7.0"},                        // integer to %f
        FormatCase{"%s", {12}, "12"},                          // number to %s
        FormatCase{"%d", {"text"}, "text"},                    // text to a number
        FormatCase{"%s", {static_cast<const char*>(nullptr)}, ""},
        FormatCase{"%q %", {1}, "%q %"},                       // no such conversion
        FormatCase{"50%", {}, "50%"}));

TEST(Format, BoundedOutputIsCutAndTerminated) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // The full text "abcdef-12345" has 12 characters. Seven fit beside the terminating zero, and
    // the result is the 7 written, not the 12 needed as snprintf would return.
    const size_t n = FormatText(out, sizeof out, "%s-%d", {"abcdef", 12345});
    EXPECT_EQ(n, 7u);
    EXPECT_STREQ(out, "abcdef-");
    char one[1] = {'x'};
    // A buffer of one byte has room just for the terminator, so the length is 0 and the x is
    // overwritten.
    EXPECT_EQ(FormatText(one, 1, "abc", {}), 0u);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(FormatText(nullptr, 0, "abc", {}), 0u);   // no room at all: nothing written
}

TEST(Format, HugeWidthAndPrecisionStayBounded) {
    char out[64];
    FormatText(out, sizeof out, "%999999999d|%.99999f", {1, 1.0});
    // The width alone would need almost a billion characters. Output must stop at 63, one less
    // than the buffer.
    EXPECT_EQ(std::strlen(out), 63u);
}

}  // namespace

namespace {

TEST(Format, RandomFormatsStayInsideTheBuffer) {
    // A fixed seed gives the same 3000 formats in each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // The percent sign is listed three times to make conversions frequent. The index below leaves
    // out the array's closing zero, which would end a format early.
    const char alphabet[] = "%%%-0.123456789cduxUfsz ab";
    const uint8_t bytes[] = {1, 2, 3};
    const FormatArg values[] = {FormatArg(-5), FormatArg(7u), FormatArg(2.5), FormatArg("text"),
                                FormatArg(FormatBytes{bytes, 3}), FormatArg(uint64_t(1) << 40)};
    char out[32];
    for (int round = 0; round < 3000; ++round) {
        std::string format;
        const size_t n = rng() % 24;
        for (size_t i = 0; i < n; ++i) format += alphabet[rng() % (sizeof alphabet - 1)];
        // From none to all six values are passed, so conversions often find a value missing or of
        // another type.
        const size_t count = rng() % 7;
        const size_t written = FormatText(out, sizeof out, format.c_str(), std::span<const FormatArg>(values, count));
        ASSERT_LT(written, sizeof out) << format;
        // The length must match what strlen sees. This depends on %c writing a space for 0, as the
        // table above expects; a zero byte in the text would end it early.
        ASSERT_EQ(std::strlen(out), written) << format;
    }
}

}  // namespace
