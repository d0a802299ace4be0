#include "coding/Model.h"

#include <algorithm>
#include <bit>
#include <iterator>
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

constexpr int16_t Beyond = 0x7FFF;

#if defined(__SSE2__)
// The number of the 16 lanes, rising, that are at most t.
uint32_t lanesAtMost(const int16_t* values, int32_t t) {
    const auto* at = reinterpret_cast<const __m128i*>(values);
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(t));
    const __m128i above = _mm_packs_epi16(_mm_cmpgt_epi16(_mm_load_si128(at), limit),
                                          _mm_cmpgt_epi16(_mm_load_si128(at + 1), limit));
    return static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(_mm_movemask_epi8(above)) | 0x10000u));
}

// Adds a to the 16 lanes from the first-th on and below the end-th.
void addToLanes(int16_t* values, uint32_t first, uint32_t end, uint32_t a) {
    const __m128i from = _mm_set1_epi16(static_cast<int16_t>(first));
    const __m128i to = _mm_set1_epi16(static_cast<int16_t>(end));
    const __m128i amount = _mm_set1_epi16(static_cast<int16_t>(a));
    auto* at = reinterpret_cast<__m128i*>(values);
    for (int16_t v = 0; v < 2; ++v) {
        const __m128i lane = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(8 * v));
        const __m128i chosen = _mm_andnot_si128(_mm_cmplt_epi16(lane, from), _mm_cmplt_epi16(lane, to));
        _mm_store_si128(at + v, _mm_add_epi16(_mm_load_si128(at + v), _mm_and_si128(chosen, amount)));
    }
}
#endif

}  // namespace

GroupedDecoder::GroupedDecoder(AdaptiveModel& decodedModel) : model(decodedModel) {
#if defined(__SSE2__)
    // At a search every sum is at most the total, which a rescale has kept
    // within maxTotal; an update adds one increment.
    grouped = model.size >= 1 && model.size <= MaxSymbols &&
              uint64_t{model.maxTotal} + model.increment < static_cast<uint64_t>(Beyond);
#endif
    if (grouped) rebuild();
}

void GroupedDecoder::rebuild() {
    last = model.size - 1;
    wholeGroups = last / GroupSize;
    std::fill(std::begin(endsRoom), std::end(endsRoom), Beyond);
    endsRoom[GroupSize - 1] = 0;
    uint32_t sum = 0;
    for (uint32_t g = 0; g < MaxSymbols / GroupSize; ++g) {
        uint32_t inGroup = 0;
        for (uint32_t s = g * GroupSize; s < (g + 1) * GroupSize; ++s) {
            before[s] = static_cast<int16_t>(inGroup);
            if (s < last) inGroup += model.counts[s];
            through[s] = s < last ? static_cast<int16_t>(inGroup) : Beyond;
        }
        sum += inGroup;
        if (g < wholeGroups) groupEnds[g] = static_cast<int16_t>(sum);
    }
}

// The steps of AdaptiveModel::decode.
uint32_t GroupedDecoder::decode() {
    if (!grouped) return model.decode();
    if (model.total > model.maxTotal) {
        model.rescale();
        rebuild();
    }
    const uint32_t t = model.coder->decodeTarget(model.total);
    uint32_t cumulative = 0;
    const uint32_t s = find(t, cumulative);
    model.coder->decodeUpdate(cumulative, model.counts[s], model.total);
    add(s, model.increment);
    if (model.counts[s] > model.maxFrequency) {
        model.rescale();
        rebuild();
    }
    return s;
}

void GroupedDecoder::add(uint32_t symbol, uint32_t a) {
    model.total += a;
    model.counts[symbol] += a;
#if defined(__SSE2__)
    const uint32_t group = symbol / GroupSize;
    const uint32_t start = group * GroupSize;
    const uint32_t lane = symbol - start;
    addToLanes(through + start, lane, std::min(last - std::min(last, start), GroupSize), a);
    addToLanes(before + start, lane + 1, GroupSize, a);
    addToLanes(groupEnds, group, wholeGroups, a);
#endif
}

// AdaptiveModel::decode's walk stops at the first symbol below the last
// whose counts up to and including its own exceed t, or else at the last.
// The groups passed are those whose sums up to their end are at most t, so
// the symbol is in the next group; its lanes from the last symbol on are
// never passed. The sums are at most the total, so none wraps.
uint32_t GroupedDecoder::find(uint32_t t, uint32_t& cumulative) const {
#if defined(__SSE2__)
    const int32_t target = static_cast<int32_t>(t);
    const uint32_t passed = lanesAtMost(groupEnds, target);
    const int32_t below = groupEnds[static_cast<int32_t>(passed) - 1];
    const uint32_t start = passed * GroupSize;
    const uint32_t s = start + lanesAtMost(through + start, target - below);
    cumulative = static_cast<uint32_t>(below + before[s]);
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
