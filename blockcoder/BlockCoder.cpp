#include "blockcoder/BlockCoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "blockcoder/BlockLzp.h"
#include "blockcoder/BlockSort.h"
#include "blockcoder/DistanceCoder.h"
#include "coding/BitBuffer.h"
#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "crypto/Wipe.h"
#include "models/Segment.h"
#include "platform/Pages.h"
#include "platform/WorkerPool.h"
#include "stream/DataPipe.h"
#include "stream/MemIO.h"

namespace {

constexpr uint32_t MaxHeaderBits = 0xFFFFF;
constexpr uint32_t HeaderBitClasses = 20;
constexpr uint32_t LzpTypes = 3;
constexpr uint32_t MaxDigestBytes = 64;

// Reversed 4-bit values; entry 13 holds 13 (not 11) in the archive format.
constexpr uint8_t ReversedNibble[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 13, 7, 15};

// One scratch serves the forward sort and the inverse transform's tables.
constexpr uint32_t SortScratchWords =
    BlockSortScratchWords > InverseScratchWords ? BlockSortScratchWords : InverseScratchWords;

// Reads exactly n bytes; false on a stream error or when no more arrive.
bool readExact(DataPipe& stream, uint8_t* dst, uint32_t n) {
    while (n != 0) {
        uint32_t got = stream.read(dst, n);
        if (got == 0 || got > n || stream.status() != 0) return false;
        dst += got;
        n -= got;
    }
    return stream.status() == 0;
}

void putLittleEndian32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The last header byte's bits beyond the count may hold bits of an earlier
// block; the digest must see them as zero, as the decoder does.
void clearUnusedHeaderBits(BitArray& bits) {
    uint32_t h = bits.bitCount();
    if (h % 8 != 0) bits.data()[h / 8] &= static_cast<uint8_t>(0xFF00u >> (h % 8));
}

template <typename T>
std::unique_ptr<T[]> allocateArray(size_t count) {
    return std::make_unique_for_overwrite<T[]>(count);
}

}  // namespace

uint32_t reverseBits32(uint32_t v) {
    uint32_t r = 0;
    int shift = 28;
    do {
        r |= static_cast<uint32_t>(ReversedNibble[v & 15]) << shift;
        v >>= 4;
        shift -= 4;
    } while (v != 0);
    return r;
}

// One block in flight: its two buffers, its header bits and what the
// stages found.
struct BlockCoder::Slot {
    // pooled: the buffers come from the decoder's pool as blocks are read,
    // and the header array grows to what the blocks need.
    Slot(uint32_t capacity, bool pooled) {
        if (pooled) return;
        storage1 = allocateArray<uint8_t>(size_t{capacity} + BufferSlack);
        storage2 = allocateArray<uint8_t>(size_t{capacity} + BufferSlack);
        header.resize(MaxHeaderBits / 8 + 1);
        buffer1 = storage1.get();
        buffer2 = storage2.get();
    }
    void swapBuffers() { std::swap(buffer1, buffer2); }

    std::unique_ptr<uint8_t[]> storage1;
    std::unique_ptr<uint8_t[]> storage2;
    uint8_t* buffer1 = nullptr;
    uint8_t* buffer2 = nullptr;
    // Pooled: the two buffers taken (NoBuffer: none), the bytes from the
    // start of each that the stages may have written (the side bytes aside)
    // and what the slot was counted as holding.
    static constexpr uint32_t NoBuffer = UINT32_MAX;
    uint32_t buffers[2] = {NoBuffer, NoBuffer};
    uint32_t reach = 0;
    uint64_t holding = 0;
    // Where its decoded bytes are: buffer1, or the output ring (ringBytes
    // there, ending at offset ringEnd).
    const uint8_t* output = nullptr;
    uint32_t ringBytes = 0;
    size_t ringEnd = 0;
    std::vector<uint8_t> header;     // the header bits, unused bits zero
    std::vector<uint32_t> fileEnds;
    uint32_t input = 0;              // bytes submitted
    uint32_t n = 0;                  // coded block length
    uint32_t h = 0;                  // header bit count
    uint32_t s = 0;                  // side bytes
    uint32_t p = 0;                  // primary index
    uint32_t lzpType = 0;
    uint32_t extra = 0;
    uint32_t c = 0;                  // payload bytes, 0 when stored raw
    uint32_t rangeBytes = 0;
    uint32_t bitBytes = 0;
    const uint8_t* sideData = nullptr;
    const uint8_t* sideHost = nullptr;  // the buffer holding the side bytes
    const uint8_t* bitData = nullptr;
    std::vector<Segment::SegmentPlan> plans;  // decoder with workers: the segments' own filters done
    // Encoder with workers: the segments' coding worked out ahead, its bytes
    // in buffer2.
    std::vector<Segment::Speculation> ahead;
    bool aheadSound = false;
    bool prepared = true;            // encoder: the work ahead is done
    int32_t result = 0;
    bool refused = false;            // encoder: too many header bits, nothing changed
    uint32_t fittingPieces = 0;      // then: leading file end entries within the limit
    bool transformed = true;         // decoder: the inverse stages are done
    bool done = true;
};

// What one worker needs for the transform stages, allocated once.
struct BlockCoder::Workspace {
    Workspace(uint32_t capacity, bool decoding)
        : ranks(allocateArray<int32_t>(size_t{capacity} + RanksSlack)),
          sortScratch(allocateArray<uint32_t>(SortScratchWords)),
          inverseSpare(decoding && inverseSpareBytes(capacity) != 0 ? allocateArray<uint8_t>(inverseSpareBytes(capacity))
                                                                     : nullptr),
          distanceCoder(std::make_unique<DistanceCoder>()),
          lzp(std::make_unique<BlockLzp>(capacity, ranks.get(), uint64_t{capacity} + RanksSlack)) {}

