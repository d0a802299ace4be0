#include "blockcoder/DistanceCoder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <iterator>

#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "stream/MemIO.h"

namespace {

// Context (class model index) for the class of an estimate.
constexpr uint8_t Ctx[32] = {0,  1,  1,  2,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                             14, 15, 15, 16, 16, 17, 17, 18, 18, 18, 18, 19, 19, 19, 19, 19};

struct Limits {
    uint32_t increment, maxFrequency, maxTotal;
};

constexpr Limits ClassLimits[DistanceCoder::ClassModelCount] = {
    {10, 3072, 16384}, {8, 2048, 16384}, {4, 1530, 8192}, {4, 1024, 8192}, {4, 786, 8192},
    {4, 512, 8192},    {3, 384, 4096},   {3, 320, 4096},  {3, 256, 4096},  {3, 192, 4096},
    {3, 160, 2048},    {3, 144, 2048},   {2, 128, 2048},  {2, 128, 2048},  {2, 112, 1024},
    {2, 112, 1024},    {1, 112, 1024},   {1, 112, 1024},  {1, 96, 1024},   {1, 96, 1024},
};

// Starting counts (minus one) of the class symbols below the escape.
constexpr uint8_t ClassInit[DistanceCoder::ClassModelCount][DistanceCoder::ClassCapacity] = {
    {165, 51, 7, 4, 6, 3, 3, 2, 1},
    {215, 85, 33, 18, 14, 17, 12, 11, 9, 2, 1},
    {169, 76, 60, 44, 72, 99, 102, 83, 60, 29, 12, 7, 5, 2, 7, 1, 1},
    {162, 82, 58, 45, 70, 79, 111, 91, 80, 45, 22, 11, 7, 4, 2, 1},
    {145, 71, 49, 48, 60, 82, 97, 125, 108, 73, 37, 21, 13, 8, 2, 1, 1, 1},
    {121, 44, 31, 22, 39, 49, 71, 85, 84, 81, 55, 30, 17, 7, 5, 1, 1, 1, 1},
    {91, 39, 27, 21, 24, 45, 51, 56, 91, 72, 62, 43, 22, 14, 7, 3, 0, 1, 1, 2},
    {9, 5, 3, 2, 7, 7, 12, 18, 19, 35, 30, 24, 14, 3, 2, 1, 1, 1, 1, 0, 1},
    {16, 5, 5, 2, 6, 12, 19, 19, 35, 25, 37, 31, 25, 10, 7, 3, 2, 3, 1, 0, 1},
    {13, 5, 4, 3, 7, 8, 9, 16, 15, 19, 19, 25, 18, 17, 14, 10, 3, 5, 2, 0, 1},
    {20, 5, 3, 2, 7, 4, 11, 12, 21, 19, 19, 26, 27, 27, 17, 9, 7, 5, 4, 4, 2},
    {13, 5, 5, 3, 3, 5, 6, 7, 12, 16, 16, 15, 22, 24, 17, 9, 8, 6, 6, 5, 2, 1, 1},
    {16, 5, 3, 3, 3, 4, 11, 11, 12, 15, 14, 13, 19, 18, 15, 18, 16, 11, 7, 7, 7, 1, 1, 1},
    {13, 5, 3, 3, 7, 10, 9, 9, 12, 16, 13, 13, 12, 13, 13, 15, 13, 15, 16, 17, 6, 4, 1, 6},
    {9, 3, 2, 2, 1, 5, 6, 5, 7, 10, 11, 7, 9, 7, 8, 6, 6, 9, 13, 9, 15, 8, 5, 7, 1},
    {14, 5, 3, 3, 2, 5, 5, 6, 13, 6, 5, 10, 7, 9, 12, 14, 7, 7, 11, 13, 10, 13, 13, 12, 7, 3, 1, 0},
    {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0},
    {},
    {},
    {},
};

// Starting counts (minus one) of the refinement models.
constexpr uint8_t BitInit[DistanceCoder::BitModelCount][8] = {
    {254, 174},
    {250, 201},
    {244, 207, 181, 154},
    {230, 201, 181, 163, 151, 136, 129, 110},
    {241, 197, 180, 159, 147, 131, 120, 109},
    {228, 189, 166, 148, 129, 119, 109, 101},
    {252, 213, 180, 159, 141, 129, 115, 101},
    {235, 202, 176, 151, 135, 121, 106, 101},
    {225, 198, 168, 153, 127, 113, 108, 93},
    {249, 215, 183, 158, 145, 121, 107, 102},
    {227, 188, 160, 140, 125, 109, 98, 82},
    {253, 217, 182, 156, 137, 124, 105, 93},
    {237, 193, 169, 144, 121, 112, 103, 87},
    {235, 180, 145, 136, 112, 92, 83, 72},
    {210, 164, 153, 150, 128, 112, 110, 93},
    {200, 139, 133, 106, 85, 76, 106, 77},
    {205, 139, 141, 114, 80, 67, 94, 62},
    {164, 91, 71, 55, 46, 103, 63, 35},
    {60, 43, 29, 25, 66, 32, 16, 27},
    {34, 15, 13, 17, 29, 5, 9, 4},
    {16, 14, 10, 5, 4, 5, 3, 3},
    {3, 3, 9, 7, 1, 3, 2, 1},
    {1, 0, 1, 1, 1, 0, 0, 0},
    {},
    {},
};

constexpr uint32_t bitModelSize(uint32_t i) { return 1u << std::min(std::max(i, 1u), 3u); }

// Class of a distance (or gap): the value itself below 2, else the
// position of its leading bit after subtracting 2, plus 2.
inline uint32_t distanceClass(uint32_t d) { return d <= 1 ? d : floorLog2(d - 2) + 2; }

inline uint32_t contextOf(int32_t a) {
    const uint32_t u = static_cast<uint32_t>(a);
    const uint32_t wide = std::min(static_cast<uint32_t>(std::bit_width((u - 2) | 1)) + 1, 31u);
    // u <= 1 ? u : wide, as masks: the estimate's class is not predictable.
    const uint32_t small = 0u - static_cast<uint32_t>(u <= 1);
    return Ctx[(u & small) | (wide & ~small)];
}

constexpr uint32_t Absent = 0xFFFFFFFFu;
constexpr uint32_t ListSize = 258;  // 256 values, the end entry n, one spare
// The decoder's list: room for entryAbove's last group read past the end.
constexpr uint32_t DecoderListSize = 24 + 16 * ((256 - 24) / 16 + 1);
constexpr uint32_t FirstThreshold = 1u << 25;
// The decoder's list entries beyond the values present: far above any
// block, so that they never count in entryAbove.
constexpr uint32_t Unused = 1u << 30;

// Number of entries list[1..] below value; list ends with entries >= value.
inline uint32_t entriesBelow(const uint32_t* list, uint32_t active, uint32_t value) {
    uint32_t j = 1;
    for (; j < 9 && j < active; ++j)
        if (list[j] >= value) return j - 1;
    return static_cast<uint32_t>(std::lower_bound(list + j, list + active, value) - list) - 1;
}

// Index j in 1..active of the first entry with more than d positions not
// in the list in [q, list[j]) (active when there is none); list[0] < q =
// list[1]. As list[j] - j never decreases, that is the number of entries j
// with list[j] - j < q + d: the entries from active on hold Unused and
// never count. Most next occurrences lie near
// the front: the first eight entries are counted at once (read as the two
// vectors shiftIntoFront stores, so that the loads take the stored data
// straight on), and only when all of them count does the search go on.
// list holds DecoderListSize entries, 16-byte aligned.
inline uint32_t entryAbove(const uint32_t* list, uint32_t q, uint32_t d) {
    const uint32_t key = q + d;
    const __m128i keys = _mm_set1_epi32(static_cast<int32_t>(key));
    // Bit j of the result: entry first + j counts.
    const auto countedOf = [&](uint32_t first) {
        const __m128i index0 = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(first)), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i index1 = _mm_add_epi32(index0, _mm_set1_epi32(4));
        const __m128i* at = reinterpret_cast<const __m128i*>(list + first);
        const __m128i gap0 = _mm_sub_epi32(_mm_load_si128(at), index0);
        const __m128i gap1 = _mm_sub_epi32(_mm_load_si128(at + 1), index1);
        const __m128i below0 = _mm_cmplt_epi32(gap0, keys);
        const __m128i below1 = _mm_cmplt_epi32(gap1, keys);
        return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(below0))) |
               static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(below1))) << 4;
    };
    const uint32_t front = countedOf(0);
    if (front != 0xFF) return static_cast<uint32_t>(std::countr_one(front));
    const uint32_t more = countedOf(8) | countedOf(16) << 8;
    if (more != 0xFFFF) return 8 + static_cast<uint32_t>(std::countr_one(more));
    // Beyond 24: the last entries of the full groups of 16 tell how many
    // groups count whole (a binary search without branches over at most
    // 14 groups); the group after them is counted as four vectors.
    uint32_t whole = 0;
    for (uint32_t step = 8; step != 0; step >>= 1) {
        const uint32_t wider = whole + step;
        const uint32_t last = 24 + 16 * wider - 1;  // at most 263
        const uint32_t counts = static_cast<uint32_t>(list[last] - last < key);
        whole += counts * step;
    }
    const uint32_t first = 24 + 16 * whole;
    const uint32_t group = countedOf(first) | countedOf(first + 8) << 8;
    return first + static_cast<uint32_t>(std::countr_one(group));
}

