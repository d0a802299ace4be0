/*
 * Packs PCM segments into a region of the side stream and rebuilds them. Encoding unpacks samples
 * block by block into working, turns stereo pairs into side and mid, and lets the sample coder
 * write through rangeCoder and rawBits, which fill the region from opposite ends; the two parts
 * are then pushed together and their joint size is stored. Decoding uses that size to fence off
 * the region, runs the steps backward and checks that the two parts meet. The side stream must be
 * set before either call. Separate helpers read a WAVE header and estimate where sample frames
 * start.
 */
#include "models/Audio.h"

#include <algorithm>
#include <cstring>

#include "stream/BitStreamWrap.h"

namespace {

constexpr int32_t WriteMode = 1;
constexpr int32_t ReadMode = 0;
// The coded size must beat the budget by this much.
constexpr uint32_t RequiredSaving = 8;

uint32_t sampleBits(uint32_t format) { return (format & 1) != 0 ? 16 : 8; }
bool isStereo(uint32_t format) { return (format & 2) != 0; }

// Encoder's room for the coded samples: 1/8 of short segments must be saved,
// 1/7 of longer ones.
uint32_t codingBudget(uint32_t n) { return n < 0x4000 ? n - n / 8 : n - n / 7; }

void putBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getBigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// --------------------------------------------------------------- AudioCoder

AudioCoder::AudioCoder(uint32_t method, Direction direction) {
    using namespace Audio::SampleCoder;
    // One of encoder and decoder is built and the other stays null, which encode and decode test
    // before use. Both objects share this object's rangeCoder and rawBits.
    const bool encoding = direction == Direction::Encoding;
    if (method == 0) {
        if (encoding)
            encoder = std::make_unique<Basic::Encoder>(rangeCoder, rawBits);
        else
            decoder = std::make_unique<Basic::Decoder>(rangeCoder, rawBits);
        return;
    }
    const uint32_t order = method == 1 ? 48 : 96;
    const uint32_t modelled = method == 1 ? 2 : 4;
    if (encoding)
        encoder = std::make_unique<Extended::Encoder>(rangeCoder, rawBits, order, modelled);
    else
        decoder = std::make_unique<Extended::Decoder>(rangeCoder, rawBits, order, modelled);
}

AudioCoder::~AudioCoder() = default;

// Returns the number of bytes read, by which codeSamples advances its pointer.
uint32_t AudioCoder::loadBlock(const uint8_t* samples, uint32_t count, uint32_t format) {
    if ((format & 1) != 0) {
        for (uint32_t i = 0; i < count; ++i)
            working[i] = static_cast<int16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
    } else {
        for (uint32_t i = 0; i < count; ++i) working[i] = static_cast<int32_t>(samples[i]) - 128;
    }
    if (isStereo(format)) {
        // (left, right) -> (side, mid)
        for (uint32_t i = 0; i + 1 < count; i += 2) {
            // Left 5 and right 2 give side 3 and mid 2 + (3 >> 1) = 3. storeBlock gets right back
            // as 3 - 1 = 2 and left as 3 + 2 = 5; the bit lost in the shift is still in side. Side
            // needs one bit more than a sample.
            const int32_t s = working[i] - working[i + 1];
            working[i + 1] += s >> 1;
            working[i] = s;
        }
    }
    return count << (format & 1);
}

void AudioCoder::storeBlock(uint8_t* samples, uint32_t count, uint32_t format) const {
    const bool stereo = isStereo(format);
    for (uint32_t i = 0; i < count; ++i) {
        int32_t v = working[i];
        if (stereo) {
            // (side, mid) -> (left, right); the values are in range, so no
            // overflow even for damaged input.
            const int32_t s = working[i & ~1u];
            const int32_t right = working[i | 1u] - (s >> 1);
            v = (i & 1) != 0 ? right : s + right;
        }
        if ((format & 1) != 0) {
            samples[2 * i] = static_cast<uint8_t>(v);
            samples[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        } else {
            samples[i] = static_cast<uint8_t>(v + 128);
        }
    }
}

// Counts values, not bytes. The blocks must be cut as in decodeSamples, because a zero run cannot
// cross from one block into the next.
void AudioCoder::codeSamples(const uint8_t* samples, uint32_t values, uint32_t format) {
    for (uint32_t done = 0; done < values;) {
        const uint32_t count = std::min(BlockValues, values - done);
        samples += loadBlock(samples, count, format);
        if (isStereo(format))
            encoder->codeStereo(working, count);
        else
            encoder->codeMono(working, count);
        done += count;
    }
}

bool AudioCoder::decodeSamples(uint8_t* samples, uint32_t values, uint32_t format) {
    for (uint32_t done = 0; done < values;) {
        const uint32_t count = std::min(BlockValues, values - done);
        const bool ok = isStereo(format) ? decoder->codeStereo(working, count) : decoder->codeMono(working, count);
        // Blocks decoded before the failure have already been written to samples.
        if (!ok) return false;
        storeBlock(samples, count, format);
        samples += count << (format & 1);
        done += count;
    }
    return true;
}

int32_t AudioCoder::encode(const uint8_t* samples, uint32_t n, uint8_t* dst, uint32_t format) {
    if (!encoder || n <= Audio::MinSegment || format >= Audio::Formats) return -1;
    if (sideStream == nullptr || sideStream->cur == nullptr || !sideStream->backward) return -1;
    // A multiple of 4 bytes holds whole frames in all four formats. For n = 1003, 3 bytes are
    // copied and 1000 are coded.
    const uint32_t tail = n & 3;
    n -= tail;
    std::memcpy(dst, samples + n, tail);
    encoder->start(sampleBits(format));
    // 1000 bytes give a budget of 875, so with the required saving a total of up to 867 is
    // accepted.
    const uint32_t budget = codingBudget(n);

    BitBuffer& side = *sideStream;
    // Kept so that a declined segment can put the side stream's position and pending bits back.
    const BitBuffer saved = side;
    side.flush();  // byte-aligns; bytes still pending keep their order
    uint8_t* const top = side.cur;  // the region's first byte, highest address
    const size_t room = static_cast<size_t>(side.cur - side.end);
    // Range-coded bytes grow down from top, raw bits up from the region's
    // far end; the region never reaches past the side stream's limit.
    const size_t region = std::min<size_t>(budget, room);
    rawBits.attach(top + 1 - region, region, false);
    {
        BitStreamWrap wrap(WriteMode, side);
        rangeCoder.startEncoding(wrap);
        codeSamples(samples, n >> (format & 1), format);
        rangeCoder.flush();
        side.flush();
    }
    rawBits.flush();

    const size_t rangeBytes = static_cast<size_t>(top - side.cur);
    const size_t rawBytes = rawBits.length();
    const size_t total = rangeBytes + rawBytes;
    // Range coding and raw bits share one region and could run into each other; a total within
    // region shows that they did not.
    const bool accepted = total + RequiredSaving <= budget && total <= region && !rawBits.atEnd() &&
                          !side.atEnd() && total != 0;
    if (!accepted) {
        side = saved;
        return -1;
    }
    // Closes the gap between the parts. With region 875, 300 range bytes and 200 raw bytes, the
    // raw part moves from top - 874 to top - 499 and ends right below the range bytes. Source and
    // target may overlap, hence memmove.
    std::memmove(top + 1 - total, rawBits.data(), rawBytes);
    // Moves the side stream past the raw bytes so that later side data does not overwrite them.
    side.skip(rawBytes);
    putBigEndian32(dst + tail, static_cast<uint32_t>(total));
    return static_cast<int32_t>(tail + Audio::SizeFieldBytes);
}

int32_t AudioCoder::decode(const uint8_t* src, uint32_t srcLength, uint32_t n, uint8_t* dst, uint32_t format) {
    if (n == 0) return 0;
    if (!decoder || format >= Audio::Formats) return -1;
    if (sideStream == nullptr || sideStream->cur == nullptr || !sideStream->backward) return -1;
    const uint32_t tail = n & 3;
    if (srcLength < tail + Audio::SizeFieldBytes) return -1;
    const uint32_t m = n - tail;
    const uint32_t values = m >> (format & 1);
    if (values <= 1) return -1;
    std::memcpy(dst + m, src, tail);
    const uint32_t total = getBigEndian32(src + tail);

    BitBuffer& side = *sideStream;
    // Whole bytes read ahead go back to the stream; the rest of a partly read
    // byte is padding.
    side.cur += side.count / 8;
    // With count 19, the step above moves cur up 2 bytes and the 3 bits left over are dropped
    // here.
    side.clearBits();
    const size_t available = static_cast<size_t>(side.cur - side.end);
    // The upper bound must hold before low is computed, or the region would reach past the side
    // stream's end.
    if (total < 4 || total > available) return -1;

    uint8_t* const top = side.cur;
    uint8_t* const low = top + 1 - total;
    uint8_t* const sideEnd = side.end;
    side.end = low - 1;  // the range decoder stays inside the region
    rawBits.attach(low, total, false);
    // The flag outlives a segment, so an error in an earlier one would otherwise fail this one
    // too.
    rangeCoder.errorFlag = 0;
    decoder->start(sampleBits(format));
    bool ok;
    {
        BitStreamWrap wrap(ReadMode, side);
        rangeCoder.startDecoding(wrap);
        ok = decodeSamples(dst, values, format);
    }
    // Both parts must end exactly where the other begins.
    const size_t rangeBytes = static_cast<size_t>(top - side.cur);
    // Damaged data can pass block by block and still use too many or too few bytes; the sum
    // exposes that.
    ok = ok && rangeCoder.errorFlag == 0 && rangeBytes + rawBits.length() == total;
    side.end = sideEnd;
    // Set on failure too: the side stream leaves the region at its far end, however much of it was
    // read.
    side.cur = low - 1;
    side.clearBits();
    return ok ? static_cast<int32_t>(tail + Audio::SizeFieldBytes) : -1;
}

// ----------------------------------------------------------- phase estimate

int32_t Audio::phase(const uint8_t* bytes, uint32_t n, uint32_t format) {
    if (n < 128) return -1;
    if (format == Mono8 || format >= Formats) return 0;
    // The lag reaches back to the same byte of the same channel one frame earlier.
    const uint32_t lag = format == Stereo16 ? 4 : 2;
    uint64_t sum[4] = {0, 0, 0, 0};
    // Starting at group 1 keeps i - lag from going below 0.
    for (uint32_t k = 1; k + 2 <= n / 4; ++k) {
        for (uint32_t j = 0; j < 4; ++j) {
            const uint32_t i = 4 * k + j;
            const int32_t d = static_cast<int32_t>(bytes[i]) - static_cast<int32_t>(bytes[i - lag]);
            sum[j] += static_cast<uint64_t>(d < 0 ? -d : d);
        }
    }
    // The high bytes of little-endian samples change slowly: their lanes
    // have the smaller sums.
    const bool highAtOdd = sum[0] + sum[2] > sum[1] + sum[3];
    if (format != Stereo16) return highAtOdd ? 0 : 1;
    // Parity has left two frame starts, 0 and 2 here or 1 and 3 below, and one more comparison
    // picks between them. Sums 900, 50, 800, 40 give 0.
    if (highAtOdd) return sum[0] <= sum[1] ? 2 : 0;
    return sum[2] > sum[3] ? 1 : 3;
}

// ------------------------------------------------------------ audio header

namespace {

constexpr uint32_t RiffHeaderBytes = 44;
constexpr uint32_t MaxHeaderLength = 63;  // a 6-bit field in the segment record

bool hasTag(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }
uint32_t getLittleEndian16(const uint8_t* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }

}  // namespace

int32_t Audio::waveFormat(const uint8_t* bytes, uint32_t n) {
    // The last field read ends at byte 35, hence the minimum of 36.
    if (n < 36 || !hasTag(bytes, "RIFF") || !hasTag(bytes + 8, "WAVE") || !hasTag(bytes + 12, "fmt ")) return -1;
    const uint32_t channels = getLittleEndian16(bytes + 22);
    const uint32_t blockAlign = getLittleEndian16(bytes + 32);
    const uint32_t bits = getLittleEndian16(bytes + 34);
    if (blockAlign < 1 || blockAlign > 4 || (bits != 8 && bits != 16) || (channels != 1 && channels != 2)) return -1;
    // Two channels set bit 1 and 16-bit samples set bit 0, so 16-bit stereo gives 2 | 1 = 3.
    return static_cast<int32_t>((channels & 2) | (bits / 8 - 1));
}

uint32_t Audio::headerLength(const uint8_t* segment, uint32_t len, uint32_t format) {
    uint32_t h = len > 512 && hasTag(segment, "RIFF") ? RiffHeaderBytes : 0;
    const int32_t skip = phase(segment + h, len - h, format);
    if (skip > 0) h += static_cast<uint32_t>(skip);
    // The sum is at most 44 + 3 = 47, so the mask leaves it unchanged.
    return h & MaxHeaderLength;
}
