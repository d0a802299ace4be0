#pragma once
// Long-match filter run before the block sort: a hash of the four bytes in
// front of the current position predicts one earlier position, and a run of
// at least minWords equal 4-byte words there is replaced by a two-byte escape
// and a length. No offset is stored; the decoder rebuilds the same prediction
// table. The first pass uses a short insertion delay, up to 16 extra passes
// use delays of 1 to 16 MiB to reach repeats further apart.
#include <cstdint>
#include <memory>

class BlockLzp {
public:
    static constexpr uint16_t DefaultEscape = 0xC502;
    static constexpr uint16_t ExtraEscape = 0xA79B;  // + pass index
    static constexpr uint32_t DefaultLag = 66;
    static constexpr uint32_t ExtraLagUnit = 1u << 20;  // lag of pass i: (i + 1) units
    static constexpr uint32_t MaxExtraPasses = 16;
    static constexpr uint32_t DefaultMinWords = 15;
    static constexpr uint32_t MinFilteredBlock = 3072;

    // The table of 2^(bitLength(capacity + 1024) - 1) entries is lent by the
    // caller (the block compressor's ranks array); when tableEntries is too
    // small or table is null, the filter allocates its own table once.
    BlockLzp(uint32_t capacity, int32_t* table, uint64_t tableEntries);
    ~BlockLzp();
    BlockLzp(const BlockLzp&) = delete;
    BlockLzp& operator=(const BlockLzp&) = delete;

    // Default parameter set: escape 0xC502, lag 66, skip 66, minWords 15.
    void reset();
    // escape1 = low byte, escape2 = high byte.
    void setEscape(uint16_t word);
    // lag = max(lag, 4), skip = min(lag, 1024).
    void setLag(uint32_t lagBytes);

    // Filters n bytes from src into dst (room for n + 8 bytes). Returns the
    // output size, or 0 when the input is too short or the output would
    // reach limit.
    uint32_t encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit);
    // Restores n coded bytes from src into dst, which has room for
    // dstCapacity bytes. Returns the output size, or -1 when the input is
    // damaged (output would overflow, a match without a prediction, a cut
    // length code).
    int32_t decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity);

    // The block compressor's LZP stage. On entry data holds n bytes and
    // spare is the other buffer; on return data holds the (possibly
    // filtered) block, spare the other buffer, n its length, type the LZP
    // type (0 none, 1 first pass, 2 with extra passes) and extra the number
    // of extra passes minus one (0 unless type = 2).
    void filterBlock(uint8_t*& data, uint8_t*& spare, uint32_t& n, uint32_t& type, uint32_t& extra);
    // Inverse of filterBlock for a type and extra count read from a block
    // record; every pass's output must fit in maxOutput bytes. False when
    // the parameters or the data are damaged.
    bool unfilterBlock(uint8_t*& data, uint8_t*& spare, uint32_t& n, uint32_t type, uint32_t extra,
                       uint32_t maxOutput);

    uint32_t tableEntries() const { return tableSize; }
    // Memory the decoder adds to the table for short passes.
    static uint64_t decoderMarkBytes(uint32_t capacity);

private:
    uint32_t hashAt(const uint8_t* p) const;
    void clearTable();
    void clearTableFor(const uint8_t* src, uint32_t n);
    // The decoding loop after the first head bytes. Marked: the table is not
    // cleared; a slot counts as set only when its mark says it was written
    // in this pass.
    template <bool Marked>
    int32_t decodeAfter(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity, uint32_t head);
    // Positions whose table entries are written as one batch.
    static constexpr uint32_t InsertChunk = 16;
    using ChunkSlots = uint32_t[4][4];
    void slotsAt(const uint8_t* q, ChunkSlots& slots) const;
    template <bool Marked>
    void insertPositions(const uint8_t* dst, uint32_t from, uint32_t to);
    bool haveMarks();
    void mark(uint32_t slot);
    bool marked(uint32_t slot) const;
    void clearMarks();

    int32_t* table;
    uint32_t tableSize;
    uint32_t mask;
    uint32_t lag;
    uint32_t skip;
    uint32_t minWords;
    uint32_t maxWords;
    uint8_t escape1;
    uint8_t escape2;
    std::unique_ptr<int32_t[]> ownTable;
    // Decoder: one bit per table slot, set when the slot is written, and one
    // bit per word of those marks that may hold a set bit; all clear between
    // passes. Allocated with the first short pass.
    std::unique_ptr<uint64_t[]> marks;
    std::unique_ptr<uint64_t[]> markedWords;
};