    std::unique_ptr<int32_t[]> ranks;
    std::unique_ptr<uint32_t[]> sortScratch;
    std::unique_ptr<uint8_t[]> inverseSpare;  // decoder: the inverse's room for its chains
    std::unique_ptr<DistanceCoder> distanceCoder;
    std::unique_ptr<BlockLzp> lzp;
    // Decoder with more than one worker: the segments' own filters, with the
    // ranks as their work area once the inverse transform is done.
    std::unique_ptr<BitArray> headerBits;
    std::unique_ptr<Segment::Decoder> segmentFilters;
    // Encoder with more than one worker: the segments' coding ahead of
    // block order, with the ranks as its work area.
    std::unique_ptr<Segment::Encoder> segmentAhead;
    bool busy = false;  // decoder with workers: its worker has a block (orderLock)
};

uint32_t BlockCoder::slotsFor(uint32_t workers) { return workers <= 1 ? 1 : 4 * workers + 2; }

uint32_t BlockCoder::encoderSlotsFor(uint32_t workers) { return workers <= 1 ? 1 : 8 * workers + 2; }

namespace {

// Threads that help the segment thread with the history window's matches.
uint32_t historyHelpersFor(uint32_t workers) { return std::min(workers - 1, 3u); }

uint32_t slotsOf(uint32_t workers, uint32_t slots) {
    return workers <= 1 ? 1 : slots != 0 ? std::max(slots, 3u) : BlockCoder::slotsFor(workers);
}

}  // namespace

BlockCoder::BlockCoder(uint32_t blockCapacity, int codingMethod, DataPipe* archiveStream,
                       Checksum* blockChecksum, uint32_t workerCount, uint32_t slotsWanted)
    : capacity(blockCapacity),
      method(codingMethod),
      workers(std::clamp(workerCount, 1u, MaxWorkers)),
      stream(archiveStream),
      checksum(blockChecksum) {
    if (capacity < MinCapacity || capacity > BlockSortMaxLength || stream == nullptr) throw -1;
    try {
        uint32_t slotTotal = slotsOf(workers, slotsWanted);
        const bool pooled = stream->mode == 0 && workers > 1;
        if (pooled) {
            makeBufferPool(std::min(slotTotal, MaxDecodePairs));
            slotTotal = DecodeSlots;
            largeWaiting.ring.assign(slotTotal, 0);
            smallWaiting.ring.assign(slotTotal, 0);
        }
        for (uint32_t i = 0; i < slotTotal; ++i) slots.push_back(std::make_unique<Slot>(capacity, pooled));
        for (uint32_t i = 0; i < workers; ++i)
            workspaces.push_back(std::make_unique<Workspace>(capacity, stream->mode == 0));
        int32_t* work = workspaces[0]->ranks.get();
        if (workers > 1) {
            segmentScratch = allocateArray<int32_t>(size_t{capacity} + RanksSlack);
            work = segmentScratch.get();
            if (stream->mode != 0) segmentOutput = allocateArray<uint8_t>(size_t{capacity} + BufferSlack);
        }
        headerBits = std::make_unique<BitArray>();
        coder = std::make_unique<RangeCoder>();
        lengthModel = std::make_unique<AdaptiveModel>(coder.get(), 0);
        uint8_t* scratch = reinterpret_cast<uint8_t*>(work);
        if (stream->mode != 0) {
            segmentEncoder = std::make_unique<Segment::Encoder>(method, capacity, *headerBits, scratch);
            segmentEncoder->limitHeaderBits(MaxHeaderBits);
            if (workers > 1) segmentEncoder->useHistoryHelpers(historyHelpersFor(workers));
        } else if (workers == 1) {
            segmentDecoder = std::make_unique<Segment::Decoder>(method, capacity, *headerBits, scratch);
        }
        if (stream->mode != 0 && workers > 1) {
            for (auto& space : workspaces) {
                space->headerBits = std::make_unique<BitArray>();
                space->segmentAhead = std::make_unique<Segment::Encoder>(
                    method, capacity, *space->headerBits, reinterpret_cast<uint8_t*>(space->ranks.get()), false);
            }
        }
        if (stream->mode == 0 && workers > 1) {
            for (auto& space : workspaces) {
                space->headerBits = std::make_unique<BitArray>();
                space->segmentFilters = std::make_unique<Segment::Decoder>(
                    method, capacity, *space->headerBits, reinterpret_cast<uint8_t*>(space->ranks.get()), false);
            }
        }
        if (workers > 1) {
            pool = std::make_unique<WorkerPool>(workers, slotCount(),
                                                [this](uint32_t worker, uint32_t slot) { runTransform(worker, slot); });
            helpers = pool.get();
            segmentThread = std::make_unique<WorkerPool>(1, slotCount() + 1,
                                                         [this](uint32_t, uint32_t slot) { runSegments(slot); });
            // The history window is cleared on the segment thread, while the
            // workers decode the first blocks: first touching tens of MiB
            // (on large pages, which may first have to be gathered) would
            // otherwise hold up the start.
            if (stream->mode == 0) segmentThread->submit(SetUpSegmentDecoder);
        }
    } catch (const std::bad_alloc&) {
        throw -1;
    } catch (const std::system_error&) {
        throw -1;
    }
}

BlockCoder::~BlockCoder() { cancel(); }

// ------------------------------------------------------- decoder buffers

namespace {

constexpr size_t PageBytes = 4096;
// A buffer that has touched at most this much is lean: small blocks take
// those first, large ones the roomy ones, so that few buffers end up with
// many pages in memory. Decoded blocks up to this size leave their buffers
// for the output ring.
constexpr uint64_t LeanBytes = 256 * 1024;
// The output ring holds this many block capacities, and no more than the
// bytes after: it holds small blocks only, so large capacities need no more.
constexpr uint64_t OutputRingBlocks = 16;
constexpr uint64_t OutputRingMost = uint64_t{48} << 20;

uint64_t outputRingBytes(uint64_t capacity) { return std::min(OutputRingBlocks * capacity, OutputRingMost); }

uint64_t wholePages(uint64_t bytes) { return (bytes + PageBytes - 1) / PageBytes * PageBytes; }

}  // namespace

