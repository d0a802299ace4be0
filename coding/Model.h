#pragma once
// Adaptive frequency models over small alphabets, coding through an
// EntropyCoder, and the model-coded number code used for lengths.
#include <cstdint>
#include "coding/RangeCoder.h"

class BufferIO;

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
// symbols and the same updates as its decode(), keeping for each group of
// sixteen symbols the sums of the counts below each of its symbols, and the
// sums of the groups below each group, as 16-bit lanes: a symbol is found
// by two vector compares with the target instead of a walk over the
// counts. Models with other sizes, or limits that let a lane pass 16 bits,
// are decoded by their own decode(). Nothing else may change the model
// meanwhile.
class GroupedDecoder {
public:
    explicit GroupedDecoder(AdaptiveModel& decodedModel);
    GroupedDecoder(const GroupedDecoder&) = delete;
    GroupedDecoder& operator=(const GroupedDecoder&) = delete;

    uint32_t decode();
    // Decodes symbols up to the first 0, which is not stored, or until
    // `most` are stored; returns how many were. Through a RangeCoder
    // reading a BufferIO the coder's state is kept in locals, the bytes are
    // taken from the buffer and the total is divided by a multiplication.
    uint32_t decodeString(uint8_t* symbols, uint32_t most);

    static constexpr uint32_t GroupSize = 16;
    static constexpr uint32_t MaxSymbols = 256;
    static constexpr uint32_t MaxGroups = MaxSymbols / GroupSize;

private:
    uint32_t decodeBuffered(RangeCoder& rangeCoder, BufferIO& stream, uint8_t* symbols, uint32_t most);
    void rebuild();
    [[gnu::noinline]] uint32_t rescaleWith(uint32_t total);
    uint32_t find(uint32_t t, uint32_t& cumulative) const;
    void add(uint32_t symbol);
    void addToLanes(uint32_t symbol, uint32_t a);

    AdaptiveModel& model;
    bool grouped = false;
    // below[s] sums the counts of the symbols of s's group below s, and
    // groupsBelow[g] those of the groups below g; lanes of symbols past the
    // last, and of groups past the last group, hold at least maxTotal, above
    // any target. Every increment goes into every lane above the symbol's,
    // past the end too, until the next rescale.
    alignas(16) int16_t below[MaxSymbols];
    alignas(16) int16_t groupsBelow[MaxGroups];
};

// v as its bit-length class c = bitLength(v) - 1 through the model, then the
// bits below the leading one (one bit for v < 2).
void encodeNumber(Model& model, uint32_t v);
uint32_t decodeNumber(Model& model);
uint32_t decodeNumberTail(Model& model, uint32_t c);
