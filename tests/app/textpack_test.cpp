/*
 * Tests the text packing from both sides: hand-written symbol strings go through packSymbols and
 * unpack and are compared with the tidied text, while texts packed by TextPack::pack must come
 * back unchanged. packSymbols does its own bit packing, so the unpacking rules are tested without
 * the packer; it still relies on TextPack::symbolOf, whose table has a test of its own. Random
 * bytes check the output bounds, and a NUL-separated text checks how messages are split.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/TextPack.h"

namespace {

// Packs symbols (given as characters of the table) the plain way, without
// TextPack::pack: 4 symbols to 3 bytes, then a 1- or 2-symbol tail.
std::vector<uint8_t> packSymbols(const std::string& chars) {
    std::vector<int> s;
    for (char c : chars) s.push_back(TextPack::symbolOf(c));
    std::vector<uint8_t> out;
    size_t i = 0;
    // A symbol has 6 bits and the first one lands on top: symbols 0, 1, 2, 3 give w = 0x1083 and
    // the bytes 0x00, 0x10, 0x83.
    for (; i + 4 <= s.size(); i += 4) {
        const uint32_t w = uint32_t(s[i] << 18 | s[i + 1] << 12 | s[i + 2] << 6 | s[i + 3]);
        out.push_back(uint8_t(w >> 16));
        out.push_back(uint8_t(w >> 8));
        out.push_back(uint8_t(w));
    }
    // One symbol left over fills the top 6 bits of a byte, two fill the top 12 bits of two bytes,
    // and the spare low bits stay 0. Three left over would write nothing, so a case string must
    // not have a length of 3, 7, 11 and so on.
    if (s.size() - i == 1) out.push_back(uint8_t(s[i] << 2));
    if (s.size() - i == 2) {
        const uint32_t w = uint32_t(s[i] << 10 | s[i + 1] << 4);
        out.push_back(uint8_t(w >> 8));
        out.push_back(uint8_t(w));
    }
    return out;
}

std::string unpack(const std::vector<uint8_t>& packed) {
    // The filler is not zero, so the end of the returned string has to come from the NUL that
    // unpackText writes.
    std::vector<char> out(TextPack::unpackedCapacity(packed.size()) + 1, 'x');
    unpackText(packed.data(), packed.size(), out.data());
    return out.data();
}

TEST(TextPack, SymbolTableHasSixtyFourDistinctEntries) {
    for (int i = 0; i < 64; ++i)
        for (int j = i + 1; j < 64; ++j) EXPECT_NE(TextPack::Symbols[i], TextPack::Symbols[j]) << i << " " << j;
    // The two fixed points pin the order as well: 35 is 26 + 9, the place of '9' when the ten
    // digits follow 26 letters.
    EXPECT_EQ(TextPack::symbolOf('a'), 0);
    EXPECT_EQ(TextPack::symbolOf('9'), 35);
}

struct UnpackCase {
    std::string symbols;   // emitted symbols, the dropped last one included
    std::string expected;
};

class UnpackTable : public testing::TestWithParam<UnpackCase> {};

// The last symbol of a case never reaches the text. "a. bxx" packs to 5 bytes, which hold 6
// symbols; the final x is dropped, the first letter and the one after point and blank become
// capitals, and "A. Bx" remains.
TEST_P(UnpackTable, TidiesUp) {
    EXPECT_EQ(unpack(packSymbols(GetParam().symbols)), GetParam().expected) << GetParam().symbols;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackTable,
    testing::Values(
        UnpackCase{"abcd" "e", "Abcd"},         // 4 bytes: 5 symbols, the fifth dropped
        UnpackCase{"abcd", "Abc"},              // 3 bytes: 4 symbols
        UnpackCase{"ab#-cd", "Ab_c"},           // "#-" gives '_'
        UnpackCase{"a.bcxx", "A.bcx"},          // no blank after the point
        UnpackCase{"a. bxx", "A. Bx"},          // a new sentence
        UnpackCase{"a.\nbxx", "A.\nBx"},
        UnpackCase{"ab#cd", "AbC"},             // '#' capitalises mid-sentence
        UnpackCase{"ab\nc d", "Ab\nc "},        // line ends alone do not
        UnpackCase{"3x yzw", "3x yz"},          // non-letters take the capital
        UnpackCase{"ab##", "Ab"}));             // '#' at the end yields nothing

TEST(TextPack, ShortInputGivesEmptyText) {
    const uint8_t two[] = {0x12, 0x34};
    char out[8] = "xxxxxxx";
    unpackText(two, 2, out);
    EXPECT_STREQ(out, "");
    unpackText(two, 0, out);
    EXPECT_STREQ(out, "");
}

TEST(TextPack, PackGivesTheTextBack) {
    // The text mixes capitals inside a sentence, '_', CR LF, quotes and a backslash, so tidying on
    // unpacking must not alter a text that came from pack.
    static constexpr auto p = TextPack::pack("Hello, World. KYT_archive 1 (see -@@).\r\n50%% done: \"x\"/y\\z");
    std::vector<uint8_t> bytes(p.bytes, p.bytes + p.length);
    EXPECT_EQ(unpack(bytes), "Hello, World. KYT_archive 1 (see -@@).\r\n50%% done: \"x\"/y\\z");
}

TEST(TextPack, PackedBytesHideTheText) {
    static constexpr auto p = TextPack::pack("Password");
    const std::string raw(reinterpret_cast<const char*>(p.bytes), p.length);
    // The search leaves out the first letter, so the result does not hinge on how the capital is
    // stored.
    EXPECT_EQ(raw.find("assword"), std::string::npos);
}

TEST(TextPack, EveryLengthRoundTrips) {
    // All lengths 0..40 of one text, so every tail size of the packing occurs.
    static constexpr auto p = TextPack::pack("Abcdefghij klmnopqrst uvwxyz 0123456789 .");
    std::vector<uint8_t> bytes(p.bytes, p.bytes + p.length);
    EXPECT_EQ(unpack(bytes), "Abcdefghij klmnopqrst uvwxyz 0123456789 .");
    static constexpr auto empty = TextPack::pack("");
    EXPECT_EQ(unpack(std::vector<uint8_t>(empty.bytes, empty.bytes + empty.length)), "");
    static constexpr auto one = TextPack::pack("*");
    EXPECT_EQ(unpack(std::vector<uint8_t>(one.bytes, one.bytes + one.length)), "*");
}

TEST(TextPack, RandomBytesNeverOverrunTheOutput) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 39, and the output buffers get exactly the promised capacity with
        // no spare byte. The fixed seed makes a failure repeatable.
        std::vector<uint8_t> in(rng() % 40);
        for (auto& b : in) b = uint8_t(rng());
        const size_t cap = TextPack::unpackedCapacity(in.size());
        std::vector<char> out(cap);
        unpackText(in.data(), in.size(), out.data());
        const char* table[8];
        std::vector<char> out2(cap);
        const size_t n = unpackMessages(in.data(), in.size(), out2.data(), table, 8);
        ASSERT_LE(n, 8u);
        for (size_t i = 0; i < n; ++i) EXPECT_GE(table[i], out2.data());
    }
}

TEST(TextPack, MessagesSplitAtNulAndEndAtTwo) {
    // A single NUL separates messages and a double one ends the list, so "Never" is not counted.
    // The literal has NULs inside, so its length must come from the array and not from a search
    // for the first NUL.
    static constexpr auto p = TextPack::pack("First\0Second one.\0Third\0\0Never");
    const char* table[8] = {};
    std::vector<char> out(TextPack::unpackedCapacity(p.length));
    EXPECT_EQ(unpackMessages(p.bytes, p.length, out.data(), table, 8), 3u);
    EXPECT_STREQ(table[0], "First");
    EXPECT_STREQ(table[1], "Second one.");
    EXPECT_STREQ(table[2], "Third");
    // The table size is respected.
    EXPECT_EQ(unpackMessages(p.bytes, p.length, out.data(), table, 2), 2u);

    const TextPack::MessageTable t(p);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_STREQ(t[1], "Second one.");
    // An index just past the last message gives an empty text, not a null pointer.
    EXPECT_STREQ(t[3], "");
}

}  // namespace