// One mapping for every pair of buffers: pages are backed only as blocks
// write them. When it cannot be had, fewer pairs, down to the default.
void BlockCoder::makeBufferPool(uint32_t pairs) {
    bufferStride = wholePages(uint64_t{capacity} + BufferSlack);
    const uint32_t fewest = std::min(pairs, slotsFor(workers));
    for (uint32_t total = pairs;; total = std::max(total / 2, fewest)) {
        bufferPages = std::make_unique<PageRange>(size_t{2} * total * bufferStride);
        if (bufferPages->data() != nullptr) {
            bufferTouched.assign(size_t{2} * total, 0);
            break;
        }
        if (total == fewest) throw std::bad_alloc();
    }
    const uint32_t count = static_cast<uint32_t>(bufferTouched.size());
    leanBuffers.reserve(count);
    roomyBuffers.reserve(count);
    for (uint32_t i = count; i-- > 0;) leanBuffers.push_back(i);
    flightBudget = uint64_t{2} * slotsFor(workers) * bufferStride;
    // Without the ring every block keeps its buffers until released.
    outputRing = std::make_unique<PageRange>(outputRingBytes(capacity));
}

// The bytes a slot's block may have in memory in each of its buffers: from
// the start up to its reach (with the slack behind), and its side bytes at
// the end.
uint64_t BlockCoder::usedBy(const Slot& slot) const {
    const uint64_t front = wholePages(std::min<uint64_t>(uint64_t{slot.reach} + BufferSlack, capacity));
    return std::min<uint64_t>(front + wholePages(slot.s) + PageBytes, bufferStride);
}

// With the pages the buffers kept from earlier blocks.
uint64_t BlockCoder::heldBy(const Slot& slot) const {
    const uint64_t used = usedBy(slot);
    uint64_t held = 0;
    for (uint32_t id : slot.buffers) held += std::max(used, bufferTouched[id]);
    return held;
}

// A block of n coded and s side bytes is being read into the slot; false
// when no two buffers are free (the reader reads only with room, or with
// nothing else in flight).
bool BlockCoder::takeBuffers(Slot& slot, uint32_t n, uint32_t s) {
    std::lock_guard<std::mutex> guard(orderLock);
    if (leanBuffers.size() + roomyBuffers.size() < 2) return false;
    slot.n = n;
    slot.s = s;
    const bool large = uint64_t{n} + s > LeanBytes;
    for (uint32_t& id : slot.buffers) {
        std::vector<uint32_t>& first = large ? roomyBuffers : leanBuffers;
        std::vector<uint32_t>& from = first.empty() ? (large ? leanBuffers : roomyBuffers) : first;
        id = from.back();
        from.pop_back();
    }
    slot.buffer1 = bufferPages->data() + slot.buffers[0] * bufferStride;
    slot.buffer2 = bufferPages->data() + slot.buffers[1] * bufferStride;
    slot.reach = slot.n;
    slot.holding = heldBy(slot);
    bytesInFlight += slot.holding;
    return true;
}

// What the stages found out about the slot's reach (orderLock held).
void BlockCoder::updateHolding(Slot& slot) {
    if (slot.buffers[0] == Slot::NoBuffer) return;
    const uint64_t held = heldBy(slot);
    bytesInFlight += held - slot.holding;
    slot.holding = held;
}

// orderLock held.
void BlockCoder::returnBuffers(Slot& slot) {
    if (slot.buffers[0] == Slot::NoBuffer) return;
    const uint64_t used = usedBy(slot);
    for (uint32_t& id : slot.buffers) {
        bufferTouched[id] = std::max(bufferTouched[id], used);
        (bufferTouched[id] > LeanBytes ? roomyBuffers : leanBuffers).push_back(id);
        id = Slot::NoBuffer;
    }
    bytesInFlight -= slot.holding;
    slot.holding = 0;
    slot.buffer1 = slot.buffer2 = nullptr;
}

// The segment thread, once a block is decoded: a small one moves to the
// output ring, giving its buffers back at once, so that the buffers are
// held by the blocks being decoded rather than by the many small ones that
// wait behind a large one for their turn to be used.
void BlockCoder::settleOutput(Slot& slot) {
    slot.output = slot.buffer1;
    if (slot.result <= 0 || static_cast<uint64_t>(slot.result) > LeanBytes || !outputRing->data()) return;
    const uint32_t m = static_cast<uint32_t>(slot.result);
    uint8_t* out;
    {
        std::lock_guard<std::mutex> guard(orderLock);
        out = ringTake(m);
        if (out == nullptr) return;
        slot.ringBytes = m;
        slot.ringEnd = static_cast<size_t>(out - outputRing->data()) + m;
        bytesInFlight += m;
    }
    std::memcpy(out, slot.buffer1, m);
    std::lock_guard<std::mutex> guard(orderLock);
    returnBuffers(slot);
    slot.output = out;
}

// The output ring takes the blocks in decoding order and gives them back in
// the same order (orderLock held); null when m bytes do not fit now.
uint8_t* BlockCoder::ringTake(uint32_t m) {
    const size_t size = outputRing->size();
    if (ringBlocks == 0) ringHead = ringTail = 0, ringWrapped = false;
    size_t at;
    if (!ringWrapped && size - ringHead >= m) {
        at = ringHead;
    } else if (!ringWrapped && ringTail >= m) {
        at = 0;
        ringWrapped = true;
    } else if (ringWrapped && ringTail - ringHead >= m) {
        at = ringHead;
    } else {
        return nullptr;
    }
    ringHead = at + m;
    ++ringBlocks;
    return outputRing->data() + at;
}

void BlockCoder::ringGive(Slot& slot) {
    if (slot.ringBytes == 0) return;
    // The first block at the ring's start follows every block behind it.
    if (ringWrapped && slot.ringEnd == slot.ringBytes) ringWrapped = false;
    ringTail = slot.ringEnd;
    --ringBlocks;
    bytesInFlight -= slot.ringBytes;
    slot.ringBytes = 0;
}

void BlockCoder::releaseBlock(uint32_t index) {
    if (!bufferPages) return;
    std::lock_guard<std::mutex> guard(orderLock);
    releaseLocked(*slots[index]);
}

void BlockCoder::releaseLocked(Slot& slot) {
    returnBuffers(slot);
    ringGive(slot);
}

