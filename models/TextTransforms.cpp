#include "models/TextTransforms.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "coding/Model.h"

namespace TextTransform {

namespace {

// ---- byte classes ---------------------------------------------------------

enum : uint8_t {
    ClassUpper = 0x01,
    ClassLower = 0x02,
    ClassHigh = 0x04,   // 128..253: letter-group codes
    ClassSpace = 0x08,
};

constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> c{};
    for (int b = 'A'; b <= 'Z'; ++b) c[b] |= ClassUpper;
    for (int b = 'a'; b <= 'z'; ++b) c[b] |= ClassLower;
    for (int b = 128; b <= 253; ++b) c[b] |= ClassHigh;
    c[Space] |= ClassSpace;
    return c;
}
constexpr std::array<uint8_t, 256> byteClass = makeClasses();

constexpr bool isUpper(uint8_t b) { return (byteClass[b] & ClassUpper) != 0; }
constexpr bool isLower(uint8_t b) { return (byteClass[b] & ClassLower) != 0; }
constexpr bool isLetter(uint8_t b) { return (byteClass[b] & (ClassUpper | ClassLower)) != 0; }
constexpr bool isHigh(uint8_t b) { return (byteClass[b] & ClassHigh) != 0; }

// True when any of the 16 bytes at p has a class bit of mask.
inline bool chunkHas(const uint8_t* p, uint8_t mask) {
    uint8_t any = 0;
    for (int k = 0; k < 16; ++k) any |= byteClass[p[k]];
    return (any & mask) != 0;
}

// Bit k set when byte k of the 16 at p equals b.
inline uint32_t byteMask16(const uint8_t* p, uint8_t b) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b)))));
#else
    uint32_t mask = 0;
    for (int k = 0; k < 16; ++k) mask |= static_cast<uint32_t>(p[k] == b) << k;
    return mask;
#endif
}

// True when any of the 16 bytes at p equals b.
inline bool chunkHasByte(const uint8_t* p, uint8_t b) { return byteMask16(p, b) != 0; }

// Output cursor with an exact length bound: a write that would take the
// output past maxOut fails the transform.
class Output {
public:
    Output(uint8_t* buffer, uint32_t maxLength) : dst(buffer), maxOut(maxLength) {}
    bool room(uint32_t k) const { return k <= maxOut - o; }
    bool put(uint8_t b) {
        if (o >= maxOut) return false;
        dst[o++] = b;
        return true;
    }
    bool put2(uint8_t a, uint8_t b) {
        if (!room(2)) return false;
        dst[o] = a;
        dst[o + 1] = b;
        o += 2;
        return true;
    }
    void copy16(const uint8_t* p) {
        std::memcpy(dst + o, p, 16);
        o += 16;
    }
    // 16 bytes with room for 32 and a 17th byte readable after them.
    void escapeCapitals16(const uint8_t* p, uint8_t escape) {
        uint8_t* w = dst + o;
        for (int k = 0; k < 16; ++k) {
            uint8_t b = p[k];
            if (isUpper(b) && isLower(p[k + 1])) {
                *w++ = escape;
                b ^= 0x20;
            }
            *w++ = b;
        }
        o = static_cast<uint32_t>(w - dst);
    }
    // Copies src[i..] up to the next stop byte, 16 bytes at a time while 16
    // can be read and written; i is left at the stop byte, at n, or where
    // the byte-by-byte path must take over.
    void copyBefore(const uint8_t* src, uint32_t n, uint32_t& i, uint8_t stop) {
        while (i + 16 <= n && room(16)) {
            const uint32_t stops = byteMask16(src + i, stop);
            std::memcpy(dst + o, src + i, 16);
            if (stops != 0) {
                const uint32_t k = static_cast<uint32_t>(std::countr_zero(stops));
                o += k;
                i += k;
                return;
            }
            o += 16;
            i += 16;
        }
    }
    uint32_t length() const { return o; }
    void truncate(uint32_t length) { o = length; }

private:
    uint8_t* dst;
    uint32_t maxOut;
    uint32_t o = 0;
};

// Bound for "the output must stay below capacity - k".
constexpr uint32_t belowLimit(uint32_t capacity, uint32_t k) { return capacity > k ? capacity - k - 1 : 0; }

