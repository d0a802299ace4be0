#pragma once
// The segment coder: the first stage of a block. It cuts the block at the
// file ends into segments, chooses a reversible filter for each and writes a
// record per segment into the block's header bits:
//   length (25 bits), transformed flag (1 bit), then, when transformed, the
//   type record; the block ends with the 25-bit marker 0x1FFFFFF.
// A segment that no filter takes is stored raw (flag 0, bytes copied).
#include <cstdint>
#include <span>

class BitArray;
class BitBuffer;
class HistoryLzp;

namespace Segment {

// 25-bit segment length field and the end marker that closes a block.
constexpr uint32_t LengthBits = 25;
constexpr uint32_t EndMarker = 0x1FFFFFF;
// Ring of earlier segments of the current block, for prefix references.
constexpr uint32_t HistorySize = 2048;
constexpr uint32_t MinPrefixMatch = 1024;

enum Type : uint32_t {
    Generic = 0,
    Audio = 1,
    Executable = 2,
    Table = 3,
    Text = 4,
    Stored = 5,
    RepeatOnly = 6,
    Image = 7,
};

struct HistoryEntry {
    const uint8_t* start = nullptr;
    uint32_t length = 0;
};

class CoderBase {
public:
    // scratch: the block compressor's work area of 4 * (capacity + 64) bytes.
    CoderBase(uint32_t method, uint32_t capacity, BitArray& headerBits, uint8_t* scratch);
    CoderBase(const CoderBase&) = delete;
    CoderBase& operator=(const CoderBase&) = delete;

    // Virtual operations, in slot order.
    virtual HistoryLzp* historyMatcher() = 0;
    virtual ~CoderBase();

    // The side-byte stream of the current block, set before each block.
    void setSideStream(BitBuffer* side) { sideStream = side; }

protected:
    void storeHistory(const uint8_t* start, uint32_t length);

    uint32_t method;
    uint32_t capacity;
    uint32_t lzpApplied = 0;
    uint32_t deltaApplied = 0;
    BitArray& headerBits;
    uint8_t* scratch;
    uint32_t* imageCounters[3] = {nullptr, nullptr, nullptr};
    BitBuffer* sideStream = nullptr;
    HistoryEntry history[HistorySize];
    uint32_t historyIndex = 0;
};

class Encoder : public CoderBase {
public:
    Encoder(uint32_t method, uint32_t capacity, BitArray& headerBits, uint8_t* scratch);

    HistoryLzp* historyMatcher() override;
    ~Encoder() override;

    void disableMediaDetection() { mediaDetectionOff = true; }
    // Codes srcLen bytes from src into dst (room: max(capacity, srcLen)
    // bytes); returns the bytes written. fileEnds: ascending end offsets of
    // the files in the block; the first entry >= srcLen is the last one used
    // (missing: srcLen is taken).
    uint32_t encodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst,
                         std::span<const uint32_t> fileEnds, uint32_t outCapacity);
    // Zeroes what the coder keeps of earlier data (after encrypted work).
    void wipe();
    // Extra memory the method's filters need beyond the block buffers.
    static uint32_t workingMemory(int method);

private:
    uint32_t encodePiece(const uint8_t* src, uint32_t length, uint8_t* dst);
    void writeRawRecord(const uint8_t* src, uint32_t length, uint8_t* dst);

    bool carryOver = false;
    uint32_t carriedType = Generic;
    uint32_t carriedParameter = 0;
    bool mediaDetectionOff = false;
    uint32_t audioHeaderLength = 0;
    uint32_t audioBytes = 0;
    uint32_t prefixMatch = 0;
    uint32_t prefixIndex = 0;
    uint32_t prefixLength = 0;
    uint32_t historyLzpApplied = 0;
    uint32_t historyLzpAligned = 0;
    uint32_t historyLzpMinWords = 0;
    uint32_t finalType = Generic;
};

class Decoder : public CoderBase {
public:
    Decoder(uint32_t method, uint32_t capacity, BitArray& headerBits, uint8_t* scratch);

    HistoryLzp* historyMatcher() override;
    ~Decoder() override;

    // Rebuilds the block from srcLen coded bytes at src into dst (room:
    // capacity bytes); returns the bytes produced, 0 on any damage.
    uint32_t decodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst);
    void wipe();

private:
    uint32_t prefixLength = 0;
    uint32_t consumed = 0;
};

}  // namespace Segment