bool BlockCoder::roomToReadAhead() const {
    if (!bufferPages) return true;
    std::lock_guard<std::mutex> guard(orderLock);
    return roomLocked();
}

bool BlockCoder::roomLocked() const {
    return leanBuffers.size() + roomyBuffers.size() >= 2 && bytesInFlight + 2 * LeanBytes <= flightBudget;
}

bool BlockCoder::waitDecoded(uint32_t index, bool orRoom) {
    std::unique_lock<std::mutex> guard(orderLock);
    const Slot& slot = *slots[index];
    orderChanged.wait(guard, [&] { return slot.done || (orRoom && bufferPages && roomLocked()); });
    return slot.done;
}

int32_t BlockCoder::start() {
    if (lengthModel->setSize(bitLength(capacity)) != 0) return -1;
    checkValue = std::rotl(511u, 7) + capacity;
    return 0;
}

uint32_t BlockCoder::workingMemory(int codingMethod) {
    return Segment::Encoder::workingMemory(codingMethod);
}

uint64_t BlockCoder::passMemory(uint32_t blockCapacity, int codingMethod, uint32_t workerCount, bool decoding,
                                uint32_t slotsWanted) {
    // Two buffers per slot, the ranks (and when decoding the inverse's room
    // and the long-match filter's marks) per worker, and with more than one
    // worker the segment coder's own work area and the outputs of its
    // history window's matches.
    const uint64_t block = blockCapacity;
    const uint32_t n = std::clamp(workerCount, 1u, MaxWorkers);
    const uint64_t segment = n > 1 ? 6 * block : 0;
    const uint64_t spare =
        decoding ? uint64_t{inverseSpareBytes(blockCapacity)} + BlockLzp::decoderMarkBytes(blockCapacity) : 0;
    // Decoding with workers, the output ring too.
    const uint64_t pairs = decoding && n > 1 ? slotsFor(n) : slotsOf(n, slotsWanted);
    const uint64_t ring = decoding && n > 1 ? outputRingBytes(block) : 0;
    // Decoding, each segment decoder's byte-repeat table (one per worker and
    // the in-order one), and at the advanced method the window's shared
    // inserts.
    const uint64_t segmentDecoders = decoding ? uint64_t{n > 1 ? n + 1 : 1} * LzpFilter::TableBytes : 0;
    const uint64_t sharedInserts = decoding && n > 1 && codingMethod == 2 ? HistoryLzp::SharedInsertBytes : 0;
    return pairs * 2 * block + ring + n * (4 * block + spare) + segment + segmentDecoders + sharedInserts +
           workingMemory(codingMethod);
}

int32_t* BlockCoder::ranksArray() { return workspaces[0]->ranks.get(); }

uint8_t* BlockCoder::slotBuffer(uint32_t slot) { return slots[slot]->buffer1; }

const uint8_t* BlockCoder::slotOutput(uint32_t slot) const {
    return bufferPages ? slots[slot]->output : slots[slot]->buffer1;
}

void BlockCoder::disableMediaDetection() {
    if (segmentEncoder) segmentEncoder->disableMediaDetection();
    for (auto& work : workspaces)
        if (work && work->segmentAhead) work->segmentAhead->disableMediaDetection();
}

void BlockCoder::wipe() {
    cancel();
    if (segmentEncoder) segmentEncoder->wipe();
    if (segmentDecoder) segmentDecoder->wipe();
    for (auto& slot : slots) {
        if (slot->storage1) wipeMemory(slot->storage1.get(), size_t{capacity} + BufferSlack);
        if (slot->storage2) wipeMemory(slot->storage2.get(), size_t{capacity} + BufferSlack);
        wipeMemory(slot->header.data(), slot->header.size());
    }
    // Pooled buffers: their pages go back to the system, or are zeroed
    // where it refuses.
    if (outputRing && !outputRing->discard(0, outputRing->size())) wipeMemory(outputRing->data(), outputRing->size());
    if (bufferPages && !bufferPages->discard(0, bufferPages->size())) {
        for (size_t i = 0; i < bufferTouched.size(); ++i)
            if (bufferTouched[i] != 0) wipeMemory(bufferPages->data() + i * bufferStride, bufferStride);
        for (auto& slot : slots)
            for (uint32_t id : slot->buffers)
                if (id != Slot::NoBuffer) wipeMemory(bufferPages->data() + id * bufferStride, bufferStride);
    } else if (bufferPages) {
        std::fill(bufferTouched.begin(), bufferTouched.end(), 0);
    }
    for (auto& work : workspaces) {
        if (!work) continue;
        wipeMemory(work->ranks.get(), (size_t{capacity} + RanksSlack) * sizeof(int32_t));
        wipeMemory(work->sortScratch.get(), size_t{SortScratchWords} * sizeof(uint32_t));
        if (work->inverseSpare) wipeMemory(work->inverseSpare.get(), inverseSpareBytes(capacity));
        if (work->headerBits) wipeMemory(work->headerBits->data(), work->headerBits->capacityBytes());
    }
    if (segmentScratch) wipeMemory(segmentScratch.get(), (size_t{capacity} + RanksSlack) * sizeof(int32_t));
    if (segmentOutput) wipeMemory(segmentOutput.get(), size_t{capacity} + BufferSlack);
    wipeMemory(headerBits->data(), headerBits->capacityBytes());
}

// Running check value over all block headers.
void BlockCoder::updateCheckValue(uint32_t n, uint32_t side, uint32_t primary) {
    uint32_t x = checkValue;
    x ^= (~x) >> 23;
    checkValue = std::rotl(x, 7) + ((side + n) ^ reverseBits32(primary));
}

void BlockCoder::digestHeader(const Slot& slot) {
    uint8_t head[6];
    putLittleEndian32(head, slot.p);
    head[4] = static_cast<uint8_t>(slot.lzpType);
    head[5] = static_cast<uint8_t>(slot.extra);
    checksum->reset();
    checksum->update(head, 4);
    checksum->update(head + 4, 1);
    checksum->update(head + 5, 1);
    checksum->update(slot.header.data(), (slot.h + 7) / 8);
}

