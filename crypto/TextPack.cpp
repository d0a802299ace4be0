/*
 * Turns packed 6-bit text back into NUL-terminated characters in a buffer the caller provides.
 * expandSymbols writes the raw symbols, then tidyUp rewrites them in place, which works because
 * its write position never passes its read position. splitMessages stores pointers into that same
 * buffer, so the buffer must outlive them; MessageTable keeps both together.
 */
#include "crypto/TextPack.h"

namespace {

// Emits 4 symbols per 3 bytes, then 1 or 2 from a short tail. Returns the
// number of symbols written.
size_t expandSymbols(const uint8_t* packed, size_t length, char* out) {
    size_t n = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t w = (uint32_t(packed[i]) << 16) | (uint32_t(packed[i + 1]) << 8) | packed[i + 2];
        out[n++] = TextPack::Symbols[(w >> 18) & 63];
        out[n++] = TextPack::Symbols[(w >> 12) & 63];
        out[n++] = TextPack::Symbols[(w >> 6) & 63];
        out[n++] = TextPack::Symbols[w & 63];
    }
    // One spare byte carries one symbol and two carry two; the lowest 2 or 4 bits are padding.
    if (length - i == 1) {
        out[n++] = TextPack::Symbols[packed[i] >> 2];
    } else if (length - i == 2) {
        const uint32_t w = (uint32_t(packed[i]) << 8) | packed[i + 1];
        out[n++] = TextPack::Symbols[(w >> 10) & 63];
        out[n++] = TextPack::Symbols[(w >> 4) & 63];
    }
    return n;
}

char upperCase(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Capitalises and drops the '#' marks over the first count characters, in
// place. Returns the length of the result.
size_t tidyUp(char* text, size_t count) {
    int s = 0;
    size_t w = 0;
    for (size_t r = 0; r < count; ++r) {
        const char c = text[r];
        if (c == '\0' || c == ' ' || c == '\r' || c == '\n' || c == '.') {
            text[w++] = c;
            s = TextPack::nextState(s, c);
        } else if (c == '#') {
            // The '-' is changed before it is read, so the next pass copies '_', which upperCase
            // leaves alone.
            if (r + 1 < count && text[r + 1] == '-') text[r + 1] = '_';
            s = 0;
        } else {
            text[w++] = s == 0 ? upperCase(c) : c;
            s = 2;
        }
    }
    return w;
}

size_t unpackInto(const uint8_t* packed, size_t length, char* out) {
    if (length < 3) {
        out[0] = '\0';
        return 0;
    }
    const size_t count = expandSymbols(packed, length, out);
    // The last symbol is padding added by pack. With 3 bytes or more count is at least 4, so count
    // - 1 cannot wrap.
    const size_t n = tidyUp(out, count - 1);
    out[n] = '\0';
    return n;
}

size_t splitMessages(char* text, size_t n, const char** table, size_t tableSize) {
    if (tableSize == 0 || n == 0) return 0;
    size_t entries = 0;
    table[entries++] = text;
    for (size_t i = 0; i < n && entries < tableSize; ++i) {
        if (text[i] != '\0') continue;
        // An empty message ends the list, so a block cannot hold one between two others.
        if (i + 1 >= n || text[i + 1] == '\0') break;
        table[entries++] = text + i + 1;
    }
    return entries;
}

}  // namespace

void unpackText(const uint8_t* packed, size_t length, char* out) { unpackInto(packed, length, out); }

size_t unpackMessages(const uint8_t* packed, size_t length, char* out, const char** table,
                      size_t tableSize) {
    const size_t n = unpackInto(packed, length, out);
    return splitMessages(out, n, table, tableSize);
}

namespace TextPack {

MessageTable::MessageTable(const uint8_t* packed, size_t length, size_t maxEntries)
    : text(unpackedCapacity(length)), entries(maxEntries) {
    // entries has its full size here because unpackMessages writes straight into its storage; the
    // resize then cuts it to the number found.
    const size_t n = unpackMessages(packed, length, text.data(), entries.data(), maxEntries);
    entries.resize(n);
}

const char* MessageTable::operator[](size_t index) const {
    return index < entries.size() ? entries[index] : "";
}

}  // namespace TextPack
