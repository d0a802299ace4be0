/*
 * Codes audio samples as prediction residuals, split between a range coder and raw bits.
 * AudioPredictor first subtracts most of the previous value, then an adaptive LMS stage predicts
 * what is left; a stereo pair also uses the other channel. Each residual becomes a sign, a size
 * class and low bits, and the Extended coder adds symbols for runs of zeros. Decoding repeats the
 * same predictions and updates in the same order, so a change to one side's state handling must be
 * mirrored on the other. start must come before a segment's first block; filters and models then
 * carry over from block to block.
 */
#include "models/AudioSampleCoder.h"

#include <algorithm>
#include <cstring>

#include "coding/BitBuffer.h"

namespace Audio {

namespace {

int32_t signOf(int32_t v) { return (v > 0) - (v < 0); }

// Sum of w[k] * h[k] over 8 taps, wrapping in 32 bits.
int32_t dot8(const int32_t* w, const int32_t* h) {
    // Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined. Encoder
    // and decoder thus get the same sum even from extreme weights. add and sub below do the same.
    uint32_t sum = 0;
    for (uint32_t k = 0; k < 8; ++k) sum += static_cast<uint32_t>(w[k]) * static_cast<uint32_t>(h[k]);
    return static_cast<int32_t>(sum);
}

int32_t add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// n must stay below 32, the width of the shifted value.
constexpr uint32_t lowMask(uint32_t n) { return (1u << n) - 1u; }

}  // namespace

// ---------------------------------------------------------------- LmsFilter

LmsFilter::LmsFilter(uint32_t filterOrder) : order(lmsOrder(filterOrder)) { reset(); }

// The history grows downward, so pos starts at Window and falls by one with each prediction. The
// entries from Window up hold the older values.
void LmsFilter::reset() {
    std::memset(weights, 0, sizeof weights);
    std::memset(values, 0, sizeof values);
    std::memset(signs, 0, sizeof signs);
    pos = Window;
}

// At pos 0 the newest entries lie at the bottom. Copying order of them above Window lets pos start
// again from the top with the history unbroken.
void LmsFilter::roll() {
    std::memcpy(values + Window, values, order * sizeof(int32_t));
    std::memcpy(signs + Window, signs, order * sizeof(int32_t));
    pos = Window;
}

int32_t LmsFilter::predict(int32_t x) {
    if (pos == 0) roll();
    --pos;
    int32_t* h = values + pos;
    h[0] = x;
    // The newest entry is a plain value and the older ones are differences between neighbours.
    // Inputs 10 and then 13 leave 13 in h[0] and 3 in h[1]. Since h[1] changes here, its sign is
    // taken again below.
    h[1] = sub(x, h[1]);
    signs[pos] = signOf(h[0]);
    signs[pos + 1] = signOf(h[1]);

    uint32_t p = static_cast<uint32_t>(dot8(weights, h));
    for (uint32_t g = 1; 8 * g < order; ++g) {
        const int32_t part = dot8(weights + 8 * g, h + 8 * g);
        // Older groups of 8 taps weigh less: taps 8 to 15 are shifted by 1, 16 to 23 by 2, 24 to
        // 31 by 3 and later ones by 4. The first 8 are not shifted.
        p += static_cast<uint32_t>(part >> std::min<uint32_t>(g, 4));
    }
    return static_cast<int32_t>(p);
}

// Moves each weight by 1 at most, in the direction given by the signs of the error and of that
// tap. It reads the signs at pos, so it must follow the predict call for the same value. A zero
// error changes nothing.
void LmsFilter::update(int32_t e) {
    const int32_t* s = signs + pos;
    if (e > 0) {
        for (uint32_t k = 0; k < order; ++k) weights[k] += s[k];
    } else if (e < 0) {
        for (uint32_t k = 0; k < order; ++k) weights[k] -= s[k];
    }
}

// ------------------------------------------------------------------ stages

DualLmsStage::DualLmsStage(uint32_t shiftA, uint32_t shiftB, uint32_t orderA, uint32_t orderB)
    : s1(shiftA), s2(shiftB), a(orderA), b(orderB) {}

void DualLmsStage::reset(uint32_t valueRange) {
    a.reset();
    b.reset();
    last = 0;
    range = valueRange;
}

// Filter a follows the channel's own last value, b the cross value from the other channel. Each
// call pushes both histories on by one, so there must be exactly one call per value.
int32_t DualLmsStage::predict(int32_t cross) {
    const int32_t pa = a.predict(last);
    const int32_t pb = b.predict(cross);
    return add(pa, pb >> s2) >> s1;
}

void DualLmsStage::adapt(int32_t x, int32_t r) {
    last = x;
    a.update(r);
    b.update(r);
}

int32_t DualLmsStage::encode(int32_t x, int32_t cross) {
    const int32_t r = wrapInto(sub(x, predict(cross)), range);
    adapt(x, r);
    return r;
}

// Forms the same prediction as encode, because last, cross and the weights match at this point,
// and adds it back. Adapting with r, which both sides know, keeps them equal afterwards.
int32_t DualLmsStage::decode(int32_t r, int32_t cross) {
    const int32_t x = wrapInto(add(r, predict(cross)), range);
    adapt(x, r);
    return x;
}

LmsStage::LmsStage(uint32_t shift, uint32_t filterOrder) : s(shift), a(filterOrder) {}

void LmsStage::reset(uint32_t valueRange) {
    a.reset();
    last = 0;
    range = valueRange;
}

// The prediction must be taken before last is replaced, since the decoder does not yet know x at
// that point.
int32_t LmsStage::encode(int32_t x) {
    const int32_t r = wrapInto(sub(x, a.predict(last) >> s), range);
    last = x;
    a.update(r);
    return r;
}

int32_t LmsStage::decode(int32_t r) {
    const int32_t x = wrapInto(add(r, a.predict(last) >> s), range);
    last = x;
    a.update(r);
    return x;
}

// ---------------------------------------------------------- AudioPredictor

AudioPredictor::AudioPredictor(uint32_t order)
    : midStage(10, 1, lmsOrder(order), secondLmsOrder(lmsOrder(order))),
      sideStage(9, 2, lmsOrder(order), secondLmsOrder(lmsOrder(order))),
      monoStage(8, lmsOrder(order)) {}

void AudioPredictor::reset(uint32_t bits) {
    // For 16-bit samples midShift is (2 + 16 + 2) >> 2 = 5 and sideShift (2 + 16 + 3) >> 2 = 5;
    // for 8-bit ones they are 2 and 3.
    midShift = ((bits >> 3) + bits + 2) >> 2;
    sideShift = (((bits + 1) >> 3) + bits + 3) >> 2;
    midRange = 1u << (bits - 1);
    // Twice the mid range, because a difference of two samples needs one more bit.
    sideRange = 1u << bits;
    prevMono = prevMid = prevSide = crossMid = 0;
    midStage.reset(midRange);
    sideStage.reset(sideRange);
    monoStage.reset(midRange);
}

int32_t AudioPredictor::encodeMono(int32_t x) {
    const int32_t coefficient = static_cast<int32_t>(lowMask(midShift));
    // Predicts the fraction (2^midShift - 1) / 2^midShift of the previous value. At midShift 5, a
    // previous value of 1000 gives 31000 >> 5 = 968, so x = 1010 leaves 42 for the LMS stage.
    const int32_t e = wrapInto(sub(x, (prevMono * coefficient) >> midShift), midRange);
    prevMono = x;
    return monoStage.encode(e);
}

int32_t AudioPredictor::decodeMono(int32_t r) {
    const int32_t coefficient = static_cast<int32_t>(lowMask(midShift));
    // The stages are undone in reverse order: first the LMS stage, then the fixed prediction.
    const int32_t e = monoStage.decode(r);
    const int32_t x = wrapInto(add(e, (prevMono * coefficient) >> midShift), midRange);
    prevMono = x;
    return x;
}

// Replaces both values with residuals, which is why the originals are saved first. Side goes first
// and uses the previous pair's mid; mid then uses this pair's side, which the decoder has rebuilt
// by then.
void AudioPredictor::encodePair(int32_t& side, int32_t& mid) {
    const int32_t cs = static_cast<int32_t>(lowMask(sideShift));
    const int32_t cm = static_cast<int32_t>(lowMask(midShift));
    const int32_t s = side;
    const int32_t m = mid;
    const int32_t es = wrapInto(sub(s, (prevSide * cs) >> sideShift), sideRange);
    prevSide = s;
    side = sideStage.encode(es, crossMid);
    const int32_t em = wrapInto(sub(m, (prevMid * cm) >> midShift), midRange);
    prevMid = m;
    mid = midStage.encode(em, s);
    crossMid = m;
}

void AudioPredictor::decodePair(int32_t& side, int32_t& mid) {
    const int32_t cs = static_cast<int32_t>(lowMask(sideShift));
    const int32_t cm = static_cast<int32_t>(lowMask(midShift));
    const int32_t es = sideStage.decode(side, crossMid);
    const int32_t s = wrapInto(add(es, (prevSide * cs) >> sideShift), sideRange);
    prevSide = s;
    // Needs the rebuilt side value s, not its residual, to match encodePair.
    const int32_t em = midStage.decode(mid, s);
    const int32_t m = wrapInto(add(em, (prevMid * cm) >> midShift), midRange);
    prevMid = m;
    crossMid = m;
    side = s;
    mid = m;
}

namespace SampleCoder {

// ----------------------------------------------------------------- CoderBase

CoderBase::CoderBase(EntropyCoder& entropyCoder, BitBuffer& raw, uint32_t order)
    : coder(entropyCoder), rawBits(raw), predictor(order) {
    classes[Side] = classModel(entropyCoder);
    classes[Mid] = classModel(entropyCoder);
}

// Sized for 16-bit samples so that no segment ever grows it.
std::unique_ptr<AdaptiveModel> CoderBase::classModel(EntropyCoder& entropyCoder) {
    auto model = std::make_unique<AdaptiveModel>(&entropyCoder, 16);
    model->setLimits(19, 2048, 8192);
    return model;
}

void CoderBase::startSegment(uint32_t sampleBits) {
    // A 16-bit segment has side magnitudes up to 65535, classes 0 to 15, and mid magnitudes up to
    // 32767, classes 0 to 14. Hence mid gets one class fewer.
    classes[Side]->setSize(sampleBits);
    classes[Side]->reset();
    classes[Mid]->setSize(sampleBits - 1);
    classes[Mid]->reset();
    predictor.reset(sampleBits);
}

// --------------------------------------------------------------------- Basic

namespace Basic {

CoderBase::CoderBase(EntropyCoder& entropyCoder, BitBuffer& raw)
    : SampleCoder::CoderBase(entropyCoder, raw, Order) {}

void Encoder::start(uint32_t sampleBits) { startSegment(sampleBits); }

void Encoder::codeValue(Role role, int32_t v) {
    const uint32_t nonNegative = v >= 0 ? 1 : 0;
    // The complement maps -1 to 0 and -6 to 5, so zero has a single code and both signs cover
    // equally many values.
    const uint32_t u = static_cast<uint32_t>(nonNegative ? v : ~v);
    const uint32_t c = floorLog2(u);
    rawBits.putBit(nonNegative);
    classes[role]->encode(c);
    // The leading one is implied by the class and left out. For -6, u is 5 and c is 2, so two bits
    // holding 1 are written; decodeValue restores 1 | 4 = 5 and complements it. Class 0 covers 0
    // and 1 and spends one bit to tell them apart.
    rawBits.putBits(c != 0 ? u & lowMask(c) : u, std::max(c, 1u));
}

void Encoder::codeMono(int32_t* values, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) values[i] = predictor.encodeMono(values[i]);
    for (uint32_t i = 0; i < n; ++i) codeValue(Mid, values[i]);
}

void Encoder::codeStereo(int32_t* values, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; i += 2) predictor.encodePair(values[i], values[i + 1]);
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        codeValue(Side, values[i]);
        codeValue(Mid, values[i + 1]);
    }
}