// Block length code: 1 to 4 bytes big-endian, the top two bits of the first
// byte giving the byte count minus one.
void BlockCoder::writeLength(uint32_t v) {
    uint32_t extraBytes = v < 0x40 ? 0 : v < 0x4000 ? 1 : v < 0x400000 ? 2 : 3;
    stream->putByte(static_cast<int32_t>((extraBytes << 6) | (v >> (8 * extraBytes))));
    for (uint32_t i = extraBytes; i-- > 0;) stream->putByte(static_cast<int32_t>((v >> (8 * i)) & 0xFF));
}

bool BlockCoder::readLength(uint32_t& v) {
    uint32_t first = static_cast<uint32_t>(stream->getByte()) & 0xFF;
    uint32_t extraBytes = first >> 6;
    v = first & 0x3F;
    for (uint32_t i = 0; i < extraBytes; ++i) v = (v << 8) | (static_cast<uint32_t>(stream->getByte()) & 0xFF);
    return stream->status() == 0;
}

bool BlockCoder::headerOverflow(uint32_t slot) const { return slots[slot]->refused; }

uint32_t BlockCoder::piecesWithinLimit(uint32_t slot) const { return slots[slot]->fittingPieces; }

void BlockCoder::resumeAfterRefusal() { refusing = false; }

bool BlockCoder::streamDamaged() {
    return stream->status() != 0 || coder->errorFlag != 0 || (coder->stream && coder->stream->status() != 0);
}

// ------------------------------------------------------------ in flight

// A transform worker: the encoder's forward stages after the segment
// thread, the decoder's inverse stages before it.
void BlockCoder::runTransform(uint32_t worker, uint32_t index) {
    if (index == GiveBackWorkAreas) {
        giveBackIdleWorkAreas();
        return;
    }
    if (index == NextWaitingBlock) index = takeWaitingBlock(worker);
    if (index >= slotCount()) {
        prepareSegments(*slots[index - slotCount()], *workspaces[worker]);
        return;
    }
    Slot& slot = *slots[index];
    try {
        if (isEncoder()) {
            if (!cancelled) transformBlock(slot, *workspaces[worker]);
        } else {
            slot.result = cancelled ? -2 : untransformBlock(slot, *workspaces[worker], helpers);
            if (slot.result > 0) slot.result = filterSegments(slot, *workspaces[worker]);
            noteReach(slot, slot.result > 0 ? std::max(slot.n, stagedBytes(slot.plans)) : capacity);
        }
    } catch (...) {
        // Only an allocation can throw here.
        slot.result = isEncoder() ? 1 : -1;
    }
    if (isEncoder()) {
        markDone(slot);
    } else {
        std::lock_guard<std::mutex> guard(orderLock);
        slot.transformed = true;
        workspaces[worker]->busy = false;
    }
    orderChanged.notify_all();
    if (!isEncoder()) giveBackIdleWorkAreas();
}

// Decoder with workers, once the end record is read and no block waits for
// a worker: the work areas of the workers without a block, and the pages of
// the buffers no block holds, go back to the system (outside the lock),
// while the blocks still on workers finish. A large block may hold up the
// end long after the others are done; the pages are not left to be freed
// after it, on the thread that ends the run.
void BlockCoder::giveBackIdleWorkAreas() {
    while (true) {
        std::unique_ptr<Workspace> idle;
        {
            std::lock_guard<std::mutex> guard(orderLock);
            if (!givingBack || !streamEnded || largeWaiting.count + smallWaiting.count != 0) return;
            for (auto& work : workspaces)
                if (work && !work->busy) {
                    idle = std::move(work);
                    break;
                }
        }
        if (!idle) break;
    }
    std::vector<uint32_t> spare;
    {
        std::lock_guard<std::mutex> guard(orderLock);
        if (buffersGivenBack) return;
        buffersGivenBack = true;
        // No buffer is taken after the end record.
        for (const std::vector<uint32_t>* free : {&leanBuffers, &roomyBuffers})
            for (uint32_t id : *free)
                if (bufferTouched[id] != 0) {
                    spare.push_back(id);
                    bufferTouched[id] = 0;
                }
    }
    for (uint32_t id : spare) bufferPages->discard(size_t{id} * bufferStride, bufferStride);
}

// A worker's part of the segment stage, ahead of the segment thread: what
// depends on the block alone, into the slot's second buffer.
void BlockCoder::prepareSegments(Slot& slot, Workspace& work) {
    slot.aheadSound = false;
    try {
        if (!cancelled) {
            work.segmentAhead->speculateBlock(slot.buffer1, slot.input, slot.buffer2, slot.fileEnds, slot.ahead);
            slot.aheadSound = true;
        }
    } catch (...) {
        // Only an allocation can throw here: the segment thread does it all.
    }
    {
        std::lock_guard<std::mutex> guard(orderLock);
        slot.prepared = true;
    }
    orderChanged.notify_all();
}

// The decoder's segment thread makes the in-order segment decoder first;
// a failure leaves none, and every block then reports -1.
void BlockCoder::setUpSegmentDecoder() {
    try {
        segmentDecoder = std::make_unique<Segment::Decoder>(method, capacity, *headerBits,
                                                            reinterpret_cast<uint8_t*>(segmentScratch.get()));
        segmentDecoder->shareWindowWork(pool.get());
    } catch (...) {
        segmentDecoder.reset();
    }
}

// The segment thread, taking the slots in submission order.
void BlockCoder::runSegments(uint32_t index) {
    if (index == SetUpSegmentDecoder) {
        setUpSegmentDecoder();
        return;
    }
    Slot& slot = *slots[index];
    try {
        if (isEncoder()) {
            {
                std::unique_lock<std::mutex> guard(orderLock);
                orderChanged.wait(guard, [&] { return cancelled || slot.prepared; });
            }
            slot.result = cancelled ? 2 : encodeSegments(slot);
            if (slot.result == 0 && pool->submit(index)) return;
        } else {
            bool ready;
            {
                std::unique_lock<std::mutex> guard(orderLock);
                orderChanged.wait(guard, [&] { return cancelled || slot.transformed; });
                ready = slot.transformed && !cancelled;
            }
            // A cancelled slot may still be on a worker: it is left alone.
            if (ready) {
                if (slot.result > 0) slot.result = segmentDecoder ? assembleSegments(slot) : -1;
                noteReach(slot, slot.result > 0 ? static_cast<uint32_t>(slot.result) : capacity);
                if (bufferPages) settleOutput(slot);
            }
        }
    } catch (...) {
        slot.result = isEncoder() ? 1 : -1;
    }
    markDone(slot);
}