// ---- letter-group table ---------------------------------------------------

constexpr const char* wordTable[WordCodes] = {
    // 128..136
    "from", "have", "said", "that", "this", "tion", "were", "whic", "with",
    // 137..163
    "all", "and", "any", "are", "but", "cou", "had", "dow", "for", "hav", "her", "him", "his", "man",
    "mor", "not", "out", "now", "one", "you", "she", "the", "was", "whe", "wer", "whi", "wit",
    // 164..201
    "ad", "al", "ac", "ai", "am", "an", "ar", "as", "at", "ea", "en", "ec", "ed", "ee", "el", "er",
    "es", "in", "et", "id", "ie", "ig", "il", "io", "is", "it", "of", "on", "oo", "ol", "or", "os",
    "ou", "ow", "ul", "un", "ur", "us",
    // 202..251
    "ba", "be", "ca", "co", "ce", "ch", "di", "de", "ge", "gh", "ha", "he", "hi", "ho", "ra", "re",
    "ro", "ri", "rs", "la", "li", "le", "lo", "ld", "ll", "ly", "si", "se", "so", "sh", "st", "ss",
    "ma", "mi", "me", "ne", "nc", "nd", "ng", "nt", "pe", "pa", "ta", "ti", "te", "th", "to", "tr",
    "wa", "ve",
    // 252, 253
    "what", "wh",
};

constexpr uint32_t wordLength(const char* w) {
    uint32_t k = 0;
    while (w[k]) ++k;
    return k;
}

// Letters packed low byte first, as loadPacked reads them.
constexpr uint32_t packWord(const char* w) {
    uint32_t v = 0;
    for (uint32_t k = 0; w[k]; ++k) v |= static_cast<uint32_t>(static_cast<uint8_t>(w[k])) << (8 * k);
    return v;
}

// Every group is lower-case letters only, so a match needs a lower-case
// pair; per pair: the longer groups it starts (longest first) and its own
// 2-letter code.
constexpr uint32_t MaxLongerGroups = 4;

struct PairGroups {
    uint8_t pairCode = 0;
    uint8_t count = 0;
    uint8_t code[MaxLongerGroups] = {};
    uint8_t length[MaxLongerGroups] = {};
    uint32_t packed[MaxLongerGroups] = {};
};

constexpr uint32_t pairIndex(uint8_t a, uint8_t b) { return (a - 'a') * 26u + (b - 'a'); }

constexpr std::array<PairGroups, 26 * 26> makePairGroups() {
    std::array<PairGroups, 26 * 26> g{};
    for (uint32_t length = 4; length >= 2; --length) {
        for (uint32_t k = 0; k < WordCodes; ++k) {
            const char* w = wordTable[k];
            if (wordLength(w) != length) continue;
            PairGroups& pg = g[pairIndex(static_cast<uint8_t>(w[0]), static_cast<uint8_t>(w[1]))];
            const uint8_t code = static_cast<uint8_t>(FirstWordCode + k);
            if (length == 2) {
                pg.pairCode = code;
                continue;
            }
            pg.code[pg.count] = code;
            pg.length[pg.count] = static_cast<uint8_t>(length);
            pg.packed[pg.count] = packWord(w);
            ++pg.count;
        }
    }
    return g;
}
constexpr std::array<PairGroups, 26 * 26> pairGroups = makePairGroups();

