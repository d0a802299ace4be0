#include <gtest/gtest.h>

#include "platform/TextWidth.h"

namespace {

struct WidthCase {
    const char* text;
    size_t columns;
};

TEST(TextWidth, CountsDisplayColumns) {
    const WidthCase cases[] = {
        {"", 0},
        {"plain.txt", 9},
        {"日本語", 6},              // wide
        {"😀a", 3},                 // emoji outside the first plane
        {"e\xCC\x81", 1},           // e and a combining accent
        {"caf\xC3\xA9", 4},         // two-byte character
        {"\xFF\xFE", 2},            // bytes that are not UTF-8: one column each
        {"\xE6\x97", 2},            // a character cut short
        {"\xC0\xAF", 2},            // overlong form
        {"\xED\xA0\x80", 3},        // surrogate
    };
    for (const WidthCase& c : cases) EXPECT_EQ(platform::displayColumns(c.text), c.columns) << c.text;
}

TEST(TextWidth, FitsToAWidth) {
    EXPECT_EQ(platform::fitColumns("abc", 6), "abc   ");
    EXPECT_EQ(platform::fitColumns("abcdefgh", 6), "abc...");
    // A wide character that does not fit before the dots leaves a blank.
    EXPECT_EQ(platform::fitColumns("ab日本語", 6), "ab ...");
    EXPECT_EQ(platform::fitColumns("日本語日本語", 7), "日本...");
    EXPECT_EQ(platform::displayColumns(platform::fitColumns("😀😀😀😀😀", 5)), 5u);
    EXPECT_EQ(platform::fitColumns("abcdef", 2), "..");
}

}  // namespace