// Stages write their buffers up to the largest length they produce; a
// failed one may have written anywhere.
void BlockCoder::noteReach(Slot& slot, uint32_t bytes) { slot.reach = std::max(slot.reach, bytes); }

uint32_t BlockCoder::stagedBytes(const std::vector<Segment::SegmentPlan>& plans) {
    return plans.empty() ? 0 : plans.back().offset + plans.back().length;
}

void BlockCoder::markDone(Slot& slot) {
    {
        std::lock_guard<std::mutex> guard(orderLock);
        slot.done = true;
    }
    orderChanged.notify_all();
}

void BlockCoder::waitUntilDone(const Slot& slot) {
    std::unique_lock<std::mutex> guard(orderLock);
    orderChanged.wait(guard, [&] { return slot.done; });
}

void BlockCoder::cancel() {
    {
        std::lock_guard<std::mutex> guard(orderLock);
        cancelled = true;
    }
    orderChanged.notify_all();
    // The segment thread hands work to the pool: it stops first.
    segmentThread.reset();
    pool.reset();
}

// ---------------------------------------------------------------- encoder

int32_t BlockCoder::encodeBlock(uint32_t n, std::span<const uint32_t> fileEnds) {
    submitBlock(0, n, fileEnds);
    const int32_t result = writeBlock(0);
    resumeAfterRefusal();   // nothing else is in flight
    return result;
}

void BlockCoder::submitBlock(uint32_t index, uint32_t n, std::span<const uint32_t> fileEnds) {
    Slot& slot = *slots[index];
    slot.input = n;
    slot.n = 0;
    slot.fileEnds.assign(fileEnds.begin(), fileEnds.end());
    slot.refused = false;
    slot.result = segmentEncoder && n <= capacity ? 0 : 2;
    if (slot.result != 0 || n == 0) return;
    if (!pool) {
        slot.result = encodeSegments(slot);
        if (slot.result == 0) transformBlock(slot, *workspaces[0]);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(orderLock);
        slot.done = false;
        slot.prepared = false;
        slot.aheadSound = false;
    }
    if (!pool->submit(index + slotCount())) {
        std::lock_guard<std::mutex> guard(orderLock);
        slot.prepared = true;
    }
    segmentThread->submit(index);
}

int32_t BlockCoder::writeBlock(uint32_t index) {
    Slot& slot = *slots[index];
    waitUntilDone(slot);
    if (slot.result == 0 && slot.n != 0) writeRecord(slot);
    return slot.result;
}

// Segment stage; its side bytes grow down from the end of buffer2.
int32_t BlockCoder::encodeSegments(Slot& slot) {
    // Blocks after a refused one would be coded against the wrong history.
    if (refusing) return Dropped;
    // With workers the block is coded into the segment thread's own buffer,
    // taking the work ahead from buffer2, and the two are exchanged after.
    uint8_t* const out = segmentOutput ? segmentOutput.get() : slot.buffer2;
    const Segment::BlockAhead ahead{slot.ahead, slot.buffer2};
    BitBuffer side(out, capacity, true);
    segmentEncoder->setSideStream(&side);
    headerBits->clear();
    const uint32_t n = segmentEncoder->encodeBlock(slot.buffer1, slot.input, out, slot.fileEnds, capacity,
                                                   segmentOutput && slot.aheadSound ? &ahead : nullptr);
    segmentEncoder->setSideStream(nullptr);
    if (headerBits->failed()) return 1;
    if (segmentEncoder->headerOverflow()) {
        slot.refused = true;
        slot.fittingPieces = segmentEncoder->piecesWithinLimit();
        refusing = true;
        return 2;
    }
    const uint32_t h = headerBits->bitCount();
    if (h > MaxHeaderBits) return 2;
    // A block of zero coded bytes would read as the end record.
    if (n == 0 || n > capacity) return 2;
    if (segmentOutput) {
        std::swap(slot.buffer2 == slot.storage1.get() ? slot.storage1 : slot.storage2, segmentOutput);
        slot.buffer2 = out;
    }
    slot.swapBuffers();
    side.flush();
    slot.n = n;
    slot.h = h;
    slot.s = static_cast<uint32_t>(side.length());
    slot.sideData = slot.s != 0 ? side.data() : nullptr;
    slot.sideHost = slot.buffer1;
    clearUnusedHeaderBits(*headerBits);
    if (h != 0) std::memcpy(slot.header.data(), headerBits->data(), (h + 7) / 8);
    return 0;
}

// Long-match filter, sort and distance coding of a segment-coded block.
void BlockCoder::transformBlock(Slot& slot, Workspace& work) {
    uint32_t n = slot.n;
    work.lzp->filterBlock(slot.buffer1, slot.buffer2, n, slot.lzpType, slot.extra);
    slot.n = n;

    // The sort may overwrite the room behind the block: keep the side bytes
    // in the other buffer.
    if (slot.s != 0 && slot.buffer1 == slot.sideHost) {
        std::memcpy(slot.buffer2, slot.buffer1, n);
        slot.swapBuffers();
    }

    sortRotations(slot.buffer1, work.ranks.get(), n, work.sortScratch.get());
    slot.p = transformOutput(slot.buffer1, work.ranks.get(), slot.buffer2, n);
    slot.swapBuffers();

    // Distance coding into buffer2: range-coded bytes forward from its
    // start, raw bits backward from byte n - 1.
    MemIO payloadStream(1);
    payloadStream.attach(slot.buffer2, n);
    RangeCoder payloadCoder;
    payloadCoder.startEncoding(payloadStream);
    BitBuffer payloadBits(slot.buffer2, n, true);
    work.distanceCoder->encode(slot.buffer1, n, work.ranks.get(), &payloadCoder, &payloadBits);
    payloadBits.flush();
    payloadCoder.flush();
    slot.rangeBytes = static_cast<uint32_t>(payloadStream.tell(0));
    slot.bitBytes = static_cast<uint32_t>(payloadBits.length());
    slot.bitData = payloadBits.data();
    uint32_t c = slot.rangeBytes + slot.bitBytes;
    const uint32_t minSaving = n > 2047 ? 8 : 2;
    if (payloadStream.status() != 0 || c > n || c + minSaving >= n) c = 0;
    slot.c = c;
}