inline uint32_t loadPacked(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Code of the longest group at p (4 readable bytes), or 0.
inline uint32_t matchGroup(const uint8_t* p, uint32_t& length) {
    if (!isLower(p[0]) || !isLower(p[1])) return 0;
    const PairGroups& pg = pairGroups[pairIndex(p[0], p[1])];
    if (pg.count != 0) {
        const uint32_t w = loadPacked(p);
        for (uint32_t k = 0; k < pg.count; ++k) {
            const uint32_t mask = pg.length[k] == 4 ? 0xFFFFFFFFu : 0x00FFFFFFu;
            if ((w & mask) == pg.packed[k]) {
                length = pg.length[k];
                return pg.code[k];
            }
        }
    }
    length = 2;
    return pg.pairCode;
}

// ---- byte permutation -----------------------------------------------------
// The lower-case letters and the letter-group codes share the values
// 97..122 and 128..253; the encoder gives them out in the alphabetical order
// of their letters (t, ta, te, th, that, the, ...), so that the block sort
// puts the contexts of a group next to those of its letters. Every other
// byte keeps its value.

constexpr uint32_t SortedSymbols = 26 + WordCodes;

constexpr bool lettersBefore(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<uint8_t>(*a) < static_cast<uint8_t>(*b);
}

constexpr std::array<uint8_t, 256> makeForward() {
    std::array<uint8_t, 256> p{};
    for (int b = 0; b < 256; ++b) p[b] = static_cast<uint8_t>(b);
    // The symbols in byte order, then sorted by their letters (stable).
    std::array<uint8_t, SortedSymbols> symbol{};
    std::array<char, 2 * 26> single{};
    std::array<const char*, SortedSymbols> letters{};
    uint32_t k = 0;
    for (int c = 'a'; c <= 'z'; ++c, ++k) {
        single[2 * (c - 'a')] = static_cast<char>(c);
        letters[k] = &single[2 * (c - 'a')];
        symbol[k] = static_cast<uint8_t>(c);
    }
    for (uint32_t code = 0; code < WordCodes; ++code, ++k) {
        letters[k] = wordTable[code];
        symbol[k] = static_cast<uint8_t>(FirstWordCode + code);
    }
    const std::array<uint8_t, SortedSymbols> values = symbol;  // ascending byte values
    for (uint32_t i = 1; i < SortedSymbols; ++i) {
        for (uint32_t j = i; j > 0 && lettersBefore(letters[j], letters[j - 1]); --j) {
            std::swap(letters[j], letters[j - 1]);
            std::swap(symbol[j], symbol[j - 1]);
        }
    }
    for (uint32_t i = 0; i < SortedSymbols; ++i) p[symbol[i]] = values[i];
    return p;
}

constexpr std::array<uint8_t, 256> invert(const std::array<uint8_t, 256>& p) {
    std::array<uint8_t, 256> q{};
    for (int b = 0; b < 256; ++b) q[p[b]] = static_cast<uint8_t>(b);
    return q;
}

constexpr std::array<uint8_t, 256> encodeMap = makeForward();
static_assert(encodeMap['a'] == 'a' && encodeMap[166] == 'b' && encodeMap[164] == 'c', "a, ac, ad, ...");
constexpr std::array<uint8_t, 256> decodeMap = invert(encodeMap);

constexpr bool isPermutation(const std::array<uint8_t, 256>& p) {
    std::array<bool, 256> seen{};
    for (int b = 0; b < 256; ++b) {
        if (seen[p[b]]) return false;
        seen[p[b]] = true;
    }
    return true;
}
static_assert(isPermutation(encodeMap));

// ---- chess helpers --------------------------------------------------------

constexpr bool isFile(uint8_t b) { return b >= 'a' && b <= 'h'; }
constexpr bool isRank(uint8_t b) { return b >= '1' && b <= '8'; }
constexpr bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }
constexpr bool isPiece(uint8_t b) { return b == 'K' || b == 'Q' || b == 'R' || b == 'B' || b == 'N'; }
constexpr uint8_t squareCode(uint8_t file, uint8_t rank) {
    return static_cast<uint8_t>(0xC0 + 8 * (file - 'a') + (rank - '1'));
}

class ChessEncoder {
public:
    ChessEncoder(const uint8_t* source, uint32_t length, uint8_t* dst, uint32_t maxOut)
        : src(source), n(length), out(dst, maxOut) {}