void Decoder::start(uint32_t sampleBits) { startSegment(sampleBits); }

// Must read raw bits in the order codeValue wrote them, sign before low bits.
int32_t Decoder::decodeValue(Role role) {
    const uint32_t nonNegative = rawBits.getBit();
    const uint32_t c = classes[role]->decode();
    uint32_t u = rawBits.getBits(std::max(c, 1u));
    if (c != 0) u |= 1u << c;
    return nonNegative ? static_cast<int32_t>(u) : ~static_cast<int32_t>(u);
}

bool Decoder::codeMono(int32_t* values, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) values[i] = decodeValue(Mid);
    for (uint32_t i = 0; i < n; ++i) values[i] = predictor.decodeMono(values[i]);
    // Nothing is refused here; damaged data has to be caught by the caller's error flag and length
    // checks.
    return true;
}

bool Decoder::codeStereo(int32_t* values, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        values[i] = decodeValue(Side);
        values[i + 1] = decodeValue(Mid);
    }
    for (uint32_t i = 0; i + 1 < n; i += 2) predictor.decodePair(values[i], values[i + 1]);
    return true;
}

}  // namespace Basic

// ------------------------------------------------------------------ Extended

namespace Extended {

// Called for coded signs on both sides but not for a run symbol, which keeps the sign state of
// encoder and decoder equal.
void SignState::note(uint32_t s) {
    if (s == previous)
        statistic += (statistic + 23) >> 2;
    else
        statistic -= statistic / 4;
    previous = s;
}

namespace {

std::unique_ptr<AdaptiveModel> smallModel(EntropyCoder& entropyCoder, uint32_t symbols) {
    auto model = std::make_unique<AdaptiveModel>(&entropyCoder, symbols);
    model->setLimits(1, 1024, 4096);
    return model;
}

}  // namespace

CoderBase::CoderBase(EntropyCoder& entropyCoder, BitBuffer& raw, uint32_t order, uint32_t modelled)
    : SampleCoder::CoderBase(entropyCoder, raw, order), modelledBits(modelled), runModel(&entropyCoder, 6) {
    // Class i gets 2^i symbols, with the exponent kept between 1 and modelledBits. With 2 modelled
    // bits, classes 0 and 1 have 2 symbols and higher ones 4.
    for (auto& role : subModels)
        for (uint32_t i = 0; i < SubModels; ++i)
            role[i] = smallModel(entropyCoder, 1u << std::min(std::max(i, 1u), modelledBits));
    // The third symbol announces a zero run. Only this model has it, so mono coding takes its
    // signs from here too.
    signs[Side].model = smallModel(entropyCoder, 3);
    signs[Mid].model = smallModel(entropyCoder, 2);
}

void CoderBase::resetModels(uint32_t sampleBits) {
    startSegment(sampleBits);
    for (auto& role : subModels)
        for (auto& model : role) model->reset();
    for (auto& sign : signs) {
        sign.model->reset();
        // Set after the reset, which would otherwise replace these starting frequencies.
        sign.model->setFrequency(0, 32);
        sign.model->setFrequency(1, 24);
        sign.statistic = 0;
        sign.previous = 0;
    }
    runModel.reset();
}

void Encoder::start(uint32_t sampleBits) { resetModels(sampleBits); }

void Encoder::codeSign(SignState& sign, int32_t v) {
    const uint32_t s = v >= 0 ? 1 : 0;
    // The choice is made before note changes the state, as in decodeSignSymbol.
    if (sign.modelled())
        sign.model->encode(s);
    else
        rawBits.putBit(s);
    sign.note(s);
}

void Encoder::codeMagnitude(Role role, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v >= 0 ? v : ~v);
    const uint32_t c = floorLog2(u);
    classes[role]->encode(c);
    if (c > modelledBits) {
        // The bits just below the leading one are modelled and the rest go out raw. With 2
        // modelled bits and u = 45, c is 5, the symbol is (45 >> 3) & 3 = 1 and the three raw bits
        // hold 5; decoding gives 32 + 8 + 5 = 45.
        subModels[role][c]->encode((u >> (c - modelledBits)) & lowMask(modelledBits));
        rawBits.putBits(u & lowMask(c - modelledBits), c - modelledBits);
    } else {
        subModels[role][c]->encode(c == 0 ? u & 1 : u & lowMask(c));
    }
}