void BlockCoder::writeRecord(const Slot& slot) {
    const uint32_t n = slot.n;
    const uint32_t s = slot.s;
    const uint32_t c = slot.c;
    updateCheckValue(n, s, slot.p);
    if (checksum) digestHeader(slot);

    writeLength(n);
    coder->startEncoding(*stream);
    encodeLarge(*coder, slot.p, n);
    encodeClassed(*coder, slot.h, HeaderBitClasses);
    encodeBits(*coder, slot.header.data(), slot.h);
    encodeUniform(*coder, slot.lzpType, LzpTypes);
    if (slot.lzpType == 2) encodeUniform(*coder, slot.extra, BlockLzp::MaxExtraPasses);
    encodeNumber(*lengthModel, c);
    encodeNumber(*lengthModel, s);
    coder->flush();

    if (checksum) {
        if (s != 0) checksum->update(slot.sideData, s);
        if (c != 0) {
            checksum->update(slot.buffer2, slot.rangeBytes);
            checksum->update(slot.bitData, slot.bitBytes);
        } else {
            checksum->update(slot.buffer1, n);
        }
        const uint8_t* digest = checksum->result();
        stream->write(digest, static_cast<uint32_t>(checksum->size()));
    }

    if (c != 0) {
        stream->write(slot.buffer2, slot.rangeBytes);
        if (slot.bitBytes != 0) stream->write(slot.bitData, slot.bitBytes);
    } else {
        stream->write(slot.buffer1, n);
    }
    if (s != 0) stream->write(slot.sideData, s);
}

void BlockCoder::finish() {
    stream->putByte(0);
    for (int shift = 24; shift >= 0; shift -= 8) stream->putByte(static_cast<int32_t>((checkValue >> shift) & 0xFF));
}

// ---------------------------------------------------------------- decoder

int32_t BlockCoder::decodeBlock(bool skipOnly) {
    Slot& slot = *slots[0];
    int32_t r = readRecord(slot, skipOnly);
    if (r <= 0 || skipOnly) return r;
    r = untransformBlock(slot, *workspaces[0]);
    // The stream was read to the end of the record before.
    if (r > 0 && stream->status() != 0) return -2;
    if (r > 0) r = decodeSegments(slot);
    noteReach(slot, r > 0 ? std::max(slot.n, static_cast<uint32_t>(r)) : capacity);
    if (r > 0) outputBlock = slot.buffer1;
    return r;
}

int32_t BlockCoder::readBlock(uint32_t index) {
    const int32_t r = readRecord(*slots[index], false);
    if (r == 0 && pool && givingBack) {
        {
            std::lock_guard<std::mutex> guard(orderLock);
            streamEnded = true;
        }
        // An idle worker gives back what is idle now; with the queue full,
        // the workers do as they finish their blocks.
        pool->submit(GiveBackWorkAreas);
    }
    return r;
}

void BlockCoder::submitDecode(uint32_t index) {
    Slot& slot = *slots[index];
    if (!pool) {
        slot.result = untransformBlock(slot, *workspaces[0]);
        if (slot.result > 0) slot.result = decodeSegments(slot);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(orderLock);
        slot.done = false;
        slot.transformed = false;
        (uint64_t{slot.n} + slot.s > LeanBytes ? largeWaiting : smallWaiting).push(index);
    }
    pool->submit(NextWaitingBlock);
    segmentThread->submit(index);
}

// Every NextWaitingBlock item follows the push of one block.
uint32_t BlockCoder::takeWaitingBlock(uint32_t worker) {
    std::lock_guard<std::mutex> guard(orderLock);
    workspaces[worker]->busy = true;
    return largeWaiting.count != 0 ? largeWaiting.pop() : smallWaiting.pop();
}

void BlockCoder::WaitingBlocks::push(uint32_t slot) {
    ring[(head + count) % ring.size()] = slot;
    ++count;
}

uint32_t BlockCoder::WaitingBlocks::pop() {
    const uint32_t slot = ring[head];
    head = (head + 1) % static_cast<uint32_t>(ring.size());
    --count;
    return slot;
}

int32_t BlockCoder::decodedBlock(uint32_t index) {
    Slot& slot = *slots[index];
    waitUntilDone(slot);
    if (bufferPages) {
        std::lock_guard<std::mutex> guard(orderLock);
        updateHolding(slot);
    }
    return slot.result;
}