    bool run() {
        uint32_t i = 0;
        while (i < n) {
            uint8_t b = src[i];
            if (b == ']') counter = 0;
            if (isMoveNumberAt(i)) {
                if (!out.put(0)) return false;
                i = afterNumber;
                counter = numberValue;
                if (parseMove(i)) parseMove(i);
                if (failed) return false;
                continue;
            }
            if (!out.put(b)) return false;
            ++i;
        }
        return !failed;
    }
    uint32_t length() const { return out.length(); }

private:
    // A number 1-9 or, once the counter is above 8, several digits, that is
    // the counter + 1 and directly followed by '.'.
    bool isMoveNumberAt(uint32_t i) {
        uint8_t b = src[i];
        if (b < '1' || b > '9') return false;
        if (i > 0 && isDigit(src[i - 1])) return false;
        uint64_t value = 0;
        uint32_t j = i;
        while (j < n && isDigit(src[j]) && j - i < 10) value = value * 10 + (src[j++] - '0');
        if (j >= n || src[j] != '.') return false;
        if (j - i > 1 && counter <= 8) return false;
        if (value != static_cast<uint64_t>(counter) + 1) return false;
        numberValue = static_cast<uint32_t>(value);
        afterNumber = j + 1;
        return true;
    }

    bool copy(uint32_t& i) {
        if (!out.put(src[i])) failed = true;
        ++i;
        return !failed;
    }

    // One move: up to two bytes <= 32, then castling, or an optional piece
    // or file letter, an optional 'x' or rank digit and the target square,
    // then an optional '+'. When no move is found nothing is consumed.
    bool parseMove(uint32_t& i) {
        const uint32_t start = i;
        const uint32_t written = out.length();
        if (parseMoveTokens(i)) return true;
        i = start;
        out.truncate(written);
        return false;
    }

    bool parseMoveTokens(uint32_t& i) {
        for (int k = 0; k < 2 && i < n && src[i] <= 32; ++k)
            if (!copy(i)) return false;
        if (i >= n) return false;
        if (src[i] == 'O') {
            while (i < n && (src[i] == 'O' || src[i] == '-'))
                if (!copy(i)) return false;
            return copyCheck(i);
        }
        if (isPiece(src[i]) && !copy(i)) return false;
        if (i < n && isFile(src[i]) && !(i + 1 < n && isRank(src[i + 1])) && !copy(i)) return false;
        if (i < n && (src[i] == 'x' || isRank(src[i])) && !copy(i)) return false;
        if (!(i + 1 < n && isFile(src[i]) && isRank(src[i + 1]))) return false;
        if (!out.put(squareCode(src[i], src[i + 1]))) {
            failed = true;
            return false;
        }
        i += 2;
        return copyCheck(i);
    }

    bool copyCheck(uint32_t& i) {
        if (i < n && src[i] == '+') return copy(i);
        return true;
    }

    const uint8_t* src;
    uint32_t n;
    Output out;
    uint32_t counter = 0;
    uint32_t numberValue = 0;
    uint32_t afterNumber = 0;
    bool failed = false;
};

}  // namespace

const char* wordLetters(uint32_t code) {
    if (code < FirstWordCode || code >= FirstWordCode + WordCodes) return nullptr;
    return wordTable[code - FirstWordCode];
}

// ---- capitals -------------------------------------------------------------

uint32_t encodeCapitals(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t escape) {
    if (n == 0 || isUpper(src[n - 1])) return 0;
    Output out(dst, belowLimit(capacity, 3));
    uint32_t i = 0;
    while (i < n) {
        if (i + 17 <= n && out.room(32)) {
            if (chunkHas(src + i, ClassUpper)) out.escapeCapitals16(src + i, escape);
            else out.copy16(src + i);
            i += 16;
            continue;
        }
        uint8_t b = src[i];
        bool ok = (isUpper(b) && i + 1 < n && isLower(src[i + 1])) ? out.put2(escape, b ^ 0x20) : out.put(b);
        if (!ok) return 0;
        ++i;
    }
    return out.length();
}

int32_t decodeCapitals(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t escape) {
    Output out(dst, capacity);
    uint32_t i = 0;
    while (i < n) {
        // The bytes before the next escape are copied as they are.
        out.copyBefore(src, n, i, escape);
        if (i >= n) break;
        uint8_t b = src[i++];
        if (b == escape) {
            if (i >= n) return -1;
            b = src[i++] ^ 0x20;
        }
        if (!out.put(b)) return -1;
    }
    return static_cast<int32_t>(out.length());
}

// ---- letter groups --------------------------------------------------------

