#include "blockcoder/BlockLzp.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t Unset = -1;
// How many positions ahead the table slots are fetched into the cache; the
// table is far larger than the cache, so each position costs two misses
// otherwise.
constexpr uint32_t PrefetchAhead = 16;
// The decoder marks the slots it writes instead of clearing the whole table
// when its input is at most this fraction of the table: every slot written
// belongs to a literal of the input, so marking costs less than clearing.
constexpr uint32_t MarkedInputFraction = 32;

uint32_t tableSizeFor(uint32_t capacity) {
    return static_cast<uint32_t>(std::bit_floor(static_cast<uint64_t>(capacity) + 1024));
}

// Words of marks for a table: one bit per slot.
size_t markWordsFor(uint32_t tableSize) { return tableSize / 64; }

// Words of the marked-word summary: one bit per word of marks.
size_t summaryWordsFor(uint32_t tableSize) { return (markWordsFor(tableSize) + 63) / 64; }

inline void prefetch(const int32_t* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

inline uint32_t load32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Number of equal 4-byte words at a and b, starting at word `from` and
// stopping at word `limit` (exclusive).
inline uint32_t matchingWords(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t limit) {
    uint32_t w = from;
    while (w + 2 <= limit) {
        if (load64(a + 4 * w) != load64(b + 4 * w))
            return std::memcmp(a + 4 * w, b + 4 * w, 4) == 0 ? w + 1 : w;
        w += 2;
    }
    if (w < limit && std::memcmp(a + 4 * w, b + 4 * w, 4) == 0) ++w;
    return w;
}

// Length code for d >= 1: 1 to 3 bytes.
inline uint8_t* putLength(uint8_t* out, uint32_t d) {
    if (d < 0x80) {
        *out++ = static_cast<uint8_t>(d);
    } else if (d < 0x3000) {
        *out++ = static_cast<uint8_t>(0x80 | (d & 0x3F));
        *out++ = static_cast<uint8_t>(d >> 6);
    } else {
        *out++ = static_cast<uint8_t>(0xC0 | (d & 0x3F));
        *out++ = static_cast<uint8_t>((d >> 6) & 0xFF);
        *out++ = static_cast<uint8_t>(d >> 14);
    }
    return out;
}

// Forward copy of len bytes from an earlier position, dist >= 1 bytes back;
// the result equals a byte-by-byte upward copy.
inline void copyUpward(uint8_t* dst, uint32_t dist, uint32_t len) {
    const uint8_t* from = dst - dist;
    while (len > 0) {
        uint32_t chunk = std::min(len, dist);
        std::memcpy(dst, from, chunk);
        dst += chunk;
        from += chunk;
        len -= chunk;
    }
}

}  // namespace

BlockLzp::BlockLzp(uint32_t capacity, int32_t* lent, uint64_t lentEntries) : table(lent) {
    tableSize = tableSizeFor(capacity);
    mask = tableSize - 1;
    if (table == nullptr || lentEntries < tableSize) {
        ownTable = std::make_unique<int32_t[]>(tableSize);
        table = ownTable.get();
    }
    reset();
}

BlockLzp::~BlockLzp() = default;

uint64_t BlockLzp::decoderMarkBytes(uint32_t capacity) {
    const uint32_t size = tableSizeFor(capacity);
    return 8 * (markWordsFor(size) + summaryWordsFor(size));
}

void BlockLzp::reset() {
    setEscape(DefaultEscape);
    setLag(DefaultLag);
    minWords = DefaultMinWords;
    maxWords = minWords + 0x3FFFFE;
}

void BlockLzp::setEscape(uint16_t word) {
    escape1 = static_cast<uint8_t>(word);
    escape2 = static_cast<uint8_t>(word >> 8);
}

void BlockLzp::setLag(uint32_t lagBytes) {
    lag = std::max(lagBytes, 4u);
    skip = std::min(lag, 1024u);
}