// Moves list[1..k] to list[0..k-1] and stores value at list[k].
inline void shiftInto(uint32_t* list, uint32_t k, uint32_t value) {
    if (k <= 8) {
        for (uint32_t j = 0; j < k; ++j) list[j] = list[j + 1];
    } else {
        std::memmove(list, list + 1, sizeof(uint32_t) * k);
    }
    list[k] = value;
}

// shiftInto without a branch for k < 8 (list 16-byte aligned): two vector
// stores, in which lanes below k take their neighbour, lane k takes value
// and the others keep theirs.
inline void shiftIntoFront(uint32_t* list, uint32_t k, uint32_t value) {
    if (k >= 8) {
        std::memmove(list, list + 1, sizeof(uint32_t) * k);
        list[k] = value;
        return;
    }
    __m128i* front = reinterpret_cast<__m128i*>(list);
    const __m128i ks = _mm_set1_epi32(static_cast<int32_t>(k));
    const __m128i values = _mm_set1_epi32(static_cast<int32_t>(value));
    const __m128i index0 = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i index1 = _mm_setr_epi32(4, 5, 6, 7);
    const __m128i keep0 = _mm_load_si128(front), keep1 = _mm_load_si128(front + 1);
    // The neighbours by shifts, not by loads across the last stores.
    const __m128i next0 = _mm_or_si128(_mm_srli_si128(keep0, 4), _mm_slli_si128(keep1, 12));
    const __m128i next1 =
        _mm_or_si128(_mm_srli_si128(keep1, 4), _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int32_t>(list[8])), 12));
    const auto pick = [&](__m128i index, __m128i keep, __m128i next) {
        const __m128i moved = _mm_cmplt_epi32(index, ks);
        const __m128i at = _mm_cmpeq_epi32(index, ks);
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(moved, next), _mm_and_si128(at, values)),
                            _mm_andnot_si128(_mm_or_si128(moved, at), keep));
    };
    _mm_store_si128(front, pick(index0, keep0, next0));
    _mm_store_si128(front + 1, pick(index1, keep1, next1));
}

// Sets out[start .. end - 1] to value. The decoder fills the block in
// order and reads none of it back, so the bytes from end on may take
// anything until their own run is filled: a run of at most 16 is one
// 16-byte store when the block has room for it.
inline void fillRun(uint8_t* out, uint32_t start, uint32_t end, uint32_t n, uint8_t value) {
    const uint32_t length = end - start;
    if (length <= 16 && n - start >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + start), _mm_set1_epi8(static_cast<char>(value)));
        return;
    }
    std::memset(out + start, value, length);
}

