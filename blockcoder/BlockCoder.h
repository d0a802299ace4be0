#pragma once
// The block compressor: one object per archive pass. Each block runs the
// segment coder, the long-match filter, the block sort transform and the
// distance coder, and is written as one block record on the archive stream;
// after the last block an end record carries a running check value over all
// block headers. The decoder mirrors every step.
#include <cstdint>
#include <memory>
#include <span>

class DataPipe;
class Checksum;
class RangeCoder;
class AdaptiveModel;
class BitArray;
class DistanceCoder;
class BlockLzp;
namespace Segment {
class Encoder;
class Decoder;
}

class BlockCoder {
public:
    // Spare bytes behind each block buffer (4096 of them for the transform's
    // wrap copy) and extra entries behind the ranks array.
    static constexpr uint32_t BufferSlack = 4160;
    static constexpr uint32_t RanksSlack = 64;
    // Smallest capacity accepted: capacity + 64 must exceed 0xFFFFF.
    static constexpr uint32_t MinCapacity = 1048512;

    // The side is chosen by the stream's mode: a writing stream (mode 1)
    // makes an encoder, a reading stream (mode 0) a decoder. Throws the
    // integer -1 when capacity < MinCapacity or above the largest block
    // size, and when the buffers cannot be allocated. Neither the stream
    // nor the checksum (may be null) is owned.
    BlockCoder(uint32_t capacity, int method, DataPipe* stream, Checksum* checksum);
    ~BlockCoder();
    BlockCoder(const BlockCoder&) = delete;
    BlockCoder& operator=(const BlockCoder&) = delete;

    // Both sides. 0, or -1 when the length model cannot be sized.
    int32_t start();
    // Zeroes the buffers, ranks and the segment coder's history (after
    // encrypted work).
    void wipe();
    static uint32_t workingMemory(int method);
    bool isEncoder() const { return segmentEncoder != nullptr; }
    uint32_t blockCapacity() const { return capacity; }

    // Encoder side.
    uint8_t* blockBuffer() { return buffer1; }
    int32_t* ranksArray() { return ranks.get(); }
    // Codes the n bytes at blockBuffer(). fileEnds: ascending end offsets of
    // the files with data in this block; the first entry >= n ends the list
    // (a missing one is taken as n). 0 written; 1 header bits could not be
    // stored; 2 n > capacity or too many header bits. n = 0 writes nothing.
    int32_t encodeBlock(uint32_t n, std::span<const uint32_t> fileEnds);
    // After a result of 2: true when the block's segment headers would not
    // fit a block record. Nothing was written and the coder is as it was
    // before the call, so a shorter block can be coded instead; the first
    // piecesWithinLimit() entries of fileEnds stayed within the limit.
    bool headerOverflow() const;
    uint32_t piecesWithinLimit() const;
    // End record: byte 0, then checkValue big-endian.
    void finish();
    void disableMediaDetection();

    // Decoder side. > 0: bytes now at output(); 0: end record; -1 out of
    // memory; -2 damaged stream; -3 digest mismatch; -4 primary index out of
    // range; -5 segment decoder failed. With skipOnly a sound block returns
    // n + payload size + side size without decoding.
    int32_t decodeBlock(bool skipOnly);
    uint8_t* output() { return outputBlock; }
    // 0 when the stored check value equals the running one, else -1.
    int32_t verifyEnd();

private:
    void swapBuffers();
    void updateCheckValue(uint32_t n, uint32_t side, uint32_t primary);
    void digestHeader(uint32_t primary, uint32_t lzpType, uint32_t extra, uint32_t headerBitCount);
    void writeLength(uint32_t v);
    bool readLength(uint32_t& v);
    bool streamDamaged();

    uint32_t capacity;
    int method;
    DataPipe* stream;
    std::unique_ptr<int32_t[]> ranks;
    std::unique_ptr<uint8_t[]> storage1;
    std::unique_ptr<uint8_t[]> storage2;
    uint8_t* buffer1;
    uint8_t* buffer2;
    std::unique_ptr<BitArray> headerBits;
    Checksum* checksum;
    std::unique_ptr<RangeCoder> coder;
    std::unique_ptr<AdaptiveModel> lengthModel;
    uint32_t checkValue = 0;
    std::unique_ptr<DistanceCoder> distanceCoder;
    std::unique_ptr<BlockLzp> lzp;
    std::unique_ptr<Segment::Encoder> segmentEncoder;
    std::unique_ptr<Segment::Decoder> segmentDecoder;
    uint8_t* outputBlock = nullptr;
    // Bucket counters of the block sort, held apart from the buffers.
    std::unique_ptr<uint32_t[]> sortScratch;
};

// Bit reversal of a 32-bit value through a 4-bit table whose entry 13 holds
// 13; this is the archive's check-value formula, not a true reversal.
uint32_t reverseBits32(uint32_t v);
