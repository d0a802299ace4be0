#pragma once
// Terminal columns of UTF-8 text: wide East Asian characters and emoji take
// two columns, combining marks none. Bytes that are not valid UTF-8 count
// one column each, as terminals show them as one replacement character.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

size_t displayColumns(std::string_view text);

// text fitted to exactly width columns: padded with blanks when narrower,
// otherwise cut at a character boundary and ended with "..." (wide
// characters that do not fit leave a blank).
std::string fitColumns(std::string_view text, size_t width);

}  // namespace platform
