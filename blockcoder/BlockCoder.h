#pragma once
// The block compressor: one object per archive pass. Each block runs the
// segment coder, the long-match filter, the block sort transform and the
// distance coder, and is written as one block record on the archive stream;
// after the last block an end record carries a running check value over all
// block headers. The decoder mirrors every step.
//
// With more than one worker, blocks are in flight at the same time: each
// sits in a slot of its own. The segment coder, whose history crosses block
// boundaries, runs on the slots strictly in submission order on a thread of
// its own; the long-match filter, the transform and the distance coder of
// different blocks run in parallel, each worker with its own work arrays.
// Decoding, the workers also run each segment's own filters, leaving only
// the prefixes and the history window's matches to the segment thread. The
// stream is touched only by the calling thread (block records are read and
// written in order), so the bytes are the same for every worker count.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class DataPipe;
class Checksum;
class RangeCoder;
class AdaptiveModel;
class BitArray;
class WorkerPool;
class PageRange;
namespace Segment {
class Encoder;
class Decoder;
struct SegmentPlan;
}

class BlockCoder {
public:
    // Spare bytes behind each block buffer (4096 of them for the transform's
    // wrap copy) and extra entries behind the ranks array.
    static constexpr uint32_t BufferSlack = 4160;
    static constexpr uint32_t RanksSlack = 64;
    // Smallest capacity accepted: capacity + 64 must exceed 0xFFFFF.
    static constexpr uint32_t MinCapacity = 1048512;
    static constexpr uint32_t MaxWorkers = 64;
    // Most pairs of buffers a decoder takes, and the slots it has.
    static constexpr uint32_t MaxDecodePairs = 1024;
    static constexpr uint32_t DecodeSlots = 2048;

    // The side is chosen by the stream's mode: a writing stream (mode 1)
    // makes an encoder, a reading stream (mode 0) a decoder. workers (1 to
    // MaxWorkers) threads work on blocks; 1 runs everything on the calling
    // thread. Throws the integer -1 when capacity < MinCapacity or above the
    // largest block size, and when the buffers or threads cannot be had.
    // Neither the stream nor the checksum (may be null) is owned.
    // slots: blocks in flight (with more than one worker; 0 the default
    // slotsFor(workers)). A decoder with workers takes it as the pairs of
    // buffers it has, in one mapping: a block read takes a pair, and gives
    // it back when released, or, when its decoded bytes are few, as soon
    // as they are moved to an output ring. Pairs beyond the default cost
    // address space only: the bytes its blocks hold stay near the
    // default's (see roomToReadAhead). Its slots are many more
    // (DecodeSlots), and cheap.
    BlockCoder(uint32_t capacity, int method, DataPipe* stream, Checksum* checksum, uint32_t workers = 1,
               uint32_t slots = 0);
    ~BlockCoder();
    BlockCoder(const BlockCoder&) = delete;
    BlockCoder& operator=(const BlockCoder&) = delete;

    // Both sides. 0, or -1 when the length model cannot be sized.
    int32_t start();
    // Zeroes the buffers, ranks and the segment coder's history (after
    // encrypted work); blocks still in flight are cancelled first.
    void wipe();
    static uint32_t workingMemory(int method);
    // Bytes a pass with the given capacity, method, worker count and slot
    // count (0 the default) holds (a decoding pass holds the inverse
    // transform's room for its chains too, and what the default slots
    // hold whatever its slot count).
    static uint64_t passMemory(uint32_t capacity, int method, uint32_t workers, bool decoding = false,
                               uint32_t slots = 0);
    // Blocks in flight by default: four per worker, so that the workers go
    // on with later blocks while a large one holds up the writing (blocks
    // leave the slots in order), and two more for the block being filled
    // and the one at the segment thread; 1 with one worker.
    static uint32_t slotsFor(uint32_t workers);
    // Slots an encoder keeps busy past a slow block when the blocks are
    // small (many files, each group its own block): twice the default.
    static uint32_t encoderSlotsFor(uint32_t workers);
    bool isEncoder() const { return segmentEncoder != nullptr; }
    uint32_t blockCapacity() const { return capacity; }
    uint32_t workerCount() const { return workers; }
    // Blocks that can be in flight at once (1 with one worker).
    uint32_t slotCount() const { return static_cast<uint32_t>(slots.size()); }