// Needs run >= MinRun, or the subtraction wraps. Long runs go out as an escape with 6 raw bits,
// lowest first, until the rest is below RunEscape and ends the code. If RunEscape is above 1, an
// excess of RunEscape + 70 becomes an escape, the bits 6 and the number 1.
void Encoder::codeRun(uint32_t run) {
    uint32_t d = run - MinRun;
    while (d > RunEscape - 1) {
        encodeNumber(runModel, RunEscape);
        rawBits.putBits((d - RunEscape) & 63, 6);
        d = (d - RunEscape) >> 6;
    }
    encodeNumber(runModel, d);
}

void Encoder::codeMono(int32_t* values, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) values[i] = predictor.encodeMono(values[i]);
    SignState& sign = signs[Side];
    for (uint32_t i = 0; i < n;) {
        // A raw sign bit has no room for the run symbol, so runs are tried only while the sign is
        // modelled.
        if (sign.modelled() && i + 1 < n && values[i] == 0 && values[i + 1] == 0) {
            // The block's last value never joins a run.
            uint32_t j = i;
            while (j < n - 1 && values[j] == 0) ++j;
            // With n = 10 and zeros from 4 to 9, the run is 5 and value 9 is coded on its own. The
            // decoder rejects longer runs.
            const uint32_t run = j - i;
            if (run >= MinRun) {
                sign.model->encode(RunSymbol);
                codeRun(run);
                i += run;
                continue;
            }
        }
        codeSign(sign, values[i]);
        codeMagnitude(Mid, values[i]);
        ++i;
    }
}

