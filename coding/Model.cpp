#include "coding/Model.h"

#include <algorithm>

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
