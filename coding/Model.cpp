#include "coding/Model.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <typeinfo>

#include "stream/BufferIO.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

Model::Model(EntropyCoder* entropyCoder) {
    setCoder(entropyCoder);
    setLimits(1, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

void Model::setCoder(EntropyCoder* entropyCoder) {
    coder = entropyCoder;
    uint32_t m = coderLimit();
    if (m < maxTotal || maxTotal == 0) maxTotal = m;
}

void Model::setLimits(uint32_t newIncrement, uint32_t newMaxFrequency, uint32_t newMaxTotal) {
    uint32_t m = coderLimit();
    maxTotal = std::min(newMaxTotal, m);
    maxFrequency = std::min(newMaxFrequency, m);
    increment = std::max(newIncrement, 1u);
}

void Model::visitSymbols() {
    for (uint32_t i = size; i-- > 0;) visitSymbol(i);
}

void Model::decrease(uint32_t, uint32_t) {}
void Model::increase(uint32_t, uint32_t) {}
int32_t Model::extraQuery() { return 0; }
void Model::visitSymbol(uint32_t) {}
void Model::extraHook() {}

AdaptiveModel::AdaptiveModel(EntropyCoder* entropyCoder, uint32_t n) : Model(entropyCoder) {
    if (n != 0 && setSize(n) != 0) throw -1;
}

AdaptiveModel::~AdaptiveModel() { delete[] counts; }

int32_t AdaptiveModel::setSize(uint32_t n) {
    if (n > capacity) {
        if (n > coderLimit()) return 2;
        uint32_t* fresh = new uint32_t[n];
        delete[] counts;
        counts = fresh;
        capacity = size = n;
        reset();
        return 0;
    }
    for (uint32_t s = size; s < n; ++s) total += counts[s];  // returning symbols
    for (uint32_t s = n; s < size; ++s) total -= counts[s];  // leaving symbols
    size = n;
    return 0;
}

void AdaptiveModel::reset() {
    std::fill(counts, counts + size, 1u);
    total = size;
}

void AdaptiveModel::rescale() {
    // Counts of 1 stay 1, so a total cannot fall below size; stopping there
    // keeps limits set below the alphabet size from looping forever.
    do {
        uint32_t sum = 0;
        for (uint32_t s = 0; s < size; ++s) {
            counts[s] -= counts[s] / 2;
            sum += counts[s];
        }
        total = sum;
    } while (total > maxTotal && total > size);
}

void AdaptiveModel::setFrequency(uint32_t symbol, uint32_t c) {
    total -= counts[symbol];
    counts[symbol] = std::max(c, 1u);
    total += counts[symbol];
}

void AdaptiveModel::decrease(uint32_t symbol, uint32_t a) {
    if (a >= counts[symbol]) a = std::max(counts[symbol], 1u) - 1;
    counts[symbol] -= a;
    total -= a;
}

void AdaptiveModel::increase(uint32_t symbol, uint32_t a) {
    counts[symbol] += a;
    total += a;
}

namespace {

#if defined(__SSE2__)
// The number of the 16 lanes, rising, that are at most t.
uint32_t lanesAtMost(const int16_t* values, int32_t t) {
    const auto* at = reinterpret_cast<const __m128i*>(values);
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(t));
    const __m128i above = _mm_packs_epi16(_mm_cmpgt_epi16(_mm_load_si128(at), limit),
                                          _mm_cmpgt_epi16(_mm_load_si128(at + 1), limit));
    return static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(_mm_movemask_epi8(above)) | 0x10000u));
}

// Adds a to the 16 lanes above the lane numbered after.
void addAbove(int16_t* values, uint32_t after, uint32_t a) {
    const __m128i from = _mm_set1_epi16(static_cast<int16_t>(after));
    const __m128i amount = _mm_set1_epi16(static_cast<int16_t>(a));
    auto* at = reinterpret_cast<__m128i*>(values);
    const __m128i low = _mm_and_si128(_mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), from), amount);
    const __m128i high = _mm_and_si128(_mm_cmpgt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), from), amount);
    _mm_store_si128(at, _mm_add_epi16(_mm_load_si128(at), low));
    _mm_store_si128(at + 1, _mm_add_epi16(_mm_load_si128(at + 1), high));
}
#endif

}  // namespace

GroupedDecoder::GroupedDecoder(AdaptiveModel& decodedModel) : model(decodedModel) {
#if defined(__SSE2__)
    // At a search the total is at most maxTotal (a rescale comes first),
    // and so is every lane below the end; the lanes past the end start at
    // maxTotal, above every target, and take one increment per decode until
    // the next rescale: at most maxTotal - size + increment in all.
    const uint64_t largestLane = 2 * uint64_t{model.maxTotal} + model.increment - model.size;
    grouped = model.size >= 2 && model.size <= MaxSymbols && model.size <= model.maxTotal && largestLane <= 0x7FFF;
#endif
    if (grouped) rebuild();
}

void GroupedDecoder::rebuild() {
    const uint32_t size = model.size;
    const auto beyond = static_cast<int16_t>(model.maxTotal);
    uint32_t sum = 0;
    for (uint32_t g = 0; g < MaxGroups; ++g) {
        groupsBelow[g] = g * GroupSize < size ? static_cast<int16_t>(sum) : beyond;
        uint32_t inGroup = 0;
        for (uint32_t s = g * GroupSize; s < (g + 1) * GroupSize; ++s) {
            below[s] = s < size ? static_cast<int16_t>(inGroup) : beyond;
            if (s < size) inGroup += model.counts[s];
        }
        sum += inGroup;
    }
}

