#include "coding/Model.h"

#include <algorithm>
#include <bit>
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
// a < b in each unsigned 32-bit lane.
__m128i lanesBelow(__m128i a, __m128i b) {
    const __m128i flip = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
    return _mm_cmplt_epi32(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip));
}

// Adds a to the lanes of the 16 values from the first-th on, and below the
// end-th.
void addToLanes(uint32_t* values, uint32_t first, uint32_t end, uint32_t a) {
    const __m128i from = _mm_set1_epi32(static_cast<int32_t>(first));
    const __m128i to = _mm_set1_epi32(static_cast<int32_t>(end));
    const __m128i amount = _mm_set1_epi32(static_cast<int32_t>(a));
    auto* at = reinterpret_cast<__m128i*>(values);
    for (int32_t v = 0; v < 4; ++v) {
        const __m128i lane = _mm_setr_epi32(4 * v, 4 * v + 1, 4 * v + 2, 4 * v + 3);
        const __m128i chosen = _mm_andnot_si128(_mm_cmplt_epi32(lane, from), _mm_cmplt_epi32(lane, to));
        _mm_storeu_si128(at + v, _mm_add_epi32(_mm_loadu_si128(at + v), _mm_and_si128(chosen, amount)));
    }
}

// The number of the 16 values, in rising order, that are at most t.
uint32_t countAtMost(const uint32_t* values, uint32_t t) {
    const auto* at = reinterpret_cast<const __m128i*>(values);
    const __m128i limit = _mm_set1_epi32(static_cast<int32_t>(t));
    const __m128i above = _mm_packs_epi16(
        _mm_packs_epi32(lanesBelow(limit, _mm_load_si128(at)), lanesBelow(limit, _mm_load_si128(at + 1))),
        _mm_packs_epi32(lanesBelow(limit, _mm_load_si128(at + 2)), lanesBelow(limit, _mm_load_si128(at + 3))));
    // The values above t follow those at most t.
    return static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(_mm_movemask_epi8(above)) | 0x10000u));
}
#else
void addToLanes(uint32_t* values, uint32_t first, uint32_t end, uint32_t a) {
    for (uint32_t i = first; i < end; ++i) values[i] += a;
}

uint32_t countAtMost(const uint32_t* values, uint32_t t) {
    uint32_t n = 0;
    while (n < 16 && values[n] <= t) ++n;
    return n;
}
#endif

}  // namespace

GroupedDecoder::GroupedDecoder(AdaptiveModel& decodedModel) : model(decodedModel) { rebuild(); }

void GroupedDecoder::rebuild() {
    wholeGroups = std::min((model.size - 1) / GroupSize, MaxGroups);
    uint32_t sum = 0;
    for (uint32_t g = 0; g < MaxGroups; ++g) {
        uint32_t inGroup = 0;
        for (uint32_t s = g * GroupSize; s < (g + 1) * GroupSize; ++s) {
            if (g < wholeGroups) inGroup += model.counts[s];
            running[s] = inGroup;
        }
        sum += inGroup;
        ends[g] = g < wholeGroups ? sum : 0xFFFFFFFFu;
    }
}

// The steps of AdaptiveModel::decode.
uint32_t GroupedDecoder::decode() {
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

// In a whole group the count is changed through the same 16 bytes that
// find() reads, so that the next read can take it from the pending write.
void GroupedDecoder::add(uint32_t symbol, uint32_t a) {
    model.total += a;
    const uint32_t group = symbol / GroupSize;
    if (group >= wholeGroups) {
        model.counts[symbol] += a;
        return;
    }
    const uint32_t start = group * GroupSize;
    const uint32_t lane = symbol - start;
    addToLanes(model.counts + start, lane, lane + 1, a);
    addToLanes(running + start, lane, GroupSize, a);
    addToLanes(ends, group, wholeGroups, a);
}

// AdaptiveModel::decode's walk stops at the first symbol below the last
// whose counts up to and including its own exceed t, or else at the last.
// The groups passed are those whose ends are at most t; when that leaves a
// whole group, the symbol is in it, else the walk goes on after the whole
// groups. The counts sum to the model's total, so no sum wraps.
uint32_t GroupedDecoder::find(uint32_t t, uint32_t& cumulative) const {
    const uint32_t passed = countAtMost(ends, t);
    const uint32_t before = passed == 0 ? 0 : ends[passed - 1];
    uint32_t s = passed * GroupSize;
    if (passed < wholeGroups) {
        s += countAtMost(running + s, t - before);
        cumulative = before + running[s] - model.counts[s];
        return s;
    }
    const uint32_t last = model.size - 1;
    uint32_t rest = t - before;
    uint32_t sum = before;
    while (s < last && rest >= model.counts[s]) {
        rest -= model.counts[s];
        sum += model.counts[s];
        ++s;
    }
    cumulative = sum;
    return s;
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
