#pragma once
// User-facing texts are kept packed at 6 bits per character and unpacked on
// first use. The symbol table holds a..z, 0..9 and 28 further characters;
// capital letters come from the tidy-up step of unpackText: the first letter
// of a text, of a message and of a sentence is capitalised, '#' capitalises
// the next letter and "#-" gives '_'.
//
// TextPack::pack packs a text at compile time; it refuses (does not compile)
// a text that unpacking could not give back exactly, such as a lower-case
// letter at the start of a sentence or a character outside the table.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TextPack {

inline constexpr char Symbols[64] = {
    'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
    'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
    ' ', '\r', '\n', '\0', '#', '.', '-', ',', ':', ';', '!', '?', '\'', '"',
    '(', ')', '/', '\\', '%', '<', '>', '=', '+', '*', '[', ']', '@', '|',
};

constexpr int symbolOf(char c) {
    for (int i = 0; i < 64; ++i)
        if (Symbols[i] == c) return i;
    return -1;
}

constexpr uint8_t SymbolHash = 40;
constexpr uint8_t SymbolMinus = 42;

// Bytes needed at most for a text of n characters: two symbols a character,
// padding, 6 bits a symbol.
constexpr size_t packedBound(size_t n) { return ((2 * n + 6) * 6 + 7) / 8; }
// Bytes unpackText may write for length packed bytes, terminating NUL included.
constexpr size_t unpackedCapacity(size_t length) { return length / 3 * 4 + 3; }

template <size_t Capacity>
struct Packed {
    uint8_t bytes[Capacity] = {};
    size_t length = 0;
};

// Capitalisation state of the tidy-up step: 0 capitalise the next
// character, 1 after a point, 2 inside a word or sentence.
constexpr int nextState(int s, char c) {
    if (c == '\0') return 0;
    if (c == ' ' || c == '\r' || c == '\n') return s == 1 ? 0 : s;
    if (c == '.') return 1;
    return 2;
}

// Packs the characters of text before its terminating NUL (embedded NULs
// separate the messages of a block).
template <size_t N>
consteval Packed<packedBound(N)> pack(const char (&text)[N]) {
    uint8_t symbols[2 * N + 6] = {};
    size_t k = 0;
    int s = 0;
    for (size_t i = 0; i + 1 < N; ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            if (s != 0) symbols[k++] = SymbolHash;
            symbols[k++] = static_cast<uint8_t>(symbolOf(static_cast<char>(c - 'A' + 'a')));
            s = 2;
            continue;
        }
        if (c == '_') {
            symbols[k++] = SymbolHash;
            symbols[k++] = SymbolMinus;
            s = 2;
            continue;
        }
        const int v = symbolOf(c);
        if (v < 0 || c == '#') throw "character outside the packed symbol table";
        if (c >= 'a' && c <= 'z' && s == 0) throw "lower-case letter where a capital is forced";
        symbols[k++] = static_cast<uint8_t>(v);
        s = nextState(s, c);
    }
    // The last unpacked symbol is always dropped, 4n+3 symbols cannot be
    // stored, and fewer than 3 bytes unpack to nothing: pad with '#', which
    // unpacks to nothing.
    while (k + 1 < 4 || (k + 1) % 4 == 3) symbols[k++] = SymbolHash;
    symbols[k++] = SymbolHash;

    Packed<packedBound(N)> out;
    size_t i = 0;
    for (; i + 4 <= k; i += 4) {
        const uint32_t w = (uint32_t(symbols[i]) << 18) | (uint32_t(symbols[i + 1]) << 12) |
                           (uint32_t(symbols[i + 2]) << 6) | symbols[i + 3];
        out.bytes[out.length++] = uint8_t(w >> 16);
        out.bytes[out.length++] = uint8_t(w >> 8);
        out.bytes[out.length++] = uint8_t(w);
    }
    if (k - i == 1) {
        out.bytes[out.length++] = uint8_t(symbols[i] << 2);
    } else if (k - i == 2) {
        const uint32_t w = (uint32_t(symbols[i]) << 10) | (uint32_t(symbols[i + 1]) << 4);
        out.bytes[out.length++] = uint8_t(w >> 8);
        out.bytes[out.length++] = uint8_t(w);
    }
    return out;
}

// An unpacked block of messages, indexed from 0.
class MessageTable {
public:
    MessageTable(const uint8_t* packed, size_t length, size_t maxEntries);
    template <size_t C>
    MessageTable(const Packed<C>& packed, size_t maxEntries = 256)
        : MessageTable(packed.bytes, packed.length, maxEntries) {}

    // The entry, or "" for an index past the end.
    const char* operator[](size_t index) const;
    size_t size() const { return entries.size(); }

private:
    std::vector<char> text;
    std::vector<const char*> entries;
};

}  // namespace TextPack

// Unpacks length bytes into out (unpackedCapacity(length) bytes) and
// terminates the text with NUL. Fewer than 3 bytes give the empty text.
void unpackText(const uint8_t* packed, size_t length, char* out);

// unpackText, then table[0] = out and every NUL followed by a non-NUL
// character starts the next entry, until a NUL followed by NUL or the end.
// At most tableSize entries are stored; returns their number.
size_t unpackMessages(const uint8_t* packed, size_t length, char* out,
                      const char** table, size_t tableSize);