inline uint32_t BlockLzp::hashAt(const uint8_t* p) const {
    uint32_t w = load32(p - 4);
    return ((w >> 19) ^ w) & mask;
}

void BlockLzp::clearTable() {
    std::memset(table, 0xFF, sizeof(int32_t) * static_cast<size_t>(tableSize));
}

// The encoder reads only the slots of the hashes of positions 4 to n - 1 of
// its input; for an input much smaller than the table, clearing just those
// slots has the same effect as clearing the whole table.
void BlockLzp::clearTableFor(const uint8_t* src, uint32_t n) {
    if (n >= tableSize / 8) {
        clearTable();
        return;
    }
    for (uint32_t x = 4; x < n; ++x) table[hashAt(src + x)] = Unset;
}

uint32_t BlockLzp::encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit) {
    if (static_cast<uint64_t>(n) < static_cast<uint64_t>(lag) + 8ull * minWords + 4) return 0;
    clearTableFor(src, n);
    const uint32_t head = lag + 4;
    std::memcpy(dst, src, head);
    const int64_t outLimit = static_cast<int64_t>(std::min(n, limit)) - 3;
    // With escape1 = escape2 a literal escape1 directly before a match would
    // read back as the start of an escape pair; such a pass is declined.
    const bool sameEscapes = escape1 == escape2;
    bool loneEscape = false;
    uint32_t in = head;
    uint8_t* out = dst + head;
    uint32_t pending = 0;

    auto insertOrCount = [&](uint32_t pos) {
        if (pending == 0) {
            table[hashAt(src + pos - lag)] = static_cast<int32_t>(pos - lag);
        } else {
            --pending;
        }
    };

    for (;;) {
        uint32_t words = 0;
        if (in + PrefetchAhead <= n) {
            // Table slots of a later position: the lookup and the insertion.
            prefetch(table + hashAt(src + in + PrefetchAhead));
            prefetch(table + hashAt(src + in + PrefetchAhead - lag));
        }
        const int32_t candidate = table[hashAt(src + in)];
        if (candidate != Unset) {
            const uint32_t c = static_cast<uint32_t>(candidate);
            const uint32_t wordsLeft = (n - in) / 4;
            if (wordsLeft >= minWords && load64(src + c) == load64(src + in) &&
                matchingWords(src + c, src + in, 2, 7) == 7) {
                const uint32_t bound = std::min({wordsLeft, (in - c) / 4, maxWords}) - 1;
                words = bound > 7 ? matchingWords(src + c, src + in, 7, bound) : 7;
                if (words < minWords) words = 0;
            }
        }
        if (words > 0) {
            if (sameEscapes && loneEscape) return 0;
            pending = skip;
            *out++ = escape1;
            *out++ = escape2;
            out = putLength(out, words - minWords + 1);
            in += 4 * words;
        } else {
            insertOrCount(in);
            const uint8_t b = src[in];
            *out++ = b;
            loneEscape = false;
            if (b == escape1) {
                if (in + 2 < n && src[in + 1] == escape2) {
                    ++in;
                    insertOrCount(in);
                    *out++ = escape2;
                    *out++ = 0;
                } else {
                    loneEscape = true;
                }
            }
            ++in;
        }
        if (in >= n) return static_cast<uint32_t>(out - dst);
        if (out - dst >= outLimit) return 0;
    }
}

int32_t BlockLzp::decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity) {
    const uint32_t head = static_cast<uint32_t>(std::min<uint64_t>(n, static_cast<uint64_t>(lag) + 4));
    if (head > dstCapacity) return -1;
    if (head == 0) return 0;
    std::memcpy(dst, src, head);
    if (head == n) return static_cast<int32_t>(n);
    if (n <= tableSize / MarkedInputFraction && haveMarks()) {
        const int32_t r = decodeAfter<true>(src, dst, n, dstCapacity, head);
        clearMarks();
        return r;
    }
    clearTable();
    return decodeAfter<false>(src, dst, n, dstCapacity, head);
}