uint32_t encodeWords(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t limit, uint8_t escape) {
    Output out(dst, belowLimit(limit, 3));
    uint32_t matchEnd = n > 4 ? n - 4 : 0;
    uint32_t i = 0;
    for (; i < matchEnd;) {
        uint32_t length = 0;
        uint32_t code = matchGroup(src + i, length);
        if (code != 0) {
            if (!out.put(static_cast<uint8_t>(code))) return 0;
            i += length;
            continue;
        }
        uint8_t b = src[i++];
        if (!(isHigh(b) ? out.put2(escape, b) : out.put(b))) return 0;
    }
    for (; i < n; ++i) {
        uint8_t b = src[i];
        if (!(isHigh(b) ? out.put2(escape, b) : out.put(b))) return 0;
    }
    return out.length();
}

namespace {

// What decodeWords writes for a byte other than the escape: its letter
// group (low byte first) or the byte itself, and how many bytes that is.
struct Expansion {
    uint32_t bytes[256];
    uint8_t length[256];
};

constexpr Expansion makeExpansion() {
    Expansion e{};
    for (uint32_t b = 0; b < 256; ++b) {
        const bool group = isHigh(static_cast<uint8_t>(b));
        e.bytes[b] = group ? packWord(wordTable[b - FirstWordCode]) : b;
        e.length[b] = static_cast<uint8_t>(group ? wordLength(wordTable[b - FirstWordCode]) : 1);
    }
    return e;
}
constexpr Expansion expansion = makeExpansion();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KYT_WORDS_VBMI2 1

// The expansion as byte tables for the 64-byte path: the length, then the
// k-th byte of each expansion.
struct alignas(64) ExpansionBytes {
    uint8_t length[256];
    uint8_t byte[4][256];
};

constexpr ExpansionBytes makeExpansionBytes() {
    ExpansionBytes t{};
    for (uint32_t b = 0; b < 256; ++b) {
        t.length[b] = expansion.length[b];
        for (uint32_t k = 0; k < 4; ++k) t.byte[k][b] = static_cast<uint8_t>(expansion.bytes[b] >> (8 * k));
    }
    return t;
}
constexpr ExpansionBytes expansionBytes = makeExpansionBytes();

#define KYT_TARGET_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

struct ByteTable {
    __m512i part[4];
};

KYT_TARGET_VBMI2 inline ByteTable loadTable(const uint8_t* t) {
    return {{_mm512_load_si512(t), _mm512_load_si512(t + 64), _mm512_load_si512(t + 128), _mm512_load_si512(t + 192)}};
}

// t[x] for each byte; high holds the top bits of x.
KYT_TARGET_VBMI2 inline __m512i lookUp(const ByteTable& t, __m512i x, __mmask64 high) {
    return _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t.part[0], x, t.part[1]),
                                  _mm512_permutex2var_epi8(t.part[2], x, t.part[3]));
}