namespace {

// floor((2^64 - 1) / total) + 1, for BufferedRangeDecoder::decodeTarget.
uint64_t inverseOf(uint32_t total) { return total >= 2 ? ~uint64_t{0} / total + 1 : 0; }

}  // namespace

// The steps of AdaptiveModel::decode.
uint32_t GroupedDecoder::decode() {
    if (!grouped) return model.decode();
    if (model.total > model.maxTotal) {
        model.rescale();
        rebuild();
    }
    const uint32_t total = model.total;
    const uint32_t t = model.coder->decodeTarget(total);
    uint32_t cumulative = 0;
    const uint32_t s = find(t, cumulative);
    model.coder->decodeUpdate(cumulative, model.counts[s], total);
    add(s);
    if (model.counts[s] > model.maxFrequency) {
        model.rescale();
        rebuild();
    }
    return s;
}

uint32_t GroupedDecoder::decodeString(uint8_t* symbols, uint32_t most) {
    auto* rangeCoder = dynamic_cast<RangeCoder*>(model.coder);
    DataPipe* stream = rangeCoder != nullptr ? rangeCoder->stream : nullptr;
    if (grouped && stream != nullptr && typeid(*stream) == typeid(BufferIO))
        return decodeBuffered(*rangeCoder, *static_cast<BufferIO*>(stream), symbols, most);
    uint32_t length = 0;
    while (length < most) {
        const uint32_t s = decode();
        if (s == 0) break;
        symbols[length++] = static_cast<uint8_t>(s);
    }
    return length;
}

// decodeString through the steps of decode(), with the model's total and
// limits held in locals along with the coder's state.
uint32_t GroupedDecoder::decodeBuffered(RangeCoder& rangeCoder, BufferIO& stream, uint8_t* symbols, uint32_t most) {
    BufferedRangeDecoder<BufferIO> coder(rangeCoder, stream);
    uint32_t* const counts = model.counts;
    const uint32_t increment = model.increment;
    const uint32_t maxTotal = model.maxTotal;
    const uint32_t maxFrequency = model.maxFrequency;
    uint32_t total = model.total;
    uint64_t totalInverse = inverseOf(total);
    uint32_t length = 0;
    while (length < most) {
        if (total > maxTotal) {
            total = rescaleWith(total);
            totalInverse = inverseOf(total);
        }
        const uint32_t t = coder.decodeTarget(total, totalInverse);
        uint32_t cumulative = 0;
        const uint32_t s = find(t, cumulative);
        coder.decodeUpdate(cumulative, counts[s]);
        total += increment;
        counts[s] += increment;
        addToLanes(s, increment);
        if (counts[s] > maxFrequency) total = rescaleWith(total);
        totalInverse = inverseOf(total);
        if (s == 0) break;
        symbols[length++] = static_cast<uint8_t>(s);
    }
    model.total = total;
    coder.store();
    return length;
}

// Rescales the model, whose total is given, and returns its new total.
uint32_t GroupedDecoder::rescaleWith(uint32_t total) {
    model.total = total;
    model.rescale();
    rebuild();
    return model.total;
}

inline void GroupedDecoder::add(uint32_t symbol) {
    model.total += model.increment;
    model.counts[symbol] += model.increment;
    addToLanes(symbol, model.increment);
}

inline void GroupedDecoder::addToLanes(uint32_t symbol, uint32_t a) {
#if defined(__SSE2__)
    const uint32_t group = symbol / GroupSize;
    addAbove(below + group * GroupSize, symbol % GroupSize, a);
    addAbove(groupsBelow, group, a);
#else
    (void)symbol;
    (void)a;
#endif
}

// AdaptiveModel::decode's walk stops at the first symbol below the last
// whose counts up to and including its own exceed t, or else at the last:
// at the last symbol whose counts below it are at most t. That symbol is in
// the last group whose groups below sum to at most t; lanes past the end
// are never at most t, and the first lane of each level is 0.
inline uint32_t GroupedDecoder::find(uint32_t t, uint32_t& cumulative) const {
#if defined(__SSE2__)
    const int32_t target = static_cast<int32_t>(t);
    const uint32_t group = lanesAtMost(groupsBelow, target) - 1;
    const int32_t base = groupsBelow[group];
    const uint32_t start = group * GroupSize;
    const uint32_t s = start + lanesAtMost(below + start, target - base) - 1;
    cumulative = static_cast<uint32_t>(base + below[s]);
    return s;
#else
    (void)t;
    cumulative = 0;
    return 0;
#endif
}

void encodeNumber(Model& model, uint32_t v) {
    uint32_t c = bitLength(v) - 1;
    model.encode(c);
    if (c == 0)
        encodeUniform(*model.coder, v, 2);
    else
        encodeLarge(*model.coder, v & ((1u << c) - 1), 1u << c);
}

uint32_t decodeNumber(Model& model) { return decodeNumberTail(model, model.decode()); }

uint32_t decodeNumberTail(Model& model, uint32_t c) {
    EntropyCoder& coder = *model.coder;
    if (c == 0) return decodeUniform(coder, 2);
    if (c > 31) {
        // Only a damaged stream decodes a class beyond 32-bit values.
        coder.errorFlag = 1;
        c = 31;
    }
    return (1u << c) | decodeLarge(coder, 1u << c);
}