bool BlockLzp::haveMarks() {
    if (marks == nullptr) {
        marks.reset(new (std::nothrow) uint64_t[markWordsFor(tableSize)]());
        markedWords.reset(new (std::nothrow) uint64_t[summaryWordsFor(tableSize)]());
        if (marks == nullptr || markedWords == nullptr) {
            marks.reset();
            markedWords.reset();
            return false;
        }
    }
    return true;
}

inline void BlockLzp::mark(uint32_t slot) {
    const uint32_t word = slot / 64;
    marks[word] |= uint64_t{1} << (slot % 64);
    markedWords[word / 64] |= uint64_t{1} << (word % 64);
}

inline bool BlockLzp::marked(uint32_t slot) const { return (marks[slot / 64] >> (slot % 64) & 1) != 0; }

void BlockLzp::clearMarks() {
    const size_t groups = summaryWordsFor(tableSize);
    for (size_t g = 0; g < groups; ++g) {
        for (uint64_t bits = markedWords[g]; bits != 0; bits &= bits - 1) {
            marks[g * 64 + static_cast<uint32_t>(std::countr_zero(bits))] = 0;
        }
        markedWords[g] = 0;
    }
}

// Table slots of the 16 positions q .. q + 15 (the hashes of the four bytes
// at each), all bytes below q + 19 being in place: position q + i in
// slots[i % 4][i / 4].
inline void BlockLzp::slotsAt(const uint8_t* q, ChunkSlots& slots) const {
#if defined(__SSE2__)
    // Four loads one byte apart: lane k of load j is position j + 4k.
    const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
    for (int j = 0; j < 4; ++j) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
        _mm_store_si128(reinterpret_cast<__m128i*>(slots[j]), _mm_and_si128(_mm_xor_si128(_mm_srli_epi32(w, 19), w), m));
    }
#else
    for (uint32_t i = 0; i < InsertChunk; ++i) slots[i % 4][i / 4] = hashAt(q + i + 4);
#endif
}

// Writes the table entries of the output positions from .. to - 1 in
// order, as the byte-by-byte decoder inserts them: position p enters as
// p - lag under the hash of the four bytes before p - lag. The slots are
// worked out a chunk ahead and fetched into the cache while the chunk
// before is stored.
template <bool Marked>
void BlockLzp::insertPositions(const uint8_t* dst, uint32_t from, uint32_t to) {
    uint32_t p = from;
    auto store = [&](uint32_t slot, uint32_t pos) {
        table[slot] = static_cast<int32_t>(pos - lag);
        if constexpr (Marked) mark(slot);
    };
    if (to - p >= 2 * InsertChunk) {
        alignas(16) ChunkSlots chunks[2];
        ChunkSlots* current = &chunks[0];
        ChunkSlots* next = &chunks[1];
        slotsAt(dst + p - lag - 4, *current);
        while (to - p >= 2 * InsertChunk) {
            slotsAt(dst + p + InsertChunk - lag - 4, *next);
            for (uint32_t i = 0; i < InsertChunk; ++i) prefetch(table + (*next)[i % 4][i / 4]);
            for (uint32_t i = 0; i < InsertChunk; ++i) store((*current)[i % 4][i / 4], p + i);
            std::swap(current, next);
            p += InsertChunk;
        }
        for (uint32_t i = 0; i < InsertChunk; ++i) store((*current)[i % 4][i / 4], p + i);
        p += InsertChunk;
    }
    for (; p < to; ++p) store(hashAt(dst + p - lag), p);
}

