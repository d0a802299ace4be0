#pragma once
// Lossless coding of PCM audio segments (8-bit unsigned or 16-bit signed
// little-endian samples, mono or stereo interleaved left first).
//
// The coded samples go into the segment coder's side stream: range-coded
// bytes first, in the side stream's direction, then the raw-bit bytes, read
// from the far end of the region back toward the range-coded bytes. The
// segment's own output is its 0 to 3 trailing bytes (copied) followed by the
// coded size, 4 bytes, most significant first.
//
// Audio format (2 bits): bit 0 set = 16-bit samples, bit 1 set = stereo.
#include <cstdint>
#include <memory>

#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "models/AudioSampleCoder.h"

namespace Audio {

constexpr uint32_t Mono8 = 0;
constexpr uint32_t Mono16 = 1;
constexpr uint32_t Stereo8 = 2;
constexpr uint32_t Stereo16 = 3;
constexpr uint32_t Formats = 4;

// Segments of this many bytes or fewer are declined.
constexpr uint32_t MinSegment = 255;
// Bytes the coder writes into the segment's output besides the tail.
constexpr uint32_t SizeFieldBytes = 4;

// Format of a RIFF/WAVE file from its "fmt " chunk at offset 12 (channels
// at 22, block align at 32, bits per sample at 34), or -1 when the header is
// not one of 8- or 16-bit mono or stereo PCM.
int32_t waveFormat(const uint8_t* bytes, uint32_t n);

// Bytes at the start of an audio segment of len bytes that are kept as they
// are: a 44-byte RIFF header (segments longer than 512 bytes), then as many
// bytes as the phase estimate skips; at most 63.
uint32_t headerLength(const uint8_t* segment, uint32_t len, uint32_t format);

// How many bytes to skip from `bytes` so that sample frames start there:
// 0 to 3, or -1 when n < 128.
int32_t phase(const uint8_t* bytes, uint32_t n, uint32_t format);

// Raw PCM detector: scans 2048-byte windows for one of the four formats.
// Returns the format and sets [start, end) to the audio range inside the n
// bytes, or returns -1 when no window looks like audio (n <= 4095 included).
int32_t detect(const uint8_t* bytes, uint32_t n, uint32_t& start, uint32_t& end);

}  // namespace Audio

// One per side of the segment coder; every segment starts from scratch.
class AudioCoder {
public:
    enum class Direction { Encoding, Decoding };

    // method 0 (basic): LMS order 8, Basic residuals; 1 (improved): order 48,
    // Extended with 2 modelled bits; 2 (advanced): order 96, 4 modelled bits.
    AudioCoder(uint32_t method, Direction direction);
    ~AudioCoder();
    AudioCoder(const AudioCoder&) = delete;
    AudioCoder& operator=(const AudioCoder&) = delete;

    // The segment coder's side stream (backward BitBuffer), set before each
    // audio segment. Encoding: it must be limited to the room the segment may
    // take; decoding: it reads the block's side bytes.
    void setSideStream(BitBuffer* side) { sideStream = side; }

    // Codes n sample bytes. Writes the tail bytes and the size field to dst
    // (room for 7 bytes) and the coded samples to the side stream. Returns
    // the bytes written to dst, or -1 when it declines (too short, bad format,
    // no saving of at least 8 bytes within the budget, or no room); the side
    // stream is then left exactly as it was.
    int32_t encode(const uint8_t* samples, uint32_t n, uint8_t* dst, uint32_t format);

    // Rebuilds n sample bytes into dst from the srcLength bytes at src (tail
    // bytes and size field) and the side stream. Returns the bytes consumed
    // from src (0 when n is 0), or -1 for a bad format, too few values, or
    // coded data that does not hold together.
    int32_t decode(const uint8_t* src, uint32_t srcLength, uint32_t n, uint8_t* dst, uint32_t format);

private:
    static constexpr uint32_t BlockValues = Audio::SampleCoder::BlockValues;

    uint32_t loadBlock(const uint8_t* samples, uint32_t count, uint32_t format);
    void storeBlock(uint8_t* samples, uint32_t count, uint32_t format) const;
    void codeSamples(const uint8_t* samples, uint32_t values, uint32_t format);
    bool decodeSamples(uint8_t* samples, uint32_t values, uint32_t format);

    int32_t working[BlockValues];
    BitBuffer* sideStream = nullptr;
    RangeCoder rangeCoder;
    BitBuffer rawBits;
    std::unique_ptr<Audio::SampleCoder::Encoder> encoder;
    std::unique_ptr<Audio::SampleCoder::Decoder> decoder;
};
