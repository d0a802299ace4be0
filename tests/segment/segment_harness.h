#pragma once
// Fixtures for the segment coder tests: an encoder and a decoder of one
// method with their own work areas, blocks coded and decoded as the block
// compressor does it, a reader of the segment records, and data makers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "coding/BitBuffer.h"
#include "common/random_bytes.h"
#include "models/Segment.h"

namespace segtest {

using kyttest::randomBytes;

struct Record {
    uint32_t length = 0;
    uint32_t transformed = 0;
    uint32_t type = Segment::Generic;
    uint32_t prefix = 0;
    uint32_t prefixIndex = 0;
    uint32_t prefixLength = 0;
    uint32_t lzp = 0;
    uint32_t parameter = 0;
    uint32_t audioHeader = 0;
    uint32_t audioBytes = 0;
    uint32_t delta = 0;
    uint32_t historyLzp = 0;
    uint32_t historyAligned = 0;
    uint32_t historyMinWords = 0;
};

// Reads the records of one block from a copy of the header bits.
inline std::vector<Record> parseRecords(const BitArray& coded, uint32_t method, bool& sound) {
    BitArray bits;
    std::memcpy(bits.setBitCount(coded.bitCount()), coded.data(), (coded.bitCount() + 7) / 8);
    std::vector<Record> records;
    uint32_t consumed = 0;
    sound = false;
    while (!bits.failed()) {
        Record r;
        r.length = bits.getBits(Segment::LengthBits);
        if (consumed > 0 && r.length == Segment::EndMarker) {
            sound = bits.readPosition() == bits.bitCount();
            break;
        }
        consumed += r.length;
        r.transformed = bits.getBits(1);
        if (r.transformed) {
            r.type = bits.getBits(3);
            r.prefix = bits.getBits(1);
            if (r.prefix) {
                r.prefixIndex = bits.getBits(12);
                r.prefixLength = bits.getBits(25);
            }
            if (r.type == Segment::Generic || r.type == Segment::Executable) r.lzp = bits.getBits(1);
            switch (r.type) {
            case Segment::Audio:
                r.parameter = bits.getBits(2);
                r.audioHeader = bits.getBits(6);
                r.audioBytes = bits.getBits(25);
                r.lzp = bits.getBits(1);
                break;
            case Segment::Executable: r.delta = bits.getBits(1); break;
            case Segment::Table: r.parameter = bits.getBits(8); break;
            case Segment::Text: r.parameter = bits.getBits(24); break;
            case Segment::Image: r.parameter = bits.getBits(12); break;
            default: break;
            }
            if (method != 0) {
                r.historyLzp = bits.getBits(1);
                if (r.historyLzp) {
                    r.historyAligned = bits.getBits(1);
                    r.historyMinWords = bits.getBits(5) + 1;
                }
            }
        }
        records.push_back(r);
    }
    return records;
}

// One encoder and one decoder of a method, used block after block as the
// block compressor uses them.
class Codec {
public:
    Codec(uint32_t method, uint32_t capacity)
        : method(method),
          capacity(capacity),
          encoderWork(4 * (size_t{capacity} + 64)),
          decoderWork(4 * (size_t{capacity} + 64)),
          encoder(method, capacity, encoderBits, encoderWork.data()),
          decoder(method, capacity, decoderBits, decoderWork.data()),
          coded(capacity + 4160),
          output(capacity + 4160) {}

    // Codes one block (ahead: speculateBlock's work on it); the records are
    // left in records.
    uint32_t encode(const std::vector<uint8_t>& block, const std::vector<uint32_t>& fileEnds,
                    const Segment::BlockAhead* ahead = nullptr) {
        encoderBits.clear();
        BitBuffer side(coded.data(), capacity, true);
        encoder.setSideStream(&side);
        codedLength = encoder.encodeBlock(block.data(), static_cast<uint32_t>(block.size()), coded.data(),
                                          fileEnds, capacity, ahead);
        encoder.setSideStream(nullptr);
        side.flush();
        sideBytes.assign(side.data(), side.data() + side.length());
        records = parseRecords(encoderBits, method, recordsSound);
        return codedLength;
    }

    // Decodes what encode produced, from (possibly altered) copies of the
    // coded bytes, header bits and side bytes. Returns the decoder's result.
    uint32_t decode(const std::vector<uint8_t>& bytes, const BitArray& bits, const std::vector<uint8_t>& side) {
        decoderBits.clear();
        std::memcpy(decoderBits.setBitCount(bits.bitCount()), bits.data(), (bits.bitCount() + 7) / 8);
        std::vector<uint8_t> sideCopy = side;
        BitBuffer sideStream(sideCopy.empty() ? nullptr : sideCopy.data(), sideCopy.size(), true);
        decoder.setSideStream(&sideStream);
        std::memcpy(coded.data(), bytes.data(), bytes.size());
        const uint32_t m = decoder.decodeBlock(coded.data(), static_cast<uint32_t>(bytes.size()), output.data());
        decoder.setSideStream(nullptr);
        return m;
    }