// Literal runs between escape bytes are copied whole. The table is read only
// at matches, so the positions of the literals since the last match enter it
// just before the next match looks up its prediction; those after the last
// match are never needed.
template <bool Marked>
int32_t BlockLzp::decodeAfter(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity, uint32_t head) {
    uint32_t in = head;
    uint32_t out = head;
    uint32_t insertFrom = head;  // first literal position not yet in the table
    while (in < n) {
        const void* found = std::memchr(src + in, escape1, n - in);
        const uint32_t stop = found != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - src) : n;
        const uint32_t run = stop - in;
        if (run > dstCapacity - out) return -1;
        std::memcpy(dst + out, src + in, run);
        out += run;
        in = stop;
        if (in == n) break;
        if (!(in + 2 < n && src[in + 1] == escape2)) {
            if (out >= dstCapacity) return -1;
            dst[out++] = src[in++];
            continue;
        }
        const uint32_t b = src[in + 2];
        if (b == 0) {
            if (dstCapacity - out < 2) return -1;
            dst[out++] = escape1;
            dst[out++] = escape2;
            in += 3;
            continue;
        }
        uint32_t value = b;
        if (b < 0x80) {
            in += 3;
        } else if (b <= 0xBF) {
            if (n - in < 4) return -1;
            value = (b & 0x3F) + (static_cast<uint32_t>(src[in + 3]) << 6);
            in += 4;
        } else {
            if (n - in < 5) return -1;
            value = (b & 0x3F) + (static_cast<uint32_t>(src[in + 3]) << 6) +
                    (static_cast<uint32_t>(src[in + 4]) << 14);
            in += 5;
        }
        if (value == 0) return -1;  // no encoder writes a length below minWords
        if (insertFrom < out) insertPositions<Marked>(dst, insertFrom, out);
        const uint64_t bytes = 4ull * (minWords - 1 + value);
        const uint32_t slot = hashAt(dst + out);
        const int32_t candidate = Marked && !marked(slot) ? Unset : table[slot];
        if (candidate == Unset || bytes > dstCapacity - out) return -1;
        copyUpward(dst + out, out - static_cast<uint32_t>(candidate), static_cast<uint32_t>(bytes));
        out += static_cast<uint32_t>(bytes);
        // The first `skip` literals after a match do not enter the table.
        insertFrom = out + skip;
    }
    return static_cast<int32_t>(out);
}

void BlockLzp::filterBlock(uint8_t*& data, uint8_t*& spare, uint32_t& n, uint32_t& type, uint32_t& extra) {
    type = 0;
    extra = 0;
    if (n < MinFilteredBlock) return;
    reset();
    uint32_t a = encode(data, spare, n, n - std::min(n >> 7, 4096u));
    if (a == 0) return;
    std::swap(data, spare);
    type = 1;
    uint32_t passes = 0;
    for (uint32_t i = 0; (static_cast<uint64_t>(i) + 2) * ExtraLagUnit < a && i < MaxExtraPasses; ++i) {
        reset();
        setEscape(static_cast<uint16_t>(ExtraEscape + i));
        setLag((i + 1) * ExtraLagUnit);
        const uint32_t c = encode(data, spare, a, a - 4096);
        if (c == 0) break;
        a = c;
        std::swap(data, spare);
        ++passes;
    }
    if (passes > 0) {
        type = 2;
        extra = passes - 1;
    }
    n = a;
}

bool BlockLzp::unfilterBlock(uint8_t*& data, uint8_t*& spare, uint32_t& n, uint32_t type, uint32_t extra,
                             uint32_t maxOutput) {
    if (type == 0) return true;
    if (type > 2 || extra >= MaxExtraPasses || (type == 1 && extra != 0)) return false;
    auto pass = [&]() {
        const int32_t r = decode(data, spare, n, maxOutput);
        if (r < 0) return false;
        n = static_cast<uint32_t>(r);
        std::swap(data, spare);
        return true;
    };
    if (type == 2) {
        for (uint32_t j = extra + 1; j-- > 0;) {
            reset();
            setEscape(static_cast<uint16_t>(ExtraEscape + j));
            setLag((j + 1) * ExtraLagUnit);
            if (!pass()) return false;
        }
    }
    reset();
    return pass();
}