void Encoder::codeStereo(int32_t* values, uint32_t n) {
    const uint32_t pairs = n / 2;
    for (uint32_t p = 0; p < pairs; ++p) predictor.encodePair(values[2 * p], values[2 * p + 1]);
    SignState& sideSign = signs[Side];
    for (uint32_t p = 0; p < pairs;) {
        const int32_t* v = values + 2 * p;
        if (sideSign.modelled() && v[0] == 0 && v[1] == 0) {
            // Zeros from the next pair on; a run leaves the block's last
            // two pairs to ordinary values.
            uint32_t j = 2 * p + 2;
            while (j < 2 * pairs - 2 && values[j] == 0) ++j;
            const uint32_t z = 1 + (j - (2 * p + 2));
            // z counts one for the current pair plus the zeros after it, so halving leaves whole
            // zero pairs. With 10 pairs, all zero from pair 2, j stops at 18, z is 13 and run 6,
            // leaving pairs 8 and 9.
            const uint32_t run = z / 2;
            if (run >= MinRun) {
                sideSign.model->encode(RunSymbol);
                codeRun(run);
                p += run;
                continue;
            }
        }
        codeSign(sideSign, v[0]);
        codeMagnitude(Side, v[0]);
        codeSign(signs[Mid], v[1]);
        codeMagnitude(Mid, v[1]);
        ++p;
    }
}