    // Encoder side, one block at a time.
    uint8_t* blockBuffer() { return slotBuffer(0); }
    int32_t* ranksArray();
    // Codes the n bytes at blockBuffer(). fileEnds: ascending end offsets of
    // the files with data in this block; the first entry >= n ends the list
    // (a missing one is taken as n). 0 written; 1 header bits could not be
    // stored; 2 n > capacity or too many header bits. n = 0 writes nothing.
    int32_t encodeBlock(uint32_t n, std::span<const uint32_t> fileEnds);
    // After a result of 2: true when the block's segment headers would not
    // fit a block record. Nothing was written and the coder is as it was
    // before the block, so a shorter block can be coded instead; the first
    // piecesWithinLimit() entries of fileEnds stayed within the limit.
    bool headerOverflow() const { return headerOverflow(0); }
    uint32_t piecesWithinLimit() const { return piecesWithinLimit(0); }
    // End record: byte 0, then checkValue big-endian.
    void finish();
    void disableMediaDetection();

    // Encoder side, blocks in flight. The caller fills a free slot's buffer
    // (capacity bytes), submits it, and later writes the slots in the order
    // they were submitted; writeBlock waits for the slot's coding and
    // returns what encodeBlock would have. A slot is free again once
    // written (or after cancel).
    uint8_t* slotBuffer(uint32_t slot);
    void submitBlock(uint32_t slot, uint32_t n, std::span<const uint32_t> fileEnds);
    int32_t writeBlock(uint32_t slot);
    // A slot whose writeBlock gave 2 with headerOverflow(slot) was refused
    // as encodeBlock describes. The blocks submitted after it are dropped
    // (writeBlock gives Dropped; their buffers keep the submitted bytes)
    // until resumeAfterRefusal is called with nothing in flight.
    static constexpr int32_t Dropped = 3;
    bool headerOverflow(uint32_t slot) const;
    uint32_t piecesWithinLimit(uint32_t slot) const;
    void resumeAfterRefusal();

    // Decoder side. > 0: bytes now at output(); 0: end record; -1 out of
    // memory; -2 damaged stream; -3 digest mismatch; -4 primary index out of
    // range; -5 segment decoder failed. With skipOnly a sound block returns
    // n + payload size + side size without decoding.
    int32_t decodeBlock(bool skipOnly);
    uint8_t* output() { return outputBlock; }
    // 0 when the stored check value equals the running one, else -1.
    int32_t verifyEnd();

    // Decoder side, blocks in flight: readBlock reads the next record into
    // a free slot and checks its digest (> 0: a block to decode, to be
    // submitted; otherwise what decodeBlock returns). With workers it reads
    // only when roomToReadAhead, or with nothing else in flight and every
    // slot released (-1 otherwise). decodedBlock waits for a submitted slot
    // and returns what decodeBlock would have; its bytes are at slotOutput
    // until the slot is released or read again. Slots are read, submitted,
    // waited for and released in reading order.
    int32_t readBlock(uint32_t slot);
    // With workers: once the end record is read, each worker's work arrays
    // are freed as soon as it has no block left, instead of when the coder
    // ends (not for data that is to be wiped: the arrays are not zeroed).
    void giveBackWorkAreasAtEnd() { givingBack = true; }
    void submitDecode(uint32_t slot);
    int32_t decodedBlock(uint32_t slot);
    const uint8_t* slotOutput(uint32_t slot) const;
    // The slot's bytes are no longer needed: its buffers go back for later
    // blocks (reading the slot again does the same).
    void releaseBlock(uint32_t slot);
    // Whether reading another block keeps the bytes held by the blocks in
    // flight within what the default slots would hold, and a pair of
    // buffers is free: small blocks are read far ahead of a large one that
    // holds up the order, large ones no further than the default depth.
    // Always true without workers.
    bool roomToReadAhead() const;
    // Waits until the slot is decoded (true), or, with orRoom, until there
    // is room to read ahead (false).
    bool waitDecoded(uint32_t slot, bool orRoom);

    // Drops the blocks in flight: work not started is skipped, running work
    // finishes. Their results are not to be used.
    void cancel();

private:
    struct Slot;
    struct Workspace;

    // Decoder with workers: the slots' buffers.
    void makeBufferPool(uint32_t slotTotal);
    bool takeBuffers(Slot& slot, uint32_t n, uint32_t s);
    void returnBuffers(Slot& slot);
    // returnBuffers, then the slot's share of the output ring (orderLock held).
    void releaseLocked(Slot& slot);
    uint64_t usedBy(const Slot& slot) const;
    uint64_t heldBy(const Slot& slot) const;
    void updateHolding(Slot& slot);
    static void noteReach(Slot& slot, uint32_t bytes);
    void settleOutput(Slot& slot);
    uint8_t* ringTake(uint32_t m);
    void ringGive(Slot& slot);
    bool roomLocked() const;
    static uint32_t stagedBytes(const std::vector<Segment::SegmentPlan>& plans);

