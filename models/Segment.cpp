#include "models/Segment.h"

#include <algorithm>
#include <cstring>

#include "coding/BitBuffer.h"

namespace Segment {

CoderBase::CoderBase(uint32_t codingMethod, uint32_t blockCapacity, BitArray& bits, uint8_t* work)
    : method(codingMethod), capacity(blockCapacity), headerBits(bits), scratch(work) {}

CoderBase::~CoderBase() = default;

void CoderBase::storeHistory(const uint8_t* start, uint32_t length) {
    history[historyIndex] = HistoryEntry{start, length};
    historyIndex = historyIndex + 1 == HistorySize ? 0 : historyIndex + 1;
}

// ---------------------------------------------------------------- encoder

Encoder::Encoder(uint32_t codingMethod, uint32_t blockCapacity, BitArray& bits, uint8_t* work)
    : CoderBase(codingMethod, blockCapacity, bits, work) {}

Encoder::~Encoder() = default;

HistoryLzp* Encoder::historyMatcher() { return nullptr; }

void Encoder::wipe() {
    std::fill(std::begin(history), std::end(history), HistoryEntry{});
}

uint32_t Encoder::workingMemory(int codingMethod) {
    switch (codingMethod) {
    case 1: return 0x180000 + 0x80000;
    case 2: return 0x1800000 + 0x800000;
    default: return 0;
    }
}

void Encoder::writeRawRecord(const uint8_t* src, uint32_t length, uint8_t* dst) {
    headerBits.putBits(length, LengthBits);
    headerBits.putBits(0, 1);
    if (length != 0) std::memcpy(dst, src, length);
    finalType = Generic;
}

// Codes one piece of a file as one segment. Until the content filters are
// in place every piece is written raw; returns the bytes written to dst.
uint32_t Encoder::encodePiece(const uint8_t* src, uint32_t length, uint8_t* dst) {
    prefixMatch = 0;
    prefixLength = 0;
    historyLzpApplied = 0;
    lzpApplied = 0;
    deltaApplied = 0;
    writeRawRecord(src, length, dst);
    storeHistory(src, length);
    return length;
}

uint32_t Encoder::encodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst,
                              std::span<const uint32_t> fileEnds, uint32_t outCapacity) {
    (void)outCapacity;
    std::fill(std::begin(history), std::end(history), HistoryEntry{});
    historyIndex = 0;

    uint32_t total = 0;
    uint32_t prevEnd = 0;
    size_t next = 0;
    for (;;) {
        // A list that stops short of the block end is completed with it.
        uint32_t fileEnd = next < fileEnds.size() ? fileEnds[next] : srcLen;
        ++next;
        uint32_t pieceEnd = std::min(fileEnd, srcLen);
        uint32_t piece = pieceEnd > prevEnd ? pieceEnd - prevEnd : 0;
        prevEnd = std::max(prevEnd, pieceEnd);
        uint32_t outLen = encodePiece(src, piece, dst);
        src += piece;
        dst += outLen;
        total += outLen;
        if (fileEnd >= srcLen) break;
    }
    headerBits.putBits(EndMarker, LengthBits);
    return total;
}

// ---------------------------------------------------------------- decoder

Decoder::Decoder(uint32_t codingMethod, uint32_t blockCapacity, BitArray& bits, uint8_t* work)
    : CoderBase(codingMethod, blockCapacity, bits, work) {}

Decoder::~Decoder() = default;

HistoryLzp* Decoder::historyMatcher() { return nullptr; }

void Decoder::wipe() {
    std::fill(std::begin(history), std::end(history), HistoryEntry{});
}

uint32_t Decoder::decodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst) {
    historyIndex = 0;
    consumed = 0;
    uint32_t produced = 0;
    uint32_t lastConsumed = 0;
    for (;;) {
        uint32_t length = headerBits.getBits(LengthBits);
        consumed += lastConsumed;
        if (consumed > 0 && length == EndMarker) break;
        if (headerBits.failed() || length > srcLen - consumed) return 0;
        if (headerBits.getBits(1) != 0) {
            // Filtered segments are not produced by this coder yet.
            return 0;
        }
        if (headerBits.failed() || length > capacity - produced) return 0;
        if (length != 0) std::memcpy(dst + produced, src + consumed, length);
        storeHistory(dst + produced, length);
        prefixLength = 0;
        produced += length;
        lastConsumed = length;
    }
    // Every coded byte belongs to exactly one segment.
    if (consumed != srcLen) return 0;
    return produced;
}

}  // namespace Segment