// The decoder's list shift (shiftInto, k >= 1) with the values of the
// entries moved alike: values[0..k-1] = values[1..k], values[k] = value.
// Below 8 the values are one 8-byte word and the positions two vector
// stores (shiftIntoFront).
inline void shiftEntries(uint32_t* list, uint8_t* values, uint32_t k, uint32_t position, uint8_t value) {
    if (k >= 8) {
        std::memmove(list, list + 1, sizeof(uint32_t) * k);
        list[k] = position;
        std::memmove(values, values + 1, k);
        values[k] = value;
        return;
    }
    shiftIntoFront(list, k, position);
    uint64_t word;
    std::memcpy(&word, values, sizeof word);
    const uint32_t at = 8 * k;
    const uint64_t below = (uint64_t{1} << at) - 1;
    const uint64_t slot = uint64_t{0xFF} << at;
    word = ((word >> 8) & below) | (uint64_t{value} << at) | (word & ~(below | slot));
    std::memcpy(values, &word, sizeof word);
}

// A BitBuffer's backward reading for the raw bits of the distances, with
// its position in locals and no loop: one 8-byte load ending at the byte
// in hand holds the next 57 bits or more. The last 8 bytes, and buffers
// that travel forward, are read through the BitBuffer itself. The position
// goes back into the BitBuffer when the reader ends.
class RawBits {
public:
    explicit RawBits(BitBuffer& buffer) : bits(buffer) { load(); }
    ~RawBits() { store(); }
    RawBits(const RawBits&) = delete;
    RawBits& operator=(const RawBits&) = delete;

    // The next n bits (n <= 32 - 7), the first read the most significant.
    uint32_t getBits(uint32_t n) {
        if (at - floor >= 8) {
            uint64_t window;
            std::memcpy(&window, at - 7, sizeof window);  // little-endian: *at on top
            const uint32_t value = static_cast<uint32_t>((window << used) >> 1 >> (63 - n));
            used += n;
            at -= used >> 3;
            used &= 7;
            return value;
        }
        store();
        const uint32_t value = bits.getBits(n);
        load();
        return value;
    }

private:
    // The BitBuffer's pending bits are the low bits of the byte it read
    // last, the one above its cursor.
    void load() {
        if (bits.backward == 0) {
            at = floor = nullptr;
            return;
        }
        floor = bits.end;
        at = bits.count > 0 ? bits.cur + 1 : bits.cur;
        used = bits.count > 0 ? 8 - bits.count : 0;
    }
    void store() {
        if (bits.backward == 0) return;
        bits.cur = used > 0 ? at - 1 : at;
        bits.count = used > 0 ? 8 - used : 0;
        bits.acc = used > 0 ? *at : 0;
    }

    BitBuffer& bits;
    uint8_t* at = nullptr;
    uint8_t* floor = nullptr;
    uint32_t used = 0;
};

// Model symbols through the models' own operations, for any EntropyCoder.
struct ModelSymbols {
    void encode(AdaptiveModel& model, uint32_t symbol) { model.encode(symbol); }
    uint32_t decode(AdaptiveModel& model) { return model.decode(); }
    template <uint32_t Width, class Cache>
    uint32_t decode(AdaptiveModel& model, Cache&) {
        return model.decode();
    }
};

// The symbol whose interval holds target t: the number of symbols below
// last whose counts up to and including theirs sum to at most t.
// cumulative receives the counts of the symbols before it. The first Width
// (8 or 16) symbols, which hold most of the weight, are summed and compared
// as vectors of 16-bit sums without a branch on the data; counts must hold
// Width entries. The sums do not depend on t, so only the compares wait
// for it. t < total <= 16384, so every sum that counts fits in 15 bits;
// those beyond last may saturate or wrap, and only later lanes see them.
template <uint32_t Width>
inline uint32_t findSymbol(const uint32_t* counts, uint32_t last, uint32_t t, uint32_t& cumulative) {
    static_assert(Width == 8 || Width == 16);
    static_assert(RangeCoder::MaxTotal < 32768);
    constexpr uint32_t Vectors = Width / 8;
    const auto* at = reinterpret_cast<const __m128i*>(counts);
    // Cumulative sums before each symbol: ends[s] for symbol s.
    alignas(16) uint16_t ends[Width + 8];
    ends[0] = 0;
    const __m128i targets = _mm_set1_epi16(static_cast<int16_t>(t + 1));
    __m128i carry = _mm_setzero_si128();
    __m128i below[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    for (uint32_t i = 0; i < Vectors; ++i) {
        __m128i sums = _mm_packs_epi32(_mm_loadu_si128(at + 2 * i), _mm_loadu_si128(at + 2 * i + 1));
        sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 2));
        sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 8));
        sums = _mm_add_epi16(sums, carry);
        carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(sums, 0xFF), 0xFF);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ends + 1 + 8 * i), sums);
        below[i] = _mm_cmplt_epi16(sums, targets);
    }
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(below[0], below[1])));
    const uint32_t front = std::min(last, Width);
    uint32_t s = static_cast<uint32_t>(std::countr_one(mask & ((1u << front) - 1)));
    if (s < Width || last == Width) {
        cumulative = ends[s];
        return s;
    }
    uint32_t rest = t - ends[Width];
    uint32_t sum = ends[Width];
    while (s < last && rest >= counts[s]) {
        rest -= counts[s];
        sum += counts[s];
        ++s;
    }
    cumulative = sum;
    return s;
}