    // Encoder stages: segment coding (in order), transform (any worker),
    // record writing (in order, calling thread).
    int32_t encodeSegments(Slot& slot);
    static void transformBlock(Slot& slot, Workspace& work);
    void writeRecord(const Slot& slot);
    // Decoder stages: record reading (in order, calling thread), inverse
    // transform (any worker), segment decoding (in order).
    int32_t readRecord(Slot& slot, bool skipOnly);
    int32_t untransformBlock(Slot& slot, Workspace& work, WorkerPool* sharing = nullptr) const;
    int32_t decodeSegments(Slot& slot);
    // decodeSegments in two halves when there are workers.
    int32_t filterSegments(Slot& slot, Workspace& work) const;
    int32_t assembleSegments(Slot& slot);
    static bool loadHeaderBits(const Slot& slot, BitArray& bits);

    void runTransform(uint32_t worker, uint32_t slot);
    void runSegments(uint32_t slot);
    // The segment thread's first item on the decoder side.
    static constexpr uint32_t SetUpSegmentDecoder = UINT32_MAX;
    // A decoder's worker item: the next waiting block, large ones first.
    static constexpr uint32_t NextWaitingBlock = UINT32_MAX - 1;
    // A worker's item once the end record is read.
    static constexpr uint32_t GiveBackWorkAreas = UINT32_MAX - 2;
    uint32_t takeWaitingBlock(uint32_t worker);
    void giveBackIdleWorkAreas();
    void setUpSegmentDecoder();
    void prepareSegments(Slot& slot, Workspace& work);
    void markDone(Slot& slot);
    void waitUntilDone(const Slot& slot);

    void updateCheckValue(uint32_t n, uint32_t side, uint32_t primary);
    void digestHeader(const Slot& slot);
    void writeLength(uint32_t v);
    bool readLength(uint32_t& v);
    bool streamDamaged();

    uint32_t capacity;
    int method;
    uint32_t workers;
    DataPipe* stream;
    Checksum* checksum;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::unique_ptr<Workspace>> workspaces;
    // Decoder with workers: every slot buffer in one mapping, each buffer
    // stride bytes; the free ones by what they have touched (lean: little,
    // roomy: more), each taken last freed first so that pages once touched
    // serve again. The output ring holds small decoded blocks until used.
    // All guarded by orderLock.
    std::unique_ptr<PageRange> bufferPages;
    size_t bufferStride = 0;
    std::vector<uint64_t> bufferTouched;  // bytes each buffer may have in memory
    std::vector<uint32_t> leanBuffers;
    std::vector<uint32_t> roomyBuffers;
    uint64_t bytesInFlight = 0;
    uint64_t flightBudget = 0;
    std::unique_ptr<PageRange> outputRing;
    size_t ringHead = 0;      // where the next block goes
    size_t ringTail = 0;      // where the oldest block starts
    bool ringWrapped = false;  // blocks at the start, before ringTail
    uint32_t ringBlocks = 0;
    // Decoder with workers: the blocks submitted and not yet taken by a
    // worker, in reading order, large and small apart (rings of slot
    // numbers, guarded by orderLock). A large block is started as soon as
    // a worker is free, so that the few that take longest do not start
    // late behind many small ones.
    struct WaitingBlocks {
        std::vector<uint32_t> ring;
        uint32_t head = 0;
        uint32_t count = 0;
        void push(uint32_t slot);
        uint32_t pop();
    };
    WaitingBlocks largeWaiting;
    WaitingBlocks smallWaiting;
    bool givingBack = false;    // set before the first block is read
    bool streamEnded = false;   // the end record is read (orderLock)
    bool buffersGivenBack = false;
    // The segment coder's work area: the first workspace's ranks with one
    // worker, an array of its own with more.
    std::unique_ptr<int32_t[]> segmentScratch;
    // Encoder with workers: the segment thread's output buffer, exchanged
    // with a slot's after each block.
    std::unique_ptr<uint8_t[]> segmentOutput;
    std::unique_ptr<BitArray> headerBits;
    std::unique_ptr<RangeCoder> coder;
    std::unique_ptr<AdaptiveModel> lengthModel;
    uint32_t checkValue = 0;
    std::unique_ptr<Segment::Encoder> segmentEncoder;
    // With workers made on the segment thread, and used there only.
    std::unique_ptr<Segment::Decoder> segmentDecoder;
    uint8_t* outputBlock = nullptr;

    // Order of the blocks in flight.
    mutable std::mutex orderLock;
    std::condition_variable orderChanged;
    std::atomic<bool> cancelled = false;
    std::atomic<bool> refusing = false;         // a block was refused: later ones are dropped
    std::unique_ptr<WorkerPool> pool;           // the transform workers
    // The same pool for the workers' own use: set before the first item and
    // never changed, while pool itself is reset as the workers stop.
    WorkerPool* helpers = nullptr;
    std::unique_ptr<WorkerPool> segmentThread;  // one thread, in order
};

// Bit reversal of a 32-bit value through a 4-bit table whose entry 13 holds
// 13; this is the archive's check-value formula, not a true reversal.
uint32_t reverseBits32(uint32_t v);