void Decoder::start(uint32_t sampleBits) { resetModels(sampleBits); }

uint32_t Decoder::decodeSignSymbol(SignState& sign) {
    const uint32_t s = sign.modelled() ? sign.model->decode() : rawBits.getBit();
    // A run symbol is not a sign and leaves the statistic alone, as in the encoder.
    if (s != RunSymbol) sign.note(s);
    return s;
}

int32_t Decoder::decodeMagnitude(Role role, uint32_t s) {
    const uint32_t c = classes[role]->decode();
    uint32_t u;
    if (c > modelledBits) {
        const uint32_t top = subModels[role][c]->decode();
        u = (1u << c) | (top << (c - modelledBits)) | rawBits.getBits(c - modelledBits);
    } else {
        const uint32_t low = subModels[role][c]->decode();
        u = c == 0 ? low : (1u << c) | low;
    }
    return s != 0 ? static_cast<int32_t>(u) : ~static_cast<int32_t>(u);
}

// Reverses codeRun, adding each 6-bit piece at its own shift. Returns 0 for a run longer than a
// block or a chain of escapes that does not end in time; callers refuse that as below MinRun.
uint32_t Decoder::decodeRun() {
    uint64_t d = 0;
    for (uint32_t shift = 0; shift <= 30; shift += 6) {
        const uint32_t piece = decodeNumber(runModel);
        if (piece != RunEscape) {
            const uint64_t run = d + (static_cast<uint64_t>(piece) << shift) + MinRun;
            return run > BlockValues ? 0 : static_cast<uint32_t>(run);
        }
        // RunEscape is added back because the encoder subtracted it before splitting off the 6
        // bits.
        d += static_cast<uint64_t>(rawBits.getBits(6) + RunEscape) << shift;
        if (d > BlockValues) return 0;
    }
    return 0;
}