// Reads one block record into the slot and checks its digest; > 0 the
// block length (with skipOnly n + c + s), else the decodeBlock result.
int32_t BlockCoder::readRecord(Slot& slot, bool skipOnly) {
    if (isEncoder()) return -2;
    if (bufferPages) {
        std::lock_guard<std::mutex> guard(orderLock);
        releaseLocked(slot);
    }
    uint32_t n = 0;
    // A stream that ends where a block should start is damaged, not ended.
    if (!readLength(n)) return -2;
    if (n == 0) return 0;
    if (streamDamaged() || n > capacity) return -2;

    coder->startDecoding(*stream);
    // A primary index beyond the block is the inverse transform's to report
    // (-4), so it is taken as decoded rather than clamped.
    const uint32_t p = decodeLargeUnclamped(*coder, n);
    const uint32_t h = decodeClassed(*coder, HeaderBitClasses);
    if (h > MaxHeaderBits) return -2;
    if (slot.header.size() < (h + 7) / 8) slot.header.resize((h + 7) / 8);
    decodeBits(*coder, slot.header.data(), h);
    const uint32_t lzpType = decodeUniform(*coder, LzpTypes);
    const uint32_t extra = lzpType == 2 ? decodeUniform(*coder, BlockLzp::MaxExtraPasses) : 0;
    const uint32_t c = decodeNumber(*lengthModel);
    const uint32_t s = decodeNumber(*lengthModel);
    if (streamDamaged()) return -2;
    // The payload is shorter than the block, and block plus side bytes fit
    // in one buffer.
    if ((c != 0 && c + (n > 2047 ? 8u : 2u) >= n) || s > capacity - n) return -2;

    uint8_t storedDigest[MaxDigestBytes];
    uint32_t digestSize = 0;
    if (checksum) {
        digestSize = static_cast<uint32_t>(std::clamp(checksum->size(), 0, static_cast<int32_t>(MaxDigestBytes)));
        if (!readExact(*stream, storedDigest, digestSize)) return -2;
    }
    if (bufferPages && !takeBuffers(slot, n, s)) return -1;
    uint8_t* const payload = c != 0 ? slot.buffer2 : slot.buffer1;
    const uint32_t payloadSize = c != 0 ? c : n;
    uint8_t* const sideData = slot.buffer1 + capacity - s;
    if (!readExact(*stream, payload, payloadSize)) return -2;
    if (s != 0 && !readExact(*stream, sideData, s)) return -2;

    slot.n = n;
    slot.p = p;
    slot.h = h;
    slot.lzpType = lzpType;
    slot.extra = extra;
    slot.c = c;
    slot.s = s;
    slot.sideData = sideData;
    updateCheckValue(n, s, p);
    if (checksum) {
        digestHeader(slot);
        if (s != 0) checksum->update(sideData, s);
        checksum->update(payload, payloadSize);
        if (std::memcmp(checksum->result(), storedDigest, digestSize) != 0) return -3;
    }
    if (skipOnly) return static_cast<int32_t>(n + c + s);
    return static_cast<int32_t>(n);
}

// Distance decoding, inverse transform and long-match filter of a read
// block; > 0 the block length, else the decodeBlock result.
int32_t BlockCoder::untransformBlock(Slot& slot, Workspace& work, WorkerPool* sharing) const {
    const uint32_t n = slot.n;
    const uint32_t s = slot.s;
    if (slot.c != 0) {
        BitBuffer payloadBits(slot.buffer2, slot.c, true);
        MemIO payloadStream(0);
        payloadStream.attach(slot.buffer2, slot.c);
        RangeCoder payloadCoder;
        payloadCoder.startDecoding(payloadStream);
        if (work.distanceCoder->decode(slot.buffer1, n, &payloadCoder, &payloadBits) != n) return -2;
    }

    if (inverseTransform(slot.buffer1, n, slot.buffer2, reinterpret_cast<uint32_t*>(work.ranks.get()), slot.p,
                         work.sortScratch.get(), work.inverseSpare.get(), sharing) != 0)
        return -4;
    slot.swapBuffers();
    const uint8_t* const sideHost = slot.buffer2;

    // Every pass's output stays clear of the side bytes behind it.
    uint32_t length = n;
    if (!work.lzp->unfilterBlock(slot.buffer1, slot.buffer2, length, slot.lzpType, slot.extra, capacity - s))
        return -2;
    slot.n = length;

    // The segment decoder reads the block and the side bytes from buffer1
    // and writes buffer2.
    if (s != 0 && slot.buffer2 == sideHost) {
        if (s < length) {
            std::memcpy(slot.buffer1 + capacity - s, slot.sideData, s);
            slot.sideData = slot.buffer1 + capacity - s;
        } else {
            std::memcpy(slot.buffer2, slot.buffer1, length);
            slot.swapBuffers();
        }
    }
    return static_cast<int32_t>(length);
}

int32_t BlockCoder::decodeSegments(Slot& slot) {
    if (!loadHeaderBits(slot, *headerBits)) return -1;

    BitBuffer side(const_cast<uint8_t*>(slot.sideData), slot.s, true);
    segmentDecoder->setSideStream(&side);
    const uint32_t m = segmentDecoder->decodeBlock(slot.buffer1, slot.n, slot.buffer2);
    segmentDecoder->setSideStream(nullptr);
    if (m == 0 || m > capacity) return -5;
    slot.swapBuffers();
    return static_cast<int32_t>(m);
}

// Header bits into an array of the decoder's own, as the segment decoder
// reads them; false when the array cannot hold them.
bool BlockCoder::loadHeaderBits(const Slot& slot, BitArray& bits) {
    bits.clear();
    // The array's failure flag is sticky; a short array is what shows that
    // this allocation failed.
    uint8_t* data = bits.setBitCount(slot.h);
    if (data == nullptr || bits.capacityBytes() < (slot.h + 7) / 8) return false;
    if (slot.h != 0) std::memcpy(data, slot.header.data(), (slot.h + 7) / 8);
    return true;
}

// The first half of segment decoding, on a worker: each segment's own
// filters into buffer2.
int32_t BlockCoder::filterSegments(Slot& slot, Workspace& work) const {
    if (!loadHeaderBits(slot, *work.headerBits)) return -1;
    BitBuffer side(const_cast<uint8_t*>(slot.sideData), slot.s, true);
    work.segmentFilters->setSideStream(&side);
    const bool sound = work.segmentFilters->decodeFilters(slot.buffer1, slot.n, slot.buffer2, slot.plans);
    work.segmentFilters->setSideStream(nullptr);
    return sound ? static_cast<int32_t>(slot.n) : -5;
}

// The second half, in block order: prefixes and the history window, from
// buffer2 back into buffer1.
int32_t BlockCoder::assembleSegments(Slot& slot) {
    const uint32_t m = segmentDecoder->assembleBlock(slot.buffer2, slot.plans, slot.buffer1);
    if (m == 0 || m > capacity) return -5;
    return static_cast<int32_t>(m);
}

int32_t BlockCoder::verifyEnd() {
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored = (stored << 8) | (static_cast<uint32_t>(stream->getByte()) & 0xFF);
    if (stream->status() != 0) return -1;
    return stored == checkValue ? 0 : -1;
}