// counts[0] + ... + counts[symbol - 1]; the first eight as one masked
// vector sum. counts must hold eight entries.
inline uint32_t sumBelow(const uint32_t* counts, uint32_t symbol) {
    const __m128i symbols = _mm_set1_epi32(static_cast<int32_t>(symbol));
    const __m128i index0 = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i index1 = _mm_setr_epi32(4, 5, 6, 7);
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + 4));
    __m128i sum = _mm_add_epi32(_mm_and_si128(v0, _mm_cmplt_epi32(index0, symbols)),
                                _mm_and_si128(v1, _mm_cmplt_epi32(index1, symbols)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    uint32_t cumulative = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
    for (uint32_t s = 8; s < symbol; ++s) cumulative += counts[s];
    return cumulative;
}

__extension__ typedef unsigned __int128 Product128;

// floor(2^64 / t) + 1 for 2 <= t <= 16384 (entry 1 unused). For x < 2^32,
// x * Inverse[t] / 2^64 exceeds x / t by less than 2^-32, and the fraction
// of x / t is at most 1 - 1/t <= 1 - 2^-14, so the high half of the product
// is exactly floor(x / t).
constexpr auto Inverse = [] {
    struct Table {
        uint64_t r[RangeCoder::MaxTotal + 1];
    } t{};
    for (uint64_t k = 2; k <= RangeCoder::MaxTotal; ++k) t.r[k] = ~uint64_t{0} / k + 1;
    return t;
}();

// x / t for 1 <= t <= 16384, by a multiplication.
inline uint32_t quotient(uint32_t x, uint32_t t) {
    const uint64_t high = static_cast<uint64_t>((Product128{x} * Inverse.r[t]) >> 64);
    return t == 1 ? x : static_cast<uint32_t>(high);
}

// The reciprocal of a model's total, taken from the table when the model
// was last updated, so that the table load is done before the next decode
// with this model needs it.
struct ModelInverse {
    uint32_t total = 0;
    uint64_t inverse = 0;
};

inline uint64_t inverseOf(uint32_t total) { return Inverse.r[std::min(total, RangeCoder::MaxTotal)]; }

// The same steps as AdaptiveModel's encode and decode, with the coder's
// type known so that the interval coding is inlined. The coded bits are
// identical to ModelSymbols'. Coder is RangeCoder& or MemoryRangeEncoder&
// (encoding only), or a MemoryRangeDecoder held by value, so that the
// decoder's state can live in registers (decoding only).
template <class Coder>
struct RangeSymbols {
    Coder coder;

    static void adapt(AdaptiveModel& model, uint32_t symbol) {
        model.total += model.increment;
        model.counts[symbol] += model.increment;
        if (model.counts[symbol] > model.maxFrequency) model.rescale();
    }
    // adapt for the decoder's models, whose counts the next search reads
    // as vectors: the count is raised by a store of its whole group of
    // four, so that those reads take the stored data straight on instead
    // of waiting for a narrower store to complete. The group lies within
    // the counts (class models hold 28, refinement models 8).
    static void adaptGroup(AdaptiveModel& model, uint32_t symbol) {
        model.total += model.increment;
        auto* group = reinterpret_cast<__m128i*>(model.counts + (symbol & ~3u));
        const __m128i lane = _mm_cmpeq_epi32(_mm_set1_epi32(static_cast<int32_t>(symbol & 3)), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i raise = _mm_and_si128(lane, _mm_set1_epi32(static_cast<int32_t>(model.increment)));
        _mm_storeu_si128(group, _mm_add_epi32(_mm_loadu_si128(group), raise));
        if (model.counts[symbol] > model.maxFrequency) model.rescale();
    }
    void encode(AdaptiveModel& model, uint32_t symbol) {
        if (model.total > model.maxTotal) model.rescale();
        coder.encode(sumBelow(model.counts, symbol), model.counts[symbol], model.total);
        adapt(model, symbol);
    }
    uint32_t decode(AdaptiveModel& model) {
        if (model.total > model.maxTotal) model.rescale();
        const uint32_t t = coder.decodeTarget(model.total);
        uint32_t cumulative;
        const uint32_t s = findSymbol<8>(model.counts, model.size - 1, t, cumulative);
        coder.decodeUpdate(cumulative, model.counts[s], model.total);
        adapt(model, s);
        return s;
    }
    // decode, with the reciprocal of the total kept in cache for a coder
    // that takes it; the first Width symbols are searched as vectors (the
    // model holds at least Width counts).
    template <uint32_t Width>
    uint32_t decode(AdaptiveModel& model, ModelInverse& cache) {
        if constexpr (requires { coder.decodeTarget(0u, uint64_t{0}); }) {
            if (model.total > model.maxTotal) model.rescale();
            const uint32_t total = model.total;
            const uint32_t t = coder.decodeTarget(total, cache.total == total ? cache.inverse : inverseOf(total));
            uint32_t cumulative;
            const uint32_t s = findSymbol<Width>(model.counts, model.size - 1, t, cumulative);
            coder.decodeUpdate(cumulative, model.counts[s], total);
            adaptGroup(model, s);
            cache.total = model.total;
            cache.inverse = inverseOf(model.total);
            return s;
        } else {
            return decode(model);
        }
    }
};

// A RangeCoder's decoding with its state in locals and the bytes taken
// straight from the memory stream it reads; store() hands the state back.
// Running out of bytes reads zeros and marks the stream, as MemIO does.
class MemoryRangeDecoder {
public:
    MemoryRangeDecoder(RangeCoder& rangeCoder, MemIO& memoryStream)
        : coder(rangeCoder), memory(memoryStream), low(rangeCoder.low), range(rangeCoder.range),
          code(rangeCoder.code), cursor(memoryStream.cursor), limit(memoryStream.limit),
          errorFlag(rangeCoder.errorFlag), streamFlags(memoryStream.flags) {}

    void store() {
        coder.low = low;
        coder.range = range;
        coder.code = code;
        coder.errorFlag = errorFlag;
        memory.cursor = cursor;
        memory.flags = streamFlags;
    }
    bool failed() const { return errorFlag != 0 || streamFlags != 0; }
    bool inconsistent() const { return errorFlag != 0; }

    uint32_t decodeTarget(uint32_t total) {
        if (total - 1u >= RangeCoder::MaxTotal) {
            errorFlag = 1;
            total = total == 0 ? 1 : RangeCoder::MaxTotal;
        }
        range = quotient(range, total);
        uint32_t t = (code - low) / range;
        if (t >= total) {
            errorFlag = 1;
            t = total - 1;
        }
        return t;
    }
    // decodeTarget with inverseOf(total) given.
    uint32_t decodeTarget(uint32_t total, uint64_t inverse) {
        if (total - 1u >= RangeCoder::MaxTotal) return decodeTarget(total);
        const uint32_t high = static_cast<uint32_t>((Product128{range} * inverse) >> 64);
        range = total == 1 ? range : high;
        uint32_t t = (code - low) / range;
        if (t >= total) {
            errorFlag = 1;
            t = total - 1;
        }
        return t;
    }

    void decodeUpdate(uint32_t cumulative, uint32_t frequency, uint32_t) {
        low += cumulative * range;
        range *= frequency;
        if (range == 0) {
            errorFlag = 1;
            range = 1;
        }
        // The loop below shifts in one byte for every leading byte low and
        // low + range share (shifting both shifts their xor), then stops
        // unless the range is still below BOTTOM. Those bytes, up to three,
        // are taken at once without a branch on their count when four
        // bytes remain; the rare short range takes the loop.
        const uint32_t shared = static_cast<uint32_t>(__builtin_clz((low ^ (low + range)) | 1)) >> 3;
        const uint32_t shift = 8 * shared;
        if ((range << shift) >= RangeCoder::BOTTOM && limit - cursor >= 4) {
            uint32_t word;
            std::memcpy(&word, cursor, sizeof word);
            const uint64_t ahead = __builtin_bswap32(word);
            code = static_cast<uint32_t>((uint64_t{code} << shift) | (ahead >> (32 - shift)));
            low <<= shift;
            range <<= shift;
            cursor += shared;
            return;
        }
        while (true) {
            if ((low ^ (low + range)) >= RangeCoder::TOP) {
                if (range >= RangeCoder::BOTTOM) return;
                range = (0u - low) & (RangeCoder::BOTTOM - 1);
            }
            code = (code << 8) | nextByte();
            low <<= 8;
            range <<= 8;
        }
    }

private:
    uint32_t nextByte() {
        if (cursor == limit) {
            streamFlags |= DataPipe::StatusIoError;
            return 0;
        }
        return *cursor++;
    }

    RangeCoder& coder;
    MemIO& memory;
    uint32_t low, range, code;
    uint8_t* cursor;
    uint8_t* limit;
    int32_t errorFlag;
    uint32_t streamFlags;
};

// Ends decodeRuns with result: a MemoryRangeDecoder hands its state back.
template <class Symbols>
uint32_t handBack(Symbols&, uint32_t result) {
    return result;
}
uint32_t handBack(RangeSymbols<MemoryRangeDecoder>& symbols, uint32_t result) {
    symbols.coder.store();
    return result;
}

// A RangeCoder's encoding with its state in locals and the bytes stored
// straight into the memory stream it writes; store() hands the state back.
// Running out of room drops bytes and marks the stream, as MemIO does.
class MemoryRangeEncoder {
public:
    MemoryRangeEncoder(RangeCoder& rangeCoder, MemIO& memoryStream)
        : coder(rangeCoder), memory(memoryStream), low(rangeCoder.low), range(rangeCoder.range),
          cursor(memoryStream.cursor), limit(memoryStream.limit), streamFlags(memoryStream.flags) {}

    void store() {
        coder.low = low;
        coder.range = range;
        memory.cursor = cursor;
        memory.flags = streamFlags;
    }

    void encode(uint32_t cumulative, uint32_t frequency, uint32_t total) {
        const uint32_t r = range / total;
        low += cumulative * r;
        range = frequency * r;
        // As in the decoder, the leading bytes low and low + range share
        // leave at once: all four bytes of low are stored and the cursor
        // moves past the shared ones. The bytes stored past them lie below
        // the final cursor plus four, so later bytes or the flush's four
        // overwrite them.
        const uint32_t shared = static_cast<uint32_t>(__builtin_clz((low ^ (low + range)) | 1)) >> 3;
        const uint32_t shift = 8 * shared;
        if ((range << shift) >= RangeCoder::BOTTOM && limit - cursor >= 4) {
            const uint32_t bytes = __builtin_bswap32(low);
            std::memcpy(cursor, &bytes, sizeof bytes);
            cursor += shared;
            low <<= shift;
            range <<= shift;
            return;
        }
        while (true) {
            if ((low ^ (low + range)) >= RangeCoder::TOP) {
                if (range >= RangeCoder::BOTTOM) return;
                range = (0u - low) & (RangeCoder::BOTTOM - 1);
            }
            putByte(low >> 24);
            low <<= 8;
            range <<= 8;
        }
    }

private:
    void putByte(uint32_t value) {
        if (cursor == limit) {
            streamFlags |= DataPipe::StatusIoError;
            return;
        }
        *cursor++ = static_cast<uint8_t>(value);
    }

    RangeCoder& coder;
    MemIO& memory;
    uint32_t low, range;
    uint8_t* cursor;
    uint8_t* limit;
    uint32_t streamFlags;
};

// One step of the running estimate, by confidence and by s - m + 19 (class
// s in 0..26, context m in 0..19): the next estimate is (a * avg + d *
// distance) / divisor and the next confidence (|m - s + 1| + confidence) / 2.
// For a confidence of 4 or less the weights depend on s - m, above it on
// the confidence alone. Confidences start at 16 and stay below 26 (|m - s +
// 1| is at most 25); the table has 32 rows.
struct EstimateStep {
    uint8_t a, d, divisor, confidence;
};

constexpr int32_t WeightOffset = 19;
constexpr uint32_t ConfidenceRows = 32;

constexpr auto EstimateSteps = [] {
    struct Table {
        EstimateStep w[ConfidenceRows][27 + WeightOffset];
    } t{};
    for (int32_t confidence = 0; confidence < static_cast<int32_t>(ConfidenceRows); ++confidence) {
        for (int32_t i = 0; i < 27 + WeightOffset; ++i) {
            const int32_t diff = i - WeightOffset;
            EstimateStep& w = t.w[confidence][i];
            const int32_t h = confidence >> 1;
            if (confidence > 4) w = {1, static_cast<uint8_t>(h), static_cast<uint8_t>(h + 1), 0};
            else if (diff > 4) w = {static_cast<uint8_t>(diff - 1), 1, static_cast<uint8_t>(diff), 0};
            else if (diff < -3) w = {1, 1, 2, 0};
            else if (diff == -3) w = {21, 11, 32, 0};
            else if (diff < 0 || diff > 2) w = {3, 1, 4, 0};
            else w = {26, 6, 32, 0};
            const int32_t spread = 1 - diff < 0 ? diff - 1 : 1 - diff;
            w.confidence = static_cast<uint8_t>((spread + confidence) >> 1);
        }
    }
    return t;
}();

// floor(2^40 / k) + 1: x * Reciprocal[k] >> 40 is x / k for x < 2^31 and k < 512.
constexpr auto Reciprocal = [] {
    struct Table {
        uint64_t r[33];
    } t{};
    for (uint64_t k = 1; k <= 32; ++k) t.r[k] = (uint64_t{1} << 40) / k + 1;
    return t;
}();

}  // namespace

uint32_t floorLog2(uint32_t x) { return x == 0 ? 0 : static_cast<uint32_t>(std::bit_width(x)) - 1; }

DistanceCoder::DistanceCoder()
    : classModels{{nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                  {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                  {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                  {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}},
      bitModels{{nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}},
      gapModel(nullptr, 0) {
    for (uint32_t m = 0; m < ClassModelCount; ++m) {
        if (classModels[m].setSize(ClassCapacity) != 0) throw -1;
        classModels[m].setLimits(ClassLimits[m].increment, ClassLimits[m].maxFrequency, ClassLimits[m].maxTotal);
    }
    // Room for eight counts in every refinement model: the decoder's symbol
    // search reads eight.
    for (uint32_t i = 0; i < BitModelCount; ++i) {
        if (bitModels[i].setSize(8) != 0 || bitModels[i].setSize(bitModelSize(i)) != 0) throw -1;
        bitModels[i].setLimits(1, 1024, 16384);
    }
    if (gapModel.setSize(GapCapacity) != 0) throw -1;
    gapModel.setLimits(10, 64, 1024);
}

void DistanceCoder::startBlock(uint32_t n, EntropyCoder* entropyCoder, BitBuffer* bitBuffer) {
    coder = entropyCoder;
    bits = bitBuffer;
    std::fill(std::begin(avg), std::end(avg), static_cast<int32_t>(std::min(n >> 5, 4096u)));
    std::fill(std::begin(conf), std::end(conf), 16);
    std::fill(std::begin(context), std::end(context), static_cast<uint8_t>(contextOf(avg[0])));
    esc = static_cast<int32_t>(floorLog2(n) + 3);
    const uint32_t e = static_cast<uint32_t>(esc);
    gapModel.setCoder(coder);
    gapModel.setSize(e);
    gapModel.reset();
    for (uint32_t m = ClassModelCount; m-- > 0;) {
        AdaptiveModel& model = classModels[m];
        model.setCoder(coder);
        model.setSize(e + 1);
        model.setFrequency(e, 1);
        model.setFrequency(e - 1, 1);
        for (uint32_t k = e - 1; k-- > 0;) model.setFrequency(k, ClassInit[m][k] + 1u);
    }
    for (uint32_t i = BitModelCount; i-- > 0;) {
        AdaptiveModel& model = bitModels[i];
        model.setCoder(coder);
        for (uint32_t s = model.size; s-- > 0;) model.setFrequency(s, BitInit[i][s] + 1u);
    }
}

// Shrinks the class alphabet to what the r unknown positions behind the
// current run still allow; returns the remaining count at which to look again.
uint32_t DistanceCoder::adjust(uint32_t r) {
    const uint32_t rr = r > 0 ? r - 1 : r;
    uint32_t newEsc;
    uint32_t t;
    if (rr <= 1) {
        newEsc = rr + 1;
        t = rr + 1;
    } else {
        newEsc = floorLog2(rr - 2) + 3;
        t = (1u << floorLog2(rr)) + 1;
    }
    if (static_cast<int32_t>(newEsc) != esc) {
        esc = static_cast<int32_t>(newEsc);
        for (uint32_t m = ClassModelCount; m-- > 0;) {
            AdaptiveModel& model = classModels[m];
            model.setSize(newEsc + 1);
            if (newEsc <= 16) model.rescale();
            if (t <= 2) model.increase(newEsc, 512u << (2 - t));
        }
    }
    return t;
}

// The estimate moves toward d, by a weight chosen from the confidence and
// from how far the coded class s lay from the context m: one table entry
// gives the weights and the next confidence, and the division is a
// multiplication (every numerator is below 2^31, every divisor at most 32).
inline void DistanceCoder::updateEstimate(uint32_t c, int32_t m, int32_t s, int32_t d) {
    const EstimateStep step = EstimateSteps.w[static_cast<uint32_t>(conf[c]) % ConfidenceRows][s - m + WeightOffset];
    const uint64_t numerator =
        uint64_t{step.a} * static_cast<uint32_t>(avg[c]) + uint64_t{step.d} * static_cast<uint32_t>(d);
    const int32_t next = static_cast<int32_t>((numerator * Reciprocal.r[step.divisor]) >> 40);
    avg[c] = next;
    context[c] = static_cast<uint8_t>(contextOf(next));
    conf[c] = step.confidence;
}

// Class, refinement symbol and raw bits of distance d.
template <class Symbols>
void DistanceCoder::encodeDistance(Symbols& symbols, uint32_t m, uint32_t d) {
    const uint32_t s = distanceClass(d);
    symbols.encode(classModels[m], s);
    if (s < 2) return;
    const uint32_t e = d - 2;
    const uint32_t f = s - 2;
    if (f <= 3) {
        symbols.encode(bitModels[f], f == 0 ? e & 1 : e & ((1u << f) - 1));
    } else {
        symbols.encode(bitModels[f], (e >> (f - 3)) & 7);
        bits->putBits(e, f - 3);
    }
}

// Rebuilds a distance from its class s (s < esc).
// Without a branch on the class beyond s < 2: the refinement symbol lies
// below 2^min(f, 3), so the leading bit, the symbol and the raw bits (none
// for f <= 3) are joined by or.
template <class Symbols, class Bits, class Caches>
uint32_t DistanceCoder::decodeDistance(Symbols& symbols, Bits& raw, Caches& caches, uint32_t s) {
    if (s < 2) return s;
    const uint32_t f = s - 2;
    const uint32_t refinement = symbols.template decode<8>(bitModels[f], caches[f]);
    const uint32_t rawCount = f > 3 ? f - 3 : 0;
    const uint32_t leading = f == 0 ? 0 : 1u << f;
    return (leading | refinement << rawCount | raw.getBits(rawCount)) + 2;
}

bool DistanceCoder::coderFailed() const {
    return coder->errorFlag != 0 || (coder->stream != nullptr && coder->stream->status() != 0);
}

int32_t DistanceCoder::encode(const uint8_t* data, uint32_t n, int32_t* work, EntropyCoder* entropyCoder,
                              BitBuffer* bitBuffer) {
    if (n == 0 || n > MaxBlock) return -1;
    startBlock(n, entropyCoder, bitBuffer);

    // Gaps to the next equal byte, shifted by one: work[q] = next(q - 1) - q.
    uint32_t following[256];
    std::fill(std::begin(following), std::end(following), n);
    for (uint32_t k = n; k-- > 0;) {
        const uint8_t v = data[k];
        work[k + 1] = static_cast<int32_t>(following[v] - k - 1);
        following[v] = k;
    }
    // Present values in order of first appearance.
    alignas(16) uint32_t list[ListSize];
    uint8_t order[256];
    uint32_t distinct = 0;
    {
        uint64_t byPosition[256];
        for (uint32_t v = 0; v < 256; ++v)
            if (following[v] < n) byPosition[distinct++] = static_cast<uint64_t>(following[v]) << 8 | v;
        std::sort(byPosition, byPosition + distinct);
        for (uint32_t i = 0; i < distinct; ++i) {
            list[i] = static_cast<uint32_t>(byPosition[i] >> 8);
            order[i] = static_cast<uint8_t>(byPosition[i]);
        }
    }
    std::fill(list + distinct, list + ListSize, n);

    if (auto* range = dynamic_cast<RangeCoder*>(entropyCoder)) {
        RangeSymbols<RangeCoder&> symbols{*range};
        encodeHeader(symbols, order, list, distinct, n);
        if (auto* memory = dynamic_cast<MemIO*>(range->stream)) {
            MemoryRangeEncoder local(*range, *memory);
            RangeSymbols<MemoryRangeEncoder&> runs{local};
            encodeRuns(runs, data, n, work, list, distinct);
            local.store();
        } else {
            encodeRuns(symbols, data, n, work, list, distinct);
        }
    } else {
        ModelSymbols symbols;
        encodeHeader(symbols, order, list, distinct, n);
        encodeRuns(symbols, data, n, work, list, distinct);
    }
    return 0;
}

// Count of distinct values, each value by its rank among those not yet
// named, and the gaps between first positions.
template <class Symbols>
void DistanceCoder::encodeHeader(Symbols& symbols, const uint8_t* order, const uint32_t* firsts, uint32_t distinct,
                                 uint32_t n) {
    if (n >= 256) {
        bits->putBits(distinct != 256, 1);
        if (distinct != 256) encodeUniform(*coder, distinct - 1, 255);
    } else if (n > 1) {
        encodeUniform(*coder, distinct - 1, n);
    }
    uint8_t ranks[256];
    for (uint32_t v = 0; v < 256; ++v) ranks[v] = static_cast<uint8_t>(v);
    for (uint32_t i = 0; i < distinct; ++i) {
        if (i <= 254) {
            uint32_t j = i;
            while (ranks[j] != order[i]) ++j;
            encodeUniform(*coder, j - i, 256 - i);
            ranks[j] = ranks[i];
        }
        if (i >= 1) {
            const uint32_t a = firsts[i - 1] + 1;
            const uint32_t r = n - a;
            const uint32_t g = firsts[i] - a;
            gapModel.setSize(r <= 1 ? r : floorLog2(r - 2) + 3);
            if (g <= 1) {
                symbols.encode(gapModel, g);
            } else {
                const uint32_t f = floorLog2(g - 2);
                symbols.encode(gapModel, f + 2);
                bits->putBits(g - 2, std::max(f, 1u));
            }
        }
    }
}

// One coded distance (or escape) per run, in block order.
template <class Symbols>
void DistanceCoder::encodeRuns(Symbols& symbols, const uint8_t* data, uint32_t n, const int32_t* work,
                               uint32_t* list, uint32_t distinct) {
    uint32_t active = distinct;
    uint32_t threshold = FirstThreshold;
    for (;;) {
        const uint32_t q = list[1];
        if (q < n && threshold >= n - q) threshold = adjust(n - q - 1);
        const uint8_t c = data[list[0]];
        const uint32_t next = q + static_cast<uint32_t>(work[q]);
        const uint32_t k = entriesBelow(list, active, next);
        shiftIntoFront(list, k, next);
        const uint32_t m = context[c];
        if (next >= n) {
            if (--active == 0) return;
            symbols.encode(classModels[m], static_cast<uint32_t>(esc));
            continue;
        }
        const uint32_t d = next - q - k;
        encodeDistance(symbols, m, d);
        updateEstimate(c, static_cast<int32_t>(m), static_cast<int32_t>(distanceClass(d)), static_cast<int32_t>(d));
    }
}

uint32_t DistanceCoder::decode(uint8_t* out, uint32_t n, EntropyCoder* entropyCoder, BitBuffer* bitBuffer) {
    if (n == 0 || n > MaxBlock) return 0;
    startBlock(n, entropyCoder, bitBuffer);
    alignas(16) uint32_t list[DecoderListSize];
    // values[j]: the byte at position list[j].
    alignas(8) uint8_t values[DecoderListSize];
    auto* range = dynamic_cast<RangeCoder*>(entropyCoder);
    if (range == nullptr) {
        ModelSymbols symbols;
        const uint32_t distinct = decodeHeader(symbols, n, list, values);
        return distinct == 0 ? 0 : decodeRuns(symbols, out, n, list, values, distinct);
    }
    RangeSymbols<RangeCoder&> header{*range};
    const uint32_t distinct = decodeHeader(header, n, list, values);
    if (distinct == 0) return 0;
    if (auto* memory = dynamic_cast<MemIO*>(range->stream))
        return decodeRuns(RangeSymbols<MemoryRangeDecoder>{MemoryRangeDecoder(*range, *memory)}, out, n, list, values,
                          distinct);
    return decodeRuns(header, out, n, list, values, distinct);
}

// The header: the distinct values and their first positions (stored in
// values and list). Returns the count of distinct values, 0 when damaged.
template <class Symbols>
uint32_t DistanceCoder::decodeHeader(Symbols& symbols, uint32_t n, uint32_t* list, uint8_t* values) {
    uint32_t distinct = 1;
    if (n >= 256) {
        distinct = bits->getBits(1) == 0 ? 256 : decodeUniform(*coder, 255) + 1;
    } else if (n > 1) {
        distinct = decodeUniform(*coder, n) + 1;
    }
    uint8_t ranks[256];
    for (uint32_t v = 0; v < 256; ++v) ranks[v] = static_cast<uint8_t>(v);
    for (uint32_t i = 0; i < distinct; ++i) {
        uint8_t value = ranks[255];
        if (i <= 254) {
            const uint32_t j = decodeUniform(*coder, 256 - i);
            value = ranks[i + j];
            ranks[i + j] = ranks[i];
        }
        uint32_t position = 0;
        if (i >= 1) {
            const uint32_t a = list[i - 1] + 1;
            if (a >= n) return 0;
            const uint32_t r = n - a;
            gapModel.setSize(r <= 1 ? r : floorLog2(r - 2) + 3);
            uint32_t g = symbols.decode(gapModel);
            if (g >= 2) {
                const uint32_t f = g - 2;
                g = 2 + (f == 0 ? bits->getBits(1) : (1u << f) | bits->getBits(f));
            }
            if (g >= r) return 0;
            position = a + g;
        }
        list[i] = position;
        values[i] = value;
    }
    std::fill(list + distinct, list + DecoderListSize, Unused);
    std::fill(values + distinct, values + DecoderListSize, uint8_t{0});
    return distinct;
}

// Symbols whose coder state is the EntropyCoder itself.
template <class Symbols>
bool DistanceCoder::symbolsFailed(const Symbols&) const {
    return coderFailed();
}
template <>
bool DistanceCoder::symbolsFailed(const RangeSymbols<MemoryRangeDecoder>& symbols) const {
    return symbols.coder.failed();
}
template <class Symbols>
bool DistanceCoder::symbolsInconsistent(const Symbols&) const {
    return coder->errorFlag != 0;
}
template <>
bool DistanceCoder::symbolsInconsistent(const RangeSymbols<MemoryRangeDecoder>& symbols) const {
    return symbols.coder.inconsistent();
}

// Every run in block order: fills the run, then decodes where its value
// comes next (or that it does not). The coded symbols form one chain, while
// placing a value's next occurrence in the list takes a search and a shift
// whose branches the data decides: the next run is entered and its class
// decoded before this run's list work, so that a branch mispredicted there
// does not throw away the class decoding already under way. What entering
// needs of the list work is only whether the value comes next after q
// (then the next run ends at its next occurrence), which entry 2 tells.
template <class Symbols>
uint32_t DistanceCoder::decodeRuns(Symbols symbols, uint8_t* out, uint32_t n, uint32_t* list, uint8_t* values,
                                   uint32_t active) {
    RawBits raw(*bits);
    ModelInverse classInverses[ClassModelCount];
    ModelInverse bitInverses[BitModelCount];
    uint32_t threshold = FirstThreshold;
    // The run from list[0] to list[1], its value and the value at list[1],
    // kept out of the lists between runs: the next run's are known before
    // the lists are stored. The values are held as words: a byte variable
    // spilled and read back as a word for the run's fill would wait for
    // its store to complete.
    uint32_t start = list[0];
    uint32_t q = std::min(list[1], n);
    uint32_t c = values[0];
    uint32_t following = values[1];
    for (;;) {
        if (q < n && threshold >= n - q) threshold = adjust(n - q - 1);
        fillRun(out, start, q, n, static_cast<uint8_t>(c));
        if (q >= n) break;
        if (symbolsInconsistent(symbols)) return handBack(symbols, 0);
        uint32_t m = context[c];
        uint32_t s = symbols.template decode<16>(classModels[m], classInverses[m]);
        while (s != static_cast<uint32_t>(esc)) {
            const uint32_t third = list[2];
            const uint32_t thirdValue = values[2];
            const uint32_t d = decodeDistance(symbols, raw, bitInverses, s);
            // The next occurrence has d unknown positions between q and it:
            // the first list entry with more than d unknown positions in [q,
            // entry) lies above it (list[active] = Unused bounds the search). That
            // is never list[1] = q, so it comes next after q exactly when
            // entry 2 lies above it, and the next run ends there.
            const uint64_t key = uint64_t{q} + d;
            const bool second = third - 2 >= key;
            const uint64_t end = second ? key + 1 : third;
            if (end >= n) return handBack(symbols, 0);
            const uint32_t nextEnd = static_cast<uint32_t>(end);
            // Entering the next run, from q to nextEnd, of value following.
            if (threshold >= n - nextEnd) threshold = adjust(n - nextEnd - 1);
            fillRun(out, q, nextEnd, n, static_cast<uint8_t>(following));
            if (symbolsInconsistent(symbols)) return handBack(symbols, 0);
            const uint32_t nextM = context[following];
            const uint32_t nextS = symbols.template decode<16>(classModels[nextM], classInverses[nextM]);
            // This run's list work: its value's next occurrence goes in
            // after the k entries below it.
            const uint32_t lo = entryAbove(list, q, d);
            const uint64_t next = key + (lo - 1);
            if (next >= n) return handBack(symbols, 0);
            updateEstimate(c, static_cast<int32_t>(m), static_cast<int32_t>(s), static_cast<int32_t>(d));
            shiftEntries(list, values, lo - 1, static_cast<uint32_t>(next), static_cast<uint8_t>(c));
            start = q;
            q = nextEnd;
            const uint32_t value = c;
            c = following;
            following = second ? value : thirdValue;
            m = nextM;
            s = nextS;
        }
        // No further occurrence: the value leaves the list.
        const uint32_t third = list[2];
        const uint32_t thirdValue = values[2];
        shiftInto(list, active - 1, Unused);
        std::memmove(values, values + 1, active - 1);
        --active;
        if (symbolsFailed(symbols)) return handBack(symbols, 0);
        start = q;
        q = std::min(third, n);
        c = following;
        following = thirdValue;
    }
    return handBack(symbols, symbolsFailed(symbols) ? 0 : n);
}