    std::vector<uint8_t> codedBytes() const { return {coded.begin(), coded.begin() + codedLength}; }

    // Encodes and decodes one block; returns the decoded bytes.
    std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& block, const std::vector<uint32_t>& fileEnds) {
        encode(block, fileEnds);
        const uint32_t m = decode(codedBytes(), encoderBits, sideBytes);
        return {output.begin(), output.begin() + m};
    }

    uint32_t method;
    uint32_t capacity;
    std::vector<uint8_t> encoderWork;
    std::vector<uint8_t> decoderWork;
    BitArray encoderBits;
    BitArray decoderBits;
    Segment::Encoder encoder;
    Segment::Decoder decoder;
    std::vector<uint8_t> coded;
    std::vector<uint8_t> output;
    uint32_t codedLength = 0;
    std::vector<uint8_t> sideBytes;
    std::vector<Record> records;
    bool recordsSound = false;
};

// A decoder of one method used in two halves, as the block compressor does
// with several workers: each segment's own filters on a decoder without the
// history window, then prefixes and window matches in block order.
class SplitDecoder {
public:
    SplitDecoder(uint32_t method, uint32_t capacity)
        : capacity(capacity),
          work(4 * (size_t{capacity} + 64)),
          filterWork(4 * (size_t{capacity} + 64)),
          decoder(method, capacity, bits, work.data()),
          filters(method, capacity, filterBits, filterWork.data(), false),
          coded(capacity + 4160),
          stage(capacity + 4160),
          output(capacity + 4160) {}

    // As Codec::decode.
    uint32_t decode(const std::vector<uint8_t>& bytes, const BitArray& header, const std::vector<uint8_t>& side) {
        filterBits.clear();
        std::memcpy(filterBits.setBitCount(header.bitCount()), header.data(), (header.bitCount() + 7) / 8);
        std::vector<uint8_t> sideCopy = side;
        BitBuffer sideStream(sideCopy.empty() ? nullptr : sideCopy.data(), sideCopy.size(), true);
        filters.setSideStream(&sideStream);
        std::memcpy(coded.data(), bytes.data(), bytes.size());
        const bool sound = filters.decodeFilters(coded.data(), static_cast<uint32_t>(bytes.size()), stage.data(), plans);
        filters.setSideStream(nullptr);
        return sound ? decoder.assembleBlock(stage.data(), plans, output.data()) : 0;
    }

    uint32_t capacity;
    std::vector<uint8_t> work;
    std::vector<uint8_t> filterWork;
    BitArray bits;
    BitArray filterBits;
    Segment::Decoder decoder;
    Segment::Decoder filters;
    std::vector<uint8_t> coded;
    std::vector<uint8_t> stage;
    std::vector<uint8_t> output;
    std::vector<Segment::SegmentPlan> plans;
};

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// x86-like code: instructions of random bytes with frequent E8/E9 calls to
// a small set of routines (so the converted targets repeat).
inline std::vector<uint8_t> syntheticCode(size_t n, uint32_t seed, bool withHeader) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    if (withHeader) {
        const uint8_t header[26] = {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xB8};
        v.assign(header, header + 26);
    }
    const uint32_t routines[8] = {0x1000, 0x1400, 0x2230, 0x3000, 0x5120, 0x8000, 0x9990, 0xC000};
    const uint8_t ops[6] = {0x8B, 0x89, 0x55, 0x5D, 0xC3, 0x83};
    while (v.size() < n) {
        const uint32_t kind = rng() % 8;
        if (kind < 3) {
            const uint32_t at = static_cast<uint32_t>(v.size());
            const uint32_t rel = routines[rng() % 8] - (at + 5);
            v.push_back(kind == 0 ? 0xE9 : 0xE8);
            for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(rel >> (8 * i)));
        } else {
            v.push_back(ops[rng() % 6]);
            v.push_back(static_cast<uint8_t>(0xC0 + rng() % 8));
            if (kind == 7) v.push_back(static_cast<uint8_t>(rng()));
        }
    }
    v.resize(n);
    return v;
}

// Fixed-width records: a counter, a slowly moving value and text fields.
inline std::vector<uint8_t> recordTable(size_t n, uint32_t width, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    uint32_t slow = 1000;
    for (size_t i = 0; i < n; ++i) {
        const size_t row = i / width;
        const uint32_t col = static_cast<uint32_t>(i % width);
        if (col == 0) slow += rng() % 5;
        if (col < 4)
            v[i] = static_cast<uint8_t>(row >> (8 * col));
        else if (col < 6)
            v[i] = static_cast<uint8_t>(slow >> (8 * (col - 4)));
        else
            v[i] = static_cast<uint8_t>('a' + (row * 7 + col) % 26);
    }
    return v;
}

}  // namespace segtest
