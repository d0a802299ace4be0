#pragma once
// Prediction and residual coding of PCM sample values.
//
// Values are predicted in two steps: a fixed first-order predictor
// (coefficient 2^k - 1 over 2^k), then cascaded sign-sign LMS filters whose
// history holds the newest input followed by successive differences. Stereo
// pairs arrive as (side, mid); the side stage also sees the previous mid
// value, the mid stage the current side value. The residuals are coded
// through an EntropyCoder (modelled parts) and a BitBuffer (raw bits):
//  - Basic: a raw sign bit, the bit-length class by a model, then every bit
//    below the leading one raw;
//  - Extended: modelled signs once they are predictable, zero runs, and the
//    T bits below the leading one through per-class models.
#include <cstdint>
#include <memory>

#include "coding/Model.h"

class BitBuffer;

namespace Audio {

// v reduced modulo 2 * range into [-range, range); range is a power of two.
inline int32_t wrapInto(int32_t v, uint32_t range) {
    return static_cast<int32_t>(((static_cast<uint32_t>(v) + range) & (2 * range - 1)) - range);
}

// Number of the highest set bit; 0 for 0 and 1.
inline uint32_t floorLog2(uint32_t u) { return bitLength(u) - 1; }

// Filter orders: multiples of 8, at most 96; the second filter of a dual
// stage has N - N/3 taps, rounded up to a multiple of 8.
constexpr uint32_t MaxLmsOrder = 96;
constexpr uint32_t lmsOrder(uint32_t requested) {
    uint32_t n = (requested + 7) / 8 * 8;
    return n == 0 ? 8 : (n > MaxLmsOrder ? MaxLmsOrder : n);
}
constexpr uint32_t secondLmsOrder(uint32_t n) { return (n - n / 3 + 7) / 8 * 8; }

// Sign-sign LMS filter. Taps come in groups of 8; group g >= 1 contributes
// its partial sum shifted right by min(g, 4).
class LmsFilter {
public:
    explicit LmsFilter(uint32_t filterOrder);

    void reset();
    // Pushes x (H[0] = x, H[1] = x - previous H[0], older entries move one
    // place) and returns the prediction from the new history.
    int32_t predict(int32_t x);
    // Moves every weight one step toward reducing error e (by sign only).
    void update(int32_t e);

private:
    // History entries kept before the window is rolled back to its top.
    static constexpr uint32_t Window = 512;
    void roll();

    uint32_t order;
    uint32_t pos = Window;  // H[k] is values[pos + k]
    int32_t weights[MaxLmsOrder];
    int32_t values[Window + MaxLmsOrder];
    int32_t signs[Window + MaxLmsOrder];  // sign of the value in the same slot
};

// Two filters on one channel: A on the channel's own previous input, B on a
// cross input from the other channel.
class DualLmsStage {
public:
    DualLmsStage(uint32_t shiftA, uint32_t shiftB, uint32_t orderA, uint32_t orderB);

    void reset(uint32_t valueRange);
    int32_t encode(int32_t x, int32_t cross);
    int32_t decode(int32_t r, int32_t cross);

private:
    int32_t predict(int32_t cross);
    void adapt(int32_t x, int32_t r);

    uint32_t s1;
    uint32_t s2;
    LmsFilter a;
    LmsFilter b;
    int32_t last = 0;
    uint32_t range = 1;
};

class LmsStage {
public:
    LmsStage(uint32_t shift, uint32_t filterOrder);

    void reset(uint32_t valueRange);
    int32_t encode(int32_t x);
    int32_t decode(int32_t r);

private:
    uint32_t s;
    LmsFilter a;
    int32_t last = 0;
    uint32_t range = 1;
};

// The whole prediction chain for mono values and for (side, mid) pairs.
class AudioPredictor {
public:
    explicit AudioPredictor(uint32_t order);

    void reset(uint32_t bits);
    int32_t encodeMono(int32_t x);
    int32_t decodeMono(int32_t r);
    // In place: (side, mid) become their residuals, and back.
    void encodePair(int32_t& side, int32_t& mid);
    void decodePair(int32_t& side, int32_t& mid);

private:
    uint32_t midShift = 0;   // first-order coefficient 2^shift - 1 for mono and mid
    uint32_t sideShift = 0;  // and for side
    uint32_t midRange = 1;   // 2^(bits-1)
    uint32_t sideRange = 2;  // 2^bits
    int32_t prevMono = 0;
    int32_t prevMid = 0;
    int32_t prevSide = 0;
    int32_t crossMid = 0;  // mid value of the previous pair, the side stage's cross input
    DualLmsStage midStage;
    DualLmsStage sideStage;
    LmsStage monoStage;
};

namespace SampleCoder {

// Channel roles: each has its own models. Mono values use the side sign
// model and the mid magnitude models.
enum Role : uint32_t { Side = 0, Mid = 1 };

// Values in a block: the working buffer's size.
constexpr uint32_t BlockValues = 2048;

class CoderBase {
public:
    CoderBase(EntropyCoder& coder, BitBuffer& rawBits, uint32_t order);
    CoderBase(const CoderBase&) = delete;
    CoderBase& operator=(const CoderBase&) = delete;

protected:
    ~CoderBase() = default;
    static std::unique_ptr<AdaptiveModel> classModel(EntropyCoder& coder);
    // Resets the predictor and the class models for a segment.
    void startSegment(uint32_t sampleBits);