// The unchecked stretch of decodeWords 64 input bytes at a time: each
// byte's four expansion bytes go to four slots, 16 bytes' slots to a
// register, and the slots beyond each expansion's length are squeezed out.
// A chunk is taken up to its first escape, which the byte loop then does;
// an escape within the first 16 bytes leaves the chunk to the byte loop.
// Works while i + 64 <= end; returns the output length.
KYT_TARGET_VBMI2 uint32_t decodeWordsVbmi2(const uint8_t* src, uint32_t& i, uint32_t end, uint8_t* dst, uint32_t o,
                                            uint8_t escape) {
    const ByteTable lengths = loadTable(expansionBytes.length);
    const ByteTable bytes0 = loadTable(expansionBytes.byte[0]);
    const ByteTable bytes1 = loadTable(expansionBytes.byte[1]);
    const ByteTable bytes2 = loadTable(expansionBytes.byte[2]);
    const ByteTable bytes3 = loadTable(expansionBytes.byte[3]);
    // Slot s (byte s / 4 of a group of 16, expansion byte s % 4).
    alignas(64) uint8_t slotPattern[64];
    for (uint32_t s = 0; s < 64; ++s) slotPattern[s] = static_cast<uint8_t>(s / 4 + 64 * (s % 2));
    const __m512i pairIndex = _mm512_load_si512(slotPattern);  // input byte, + 64 for odd expansion bytes
    for (uint32_t s = 0; s < 64; ++s) slotPattern[s] = static_cast<uint8_t>(s % 4);
    const __m512i byteOfSlot = _mm512_load_si512(slotPattern);
    for (uint32_t s = 0; s < 64; ++s) slotPattern[s] = static_cast<uint8_t>(s / 4);
    const __m512i inputOfSlot = _mm512_load_si512(slotPattern);
    constexpr __mmask64 UpperPair = 0xCCCCCCCCCCCCCCCCull;  // slots of expansion bytes 2 and 3
    const __m512i escapes = _mm512_set1_epi8(static_cast<char>(escape));
    while (i + 64 <= end) {
        const __m512i x = _mm512_loadu_si512(src + i);
        const uint64_t found = _mm512_cmpeq_epi8_mask(x, escapes);
        const uint32_t take = found != 0 ? static_cast<uint32_t>(std::countr_zero(found)) : 64;
        if (take < 16) break;
        const __mmask64 high = _mm512_movepi8_mask(x);
        const __m512i length = lookUp(lengths, x, high);
        const __m512i b0 = lookUp(bytes0, x, high);
        const __m512i b1 = lookUp(bytes1, x, high);
        const __m512i b2 = lookUp(bytes2, x, high);
        const __m512i b3 = lookUp(bytes3, x, high);
        const __m512i limit = _mm512_set1_epi8(static_cast<char>(take));
        for (uint32_t group = 0; group < 4; ++group) {
            const __m512i offset = _mm512_set1_epi8(static_cast<char>(16 * group));
            const __m512i index = _mm512_add_epi8(pairIndex, offset);
            const __m512i slots = _mm512_mask_blend_epi8(UpperPair, _mm512_permutex2var_epi8(b0, index, b1),
                                                         _mm512_permutex2var_epi8(b2, index, b3));
            const __m512i slotLength = _mm512_permutex2var_epi8(length, index, length);
            const __mmask64 keep = _mm512_cmplt_epu8_mask(byteOfSlot, slotLength) &
                                   _mm512_cmplt_epu8_mask(_mm512_add_epi8(inputOfSlot, offset), limit);
            _mm512_storeu_si512(dst + o, _mm512_maskz_compress_epi8(keep, slots));
            o += static_cast<uint32_t>(std::popcount(static_cast<uint64_t>(keep)));
        }
        i += take;
        if (take < 64) {
            dst[o++] = src[i + 1];
            i += 2;
        }
    }
    return o;
}

bool haveVbmi2() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                                  __builtin_cpu_supports("popcnt");
    return available;
}
#endif

}  // namespace

int32_t decodeWords(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t escape) {
    uint32_t i = 0;
    uint32_t o = 0;
    // While the room holds 4 bytes for every byte read, each byte writes
    // 4 bytes unchecked and keeps its expansion's length of them. The last
    // byte is left to the checked loop (an escape there is damage). The
    // groups are packed low byte first, so this path is for little-endian
    // machines only.
    while (std::endian::native == std::endian::little) {
        const uint32_t stretch = std::min(n - i, (capacity - o) / 4);
        if (stretch < 16) break;
        const uint32_t end = i + stretch - 1;
        while (i < end) {
            uint32_t stop = end;
#if KYT_WORDS_VBMI2
            // The wide path hands back at an escape early in its 64 bytes:
            // the byte loop takes the next 64, then the wide path goes on.
            if (haveVbmi2()) {
                o = decodeWordsVbmi2(src, i, end, dst, o, escape);
                stop = std::min(end, i + 64);
            }
#endif
            while (i < stop) {
                const uint8_t b = src[i];
                if (b == escape) {
                    dst[o++] = src[i + 1];
                    i += 2;
                    continue;
                }
                const uint32_t letters = expansion.bytes[b];
                std::memcpy(dst + o, &letters, 4);
                o += expansion.length[b];
                ++i;
            }
        }
    }
    while (i < n) {
        const uint8_t b = src[i++];
        if (b == escape) {
            if (i >= n || o >= capacity) return -1;
            dst[o++] = src[i++];
            continue;
        }
        const uint32_t length = expansion.length[b];
        if (length > capacity - o) return -1;
        const uint32_t letters = expansion.bytes[b];
        for (uint32_t k = 0; k < length; ++k) dst[o++] = static_cast<uint8_t>(letters >> (8 * k));
    }
    return static_cast<int32_t>(o);
}