bool Decoder::codeMono(int32_t* values, uint32_t n) {
    SignState& sign = signs[Side];
    for (uint32_t i = 0; i < n;) {
        const uint32_t s = decodeSignSymbol(sign);
        if (s == RunSymbol) {
            const uint32_t run = decodeRun();
            // Checked before the fill so that a damaged run cannot write past the block.
            if (run < MinRun || run > n - 1 - i) return false;
            std::fill(values + i, values + i + run, 0);
            i += run;
            continue;
        }
        values[i++] = decodeMagnitude(Mid, s);
    }
    // Prediction waits until the whole block has been read, so a refused block does not touch the
    // predictor.
    for (uint32_t i = 0; i < n; ++i) values[i] = predictor.decodeMono(values[i]);
    return true;
}

bool Decoder::codeStereo(int32_t* values, uint32_t n) {
    const uint32_t pairs = n / 2;
    SignState& sideSign = signs[Side];
    for (uint32_t p = 0; p < pairs;) {
        const uint32_t s = decodeSignSymbol(sideSign);
        if (s == RunSymbol) {
            // Runs leave two pairs; older archives hold runs that leave one.
            const uint32_t run = decodeRun();
            if (run < MinRun || run > pairs - 1 - p) return false;
            std::fill(values + 2 * p, values + 2 * (p + run), 0);
            p += run;
            continue;
        }
        values[2 * p] = decodeMagnitude(Side, s);
        // The argument is evaluated before the call, so the mid sign is read before its class, in
        // the order the encoder wrote them.
        values[2 * p + 1] = decodeMagnitude(Mid, decodeSignSymbol(signs[Mid]));
        ++p;
    }
    for (uint32_t p = 0; p < pairs; ++p) predictor.decodePair(values[2 * p], values[2 * p + 1]);
    return true;
}

}  // namespace Extended

}  // namespace SampleCoder

}  // namespace Audio
