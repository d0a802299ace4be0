#pragma once
// Distance coder for the block sort output. For every run of equal bytes it
// codes how many still unknown positions lie before the next occurrence of
// the same byte; positions announced for other bytes are skipped, so the
// distances shrink as the block fills. A distance is coded as a class through
// one of 20 adaptive models chosen by a per-byte running estimate, plus
// refinement symbols through 25 small models and raw bits through a
// BitBuffer.
#include <cstdint>

#include "coding/Model.h"

class BitBuffer;

class DistanceCoder {
public:
    static constexpr uint32_t ClassModelCount = 20;
    static constexpr uint32_t BitModelCount = 25;
    static constexpr uint32_t ClassCapacity = 28;
    static constexpr uint32_t GapCapacity = 27;
    // Largest block the class alphabets cover (the largest block capacity).
    static constexpr uint32_t MaxBlock = (1u << 25) - 1;

    // Builds all 46 models. Throws the integer -1 when a model cannot be sized.
    DistanceCoder();
    DistanceCoder(const DistanceCoder&) = delete;
    DistanceCoder& operator=(const DistanceCoder&) = delete;

    // Codes n bytes of data (1 <= n <= MaxBlock). work: n + 1 ints of scratch
    // (the ranks array). coder is started for encoding, bits is a backward
    // writer. Returns 0; -1 when n is out of range (nothing coded).
    int32_t encode(const uint8_t* data, uint32_t n, int32_t* work, EntropyCoder* entropyCoder, BitBuffer* bitBuffer);
    // Decodes n bytes into out (room for n bytes). Returns n on success, 0
    // when the coded data is damaged or the coder reported an error.
    uint32_t decode(uint8_t* out, uint32_t n, EntropyCoder* entropyCoder, BitBuffer* bitBuffer);

private:
    void startBlock(uint32_t n, EntropyCoder* entropyCoder, BitBuffer* bitBuffer);
    uint32_t adjust(uint32_t r);
    void updateEstimate(uint32_t c, int32_t m, int32_t s, int32_t d);
    // Symbols: how a model symbol reaches the coder (see DistanceCoder.cpp).
    template <class Symbols>
    void encodeHeader(Symbols& symbols, const uint8_t* order, const uint32_t* firsts, uint32_t distinct, uint32_t n);
    template <class Symbols>
    void encodeRuns(Symbols& symbols, const uint8_t* data, uint32_t n, const int32_t* work, uint32_t* list,
                    uint32_t distinct);
    template <class Symbols>
    uint32_t decodeHeader(Symbols& symbols, uint32_t n, uint32_t* list, uint8_t* values);
    template <class Symbols>
    uint32_t decodeRuns(Symbols symbols, uint8_t* out, uint32_t n, uint32_t* list, uint8_t* values,
                        uint32_t active);
    template <class Symbols>
    bool symbolsFailed(const Symbols& symbols) const;
    template <class Symbols>
    bool symbolsInconsistent(const Symbols& symbols) const;
    template <class Symbols>
    void encodeDistance(Symbols& symbols, uint32_t m, uint32_t d);
    template <class Symbols, class Bits, class Caches>
    uint32_t decodeDistance(Symbols& symbols, Bits& raw, Caches& caches, uint32_t s);
    bool coderFailed() const;

    int32_t esc = 0;
    int32_t avg[256] = {};
    int32_t conf[256] = {};
    // context[c] = the class model chosen by avg[c], kept beside it.
    uint8_t context[256] = {};
    AdaptiveModel classModels[ClassModelCount];
    AdaptiveModel bitModels[BitModelCount];
    AdaptiveModel gapModel;
    EntropyCoder* coder = nullptr;
    BitBuffer* bits = nullptr;
};

// floor(log2 x) for 0 <= x < 2^27, with floorLog2(0) = 0.
uint32_t floorLog2(uint32_t x);