// ---- line ends ------------------------------------------------------------

uint32_t encodeLineSpacing(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd) {
    Output out(dst, belowLimit(capacity, 3));
    uint32_t i = 0;
    while (i < n) {
        if (i + 16 <= n && out.room(16) && !chunkHasByte(src + i, lineEnd)) {
            out.copy16(src + i);
            i += 16;
            continue;
        }
        uint8_t b = src[i++];
        if (!out.put(b)) return 0;
        if (b != lineEnd) continue;
        bool spaced = i == n || (byteClass[src[i]] & (ClassUpper | ClassLower | ClassHigh | ClassSpace)) != 0;
        if (spaced && !out.put(Space)) return 0;
    }
    return out.length();
}

int32_t decodeLineSpacing(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd) {
    Output out(dst, capacity);
    uint32_t i = 0;
    while (i < n) {
        // The bytes before the next line end are copied as they are.
        out.copyBefore(src, n, i, lineEnd);
        if (i >= n) break;
        uint8_t b = src[i++];
        if (!out.put(b)) return -1;
        if (b == lineEnd && i < n && src[i] == Space) ++i;
    }
    return static_cast<int32_t>(out.length());
}

uint32_t encodeCrLf(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity) {
    if (n > capacity) return 0;
    uint32_t i = 0;
    while (i < n) {
        if (i + 16 <= n && !chunkHasByte(src + i, CR)) {
            std::memcpy(dst + i, src + i, 16);
            i += 16;
            continue;
        }
        uint8_t b = src[i];
        dst[i++] = b;
        if (b != CR) continue;
        if (i >= n || src[i] != LF) return 0;
        dst[i++] = Space;
    }
    return n;
}

int32_t decodeCrLf(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity) {
    if (n > capacity) return -1;
    uint32_t i = 0;
    while (i < n) {
        if (i + 16 <= n && !chunkHasByte(src + i, CR)) {
            std::memcpy(dst + i, src + i, 16);
            i += 16;
            continue;
        }
        uint8_t b = src[i];
        dst[i++] = b;
        if (b == CR && i < n) dst[i++] = LF;
    }
    return static_cast<int32_t>(n);
}

bool isStrictCrLf(const uint8_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (src[i] == CR && (i + 1 >= n || src[i + 1] != LF)) return false;
        if (src[i] == LF && (i == 0 || src[i - 1] != CR)) return false;
    }
    return true;
}

uint32_t dropLineFeeds(uint8_t* data, uint32_t n) {
    uint32_t o = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (data[i] != LF) data[o++] = data[i];
    return o;
}

int32_t insertLineFeeds(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity) {
    Output out(dst, capacity);
    uint32_t i = 0;
    while (i < n) {
        out.copyBefore(src, n, i, CR);
        if (i >= n) break;
        uint8_t b = src[i++];
        if (!(b == CR ? out.put2(CR, LF) : out.put(b))) return -1;
    }
    return static_cast<int32_t>(out.length());
}

// ---- line folding ---------------------------------------------------------
// Both sides count the spaces since the last line end (or since the last
// stretch of 25 spaces). The encoder codes a symbol at every folded line end
// (spaces - 7) and at every 25th space (18); the decoder reads each symbol
// at the first space after the previous one and holds it until its space
// comes. A symbol is owed whenever a space was seen since the last one, so
// the encoder ends with an 18 when one is owed.

