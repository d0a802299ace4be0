#pragma once
// Adaptive frequency models over small alphabets, coding through an
// EntropyCoder, and the model-coded number code used for lengths.
#include <cstdint>
#include "coding/RangeCoder.h"

class Model {
public:
    explicit Model(EntropyCoder* entropyCoder);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Virtual operations, in slot order.
    virtual ~Model() = default;
    // 0 = done, 2 = n larger than the coder's maximum total (nothing changed).
    virtual int32_t setSize(uint32_t n) = 0;
    virtual void encode(uint32_t symbol) = 0;
    virtual uint32_t decode() = 0;
    virtual void reset() = 0;
    virtual void rescale() = 0;
    virtual void setFrequency(uint32_t symbol, uint32_t c) = 0;
    virtual void visitSymbols();
    virtual void decrease(uint32_t symbol, uint32_t a);
    virtual void increase(uint32_t symbol, uint32_t a);
    virtual int32_t extraQuery();
    virtual void visitSymbol(uint32_t i);
    virtual void extraHook();

    void setCoder(EntropyCoder* entropyCoder);
    void setLimits(uint32_t newIncrement, uint32_t newMaxFrequency, uint32_t newMaxTotal);

    EntropyCoder* coder = nullptr;
    uint32_t* counts = nullptr;
    uint32_t increment = 1;
    uint32_t maxFrequency = 0;
    uint32_t maxTotal = 0;
    uint32_t total = 0;
    uint32_t size = 0;

protected:
    uint32_t coderLimit() const { return coder ? coder->maxTotal() : 0xFFFFFFFFu; }
};

class AdaptiveModel final : public Model {
public:
    // Throws int -1 when n != 0 and setSize(n) fails.
    AdaptiveModel(EntropyCoder* entropyCoder, uint32_t n);
    ~AdaptiveModel() override;

    int32_t setSize(uint32_t n) override;

    void encode(uint32_t symbol) override {
        if (total > maxTotal) rescale();
        uint32_t cumulative = 0;
        for (uint32_t s = 0; s < symbol; ++s) cumulative += counts[s];
        coder->encode(cumulative, counts[symbol], total);
        adapt(symbol);
    }

    uint32_t decode() override {
        if (total > maxTotal) rescale();
        uint32_t t = coder->decodeTarget(total);
        uint32_t cumulative = 0;
        uint32_t s = 0;
        uint32_t last = size - 1;
        // The clamp to the last active symbol keeps damaged input in range.
        while (s < last && t >= counts[s]) {
            t -= counts[s];
            cumulative += counts[s];
            ++s;
        }
        coder->decodeUpdate(cumulative, counts[s], total);
        adapt(s);
        return s;
    }

    void reset() override;
    void rescale() override;
    void setFrequency(uint32_t symbol, uint32_t c) override;
    void decrease(uint32_t symbol, uint32_t a) override;
    void increase(uint32_t symbol, uint32_t a) override;

    uint32_t capacity = 0;

private:
    void adapt(uint32_t symbol) {
        total += increment;
        counts[symbol] += increment;
        if (counts[symbol] > maxFrequency) rescale();
    }
};

// Decodes through an AdaptiveModel of up to 256 symbols with the same
// symbols and the same updates as its decode(), keeping the counts' running
// sums in groups of sixteen symbols and the groups' running sums alongside
// as 16-bit lanes: a symbol is found by two vector compares with the target
// instead of a walk over the counts. Models with other sizes or limits that
// let a total pass 16 bits are decoded by their own decode(). Nothing else
// may change the model meanwhile.
class GroupedDecoder {
public:
    explicit GroupedDecoder(AdaptiveModel& decodedModel);
    GroupedDecoder(const GroupedDecoder&) = delete;
    GroupedDecoder& operator=(const GroupedDecoder&) = delete;

    uint32_t decode();

    static constexpr uint32_t GroupSize = 16;
    static constexpr uint32_t MaxSymbols = 256;

private:
    void rebuild();
    uint32_t find(uint32_t t, uint32_t& cumulative) const;
    void add(uint32_t symbol, uint32_t a);

    AdaptiveModel& model;
    bool grouped = false;
    uint32_t last = 0;         // the model's last symbol
    uint32_t wholeGroups = 0;  // groups wholly below the last symbol
    // For symbol s of group g: through[s] sums the counts of g up to and
    // including s, or holds the largest value from the last symbol on;
    // before[s] sums those below s. groupEnds[g] sums the counts of groups
    // 0..g while g is whole, else holds the largest value; the lane ahead of
    // it holds 0.
    alignas(16) int16_t through[MaxSymbols];
    alignas(16) int16_t before[MaxSymbols];
    alignas(16) int16_t endsRoom[2 * GroupSize];
    int16_t* const groupEnds = endsRoom + GroupSize;
};

// v as its bit-length class c = bitLength(v) - 1 through the model, then the
// bits below the leading one (one bit for v < 2).
void encodeNumber(Model& model, uint32_t v);
uint32_t decodeNumber(Model& model);
uint32_t decodeNumberTail(Model& model, uint32_t c);