    EntropyCoder& coder;
    BitBuffer& rawBits;
    AudioPredictor predictor;
    std::unique_ptr<AdaptiveModel> classes[2];  // bit-length class per role
};

// Both directions take a block of n values (n <= BlockValues; stereo: n/2
// pairs as side, mid). The encoder replaces them by residuals as it codes;
// the decoder fills them with the values.
class Encoder {
public:
    virtual void start(uint32_t sampleBits) = 0;
    virtual ~Encoder() = default;
    virtual void codeMono(int32_t* values, uint32_t n) = 0;
    virtual void codeStereo(int32_t* values, uint32_t n) = 0;
};

// The decoders return false when the coded data cannot be what an encoder
// wrote (a zero run running past its block).
class Decoder {
public:
    virtual void start(uint32_t sampleBits) = 0;
    virtual ~Decoder() = default;
    virtual bool codeMono(int32_t* values, uint32_t n) = 0;
    virtual bool codeStereo(int32_t* values, uint32_t n) = 0;
};

namespace Basic {

constexpr uint32_t Order = 8;

class CoderBase : public SampleCoder::CoderBase {
protected:
    CoderBase(EntropyCoder& coder, BitBuffer& rawBits);
    ~CoderBase() = default;
};

class Encoder final : public CoderBase, public SampleCoder::Encoder {
public:
    Encoder(EntropyCoder& coder, BitBuffer& rawBits) : CoderBase(coder, rawBits) {}
    void start(uint32_t sampleBits) override;
    void codeMono(int32_t* values, uint32_t n) override;
    void codeStereo(int32_t* values, uint32_t n) override;

private:
    void codeValue(Role role, int32_t v);
};

class Decoder final : public CoderBase, public SampleCoder::Decoder {
public:
    Decoder(EntropyCoder& coder, BitBuffer& rawBits) : CoderBase(coder, rawBits) {}
    void start(uint32_t sampleBits) override;
    bool codeMono(int32_t* values, uint32_t n) override;
    bool codeStereo(int32_t* values, uint32_t n) override;

private:
    int32_t decodeValue(Role role);
};

}  // namespace Basic

namespace Extended {

constexpr uint32_t SubModels = 16;
constexpr uint32_t SignThreshold = 96;  // signs are modelled above it
constexpr uint32_t MinRun = 10;
constexpr uint32_t RunSymbol = 2;
constexpr uint32_t RunEscape = 63;  // run piece followed by 6 raw bits

// A role's sign model with its statistic of how often a sign repeats.
struct SignState {
    std::unique_ptr<AdaptiveModel> model;
    uint32_t statistic = 0;
    uint32_t previous = 0;

    bool modelled() const { return statistic > SignThreshold; }
    void note(uint32_t s);
};

class CoderBase : public SampleCoder::CoderBase {
protected:
    // modelled: T, the bits below the leading one coded by the sub-models.
    CoderBase(EntropyCoder& coder, BitBuffer& rawBits, uint32_t order, uint32_t modelled);
    ~CoderBase() = default;
    void resetModels(uint32_t sampleBits);

    uint32_t modelledBits;
    std::unique_ptr<AdaptiveModel> subModels[2][SubModels];
    SignState signs[2];
    AdaptiveModel runModel;
};

class Encoder final : public CoderBase, public SampleCoder::Encoder {
public:
    Encoder(EntropyCoder& coder, BitBuffer& rawBits, uint32_t order, uint32_t modelled)
        : CoderBase(coder, rawBits, order, modelled) {}
    void start(uint32_t sampleBits) override;
    void codeMono(int32_t* values, uint32_t n) override;
    void codeStereo(int32_t* values, uint32_t n) override;

private:
    void codeSign(SignState& sign, int32_t v);
    void codeMagnitude(Role role, int32_t v);
    void codeRun(uint32_t run);
};

class Decoder final : public CoderBase, public SampleCoder::Decoder {
public:
    Decoder(EntropyCoder& coder, BitBuffer& rawBits, uint32_t order, uint32_t modelled)
        : CoderBase(coder, rawBits, order, modelled) {}
    void start(uint32_t sampleBits) override;
    bool codeMono(int32_t* values, uint32_t n) override;
    bool codeStereo(int32_t* values, uint32_t n) override;

private:
    // The sign symbol: 0 negative, 1 non-negative, RunSymbol a zero run.
    uint32_t decodeSignSymbol(SignState& sign);
    int32_t decodeMagnitude(Role role, uint32_t s);
    // Run length, or 0 when it cannot fit a block.
    uint32_t decodeRun();
};

}  // namespace Extended

}  // namespace SampleCoder

}  // namespace Audio