uint32_t encodeFold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd, Model& model) {
    const uint8_t otherEnd = lineEnd == LF ? CR : LF;
    Output out(dst, belowLimit(capacity, 1));
    uint32_t spaces = 0;
    bool owed = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = src[i];
        if (b == Space) {
            if (++spaces > 24) {
                model.encode(FoldNoLineEnd);
                spaces = 0;
                owed = false;
            } else {
                owed = true;
            }
            if (!out.put(Space)) return 0;
        } else if (b == lineEnd) {
            if (spaces > 6) {
                model.encode(spaces - 7);
                owed = false;
                if (!out.put(Space)) return 0;
            } else {
                if (!out.put(lineEnd)) return 0;
                if (i + 1 < n) {
                    uint8_t next = src[i + 1];
                    if ((isLetter(next) || next == Space || next == otherEnd) && !out.put(Space)) return 0;
                }
            }
            spaces = 0;
        } else if (!out.put(b)) {
            return 0;
        }
    }
    if (owed) model.encode(FoldNoLineEnd);
    return out.length();
}

int32_t decodeFold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd, Model& model) {
    Output out(dst, capacity);
    uint32_t spaces = 0;
    uint32_t threshold = 0;
    uint32_t symbol = 0;
    bool held = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = src[i];
        if (b == Space) {
            if (!held) {
                symbol = model.decode();
                threshold = symbol + 7 < 24 ? symbol + 7 : 24;
                held = true;
            }
            if (spaces < threshold) {
                ++spaces;
            } else {
                b = symbol == FoldNoLineEnd ? Space : lineEnd;
                held = false;
                spaces = 0;
            }
        } else if (b == lineEnd) {
            spaces = 0;
            if (i + 1 < n && src[i + 1] == Space) ++i;
        }
        if (!out.put(b)) return -1;
    }
    return static_cast<int32_t>(out.length());
}

// ---- chess game scores ----------------------------------------------------

uint32_t encodeChess(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity) {
    for (uint32_t i = 0; i < n; ++i)
        if (src[i] == 0 || src[i] >= 0xC0) return 0;
    uint32_t maxOut = n < capacity ? n : capacity;
    ChessEncoder coder(src, n, dst, maxOut);
    if (!coder.run() || coder.length() >= n) return 0;
    return coder.length();
}

int32_t decodeChess(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity) {
    Output out(dst, capacity);
    uint32_t counter = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = src[i];
        if (b >= 0xC0) {
            if (!out.put2(static_cast<uint8_t>('a' + ((b >> 3) ^ 0x18)), static_cast<uint8_t>('1' + (b & 7))))
                return -1;
        } else if (b == 0) {
            ++counter;
            char digits[12];
            int k = 0;
            for (uint32_t v = counter; v != 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
            if (!out.room(static_cast<uint32_t>(k) + 1)) return -1;
            while (k > 0) out.put(static_cast<uint8_t>(digits[--k]));
            out.put('.');
        } else {
            if (b == ']') counter = 0;
            if (!out.put(b)) return -1;
        }
    }
    return static_cast<int32_t>(out.length());
}

// ---- permutation ----------------------------------------------------------

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KYT_BYTE_MAP_VBMI 1

// 64 bytes at a time: two two-register byte permutes look up the table's
// halves, and the top bit of each byte picks between them.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t mapBytesVbmi(const uint8_t* map, const uint8_t* src,
                                                                          uint32_t n, uint8_t* dst) {
    const __m512i t0 = _mm512_loadu_si512(map);
    const __m512i t1 = _mm512_loadu_si512(map + 64);
    const __m512i t2 = _mm512_loadu_si512(map + 128);
    const __m512i t3 = _mm512_loadu_si512(map + 192);
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(src + i);
        const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
        const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
        _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
    }
    return i;
}

bool haveVbmi() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return available;
}
#endif

// dst[i] = map[src[i]].
void mapBytes(const std::array<uint8_t, 256>& map, const uint8_t* src, uint32_t n, uint8_t* dst) {
    uint32_t i = 0;
#if KYT_BYTE_MAP_VBMI
    if (n >= 64 && haveVbmi()) i = mapBytesVbmi(map.data(), src, n, dst);
#endif
    for (; i < n; ++i) dst[i] = map[src[i]];
}

}  // namespace

void permuteBytes(const uint8_t* src, uint32_t n, uint8_t* dst) { mapBytes(encodeMap, src, n, dst); }

void unpermuteBytes(const uint8_t* src, uint32_t n, uint8_t* dst) { mapBytes(decodeMap, src, n, dst); }

uint8_t permutedByte(uint8_t b) { return encodeMap[b]; }

}  // namespace TextTransform
