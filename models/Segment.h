#pragma once
// The segment coder: the first stage of a block. It cuts the block at the
// file ends into segments, recognises the kind of data in each and replaces
// it by the output of a reversible filter for that kind. Each segment is
// described by a record in the block's header bits:
//   length (25 bits), transformed flag (1 bit), then, when transformed, the
//   type record (type, prefix reference, filter flags and parameters);
// the block ends with the 25-bit marker 0x1FFFFFF. A segment that no filter
// takes is stored raw (flag 0, bytes copied).
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "models/Audio.h"
#include "models/Image.h"
#include "models/Lzp.h"
#include "models/TextFilter.h"

class BitArray;
class BitBuffer;
class WorkerPool;

namespace Delta {
class Encoder;
class Decoder;
}

namespace Segment {

// 25-bit segment length field and the end marker that closes a block.
constexpr uint32_t LengthBits = 25;
constexpr uint32_t EndMarker = 0x1FFFFFF;
// Ring of earlier segments of the current block, for prefix references.
constexpr uint32_t HistorySize = 2048;
constexpr uint32_t HistoryIndexBits = 12;
constexpr uint32_t MinPrefixMatch = 1024;
// Pieces shorter than this are not examined for their type.
constexpr uint32_t MinDetectLength = 512;
// The advanced method cuts generic data into segments of at most this size.
constexpr uint32_t GenericSegmentLimit = 0x80000;
// Executable parameter of code found by statistics rather than a header;
// such a type is not carried over into the next block.
constexpr uint32_t StatisticalExecutable = 9999;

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

// Scratch layout (bytes from the start of the work area).
constexpr uint32_t LzpTableBytes = LzpFilter::TableBytes;  // 0x40000
constexpr uint32_t EncoderWorkOffset = LzpTableBytes;

struct HistoryEntry {
    const uint8_t* start = nullptr;
    uint32_t length = 0;
};

// The segments of the current block, for prefix references: a ring of
// HistorySize entries (input side when encoding, output side when decoding).
class SegmentHistory {
public:
    // Encoder: clear every entry; decoder: restart the write index only.
    void clear();
    void restart() { index = 0, count = 0; }
    void store(const uint8_t* start, uint32_t length);
    // Entry k when it was written in the current block, else null.
    const HistoryEntry* entry(uint32_t k) const;
    uint32_t entries() const { return count; }

private:
    HistoryEntry ring[HistorySize];
    uint32_t index = 0;
    uint32_t count = 0;  // entries written this block, at most HistorySize
};

// One part of a piece as detection sees it.
struct SubSegment {
    uint32_t type = Generic;
    uint32_t parameter = 0;
    uint32_t length = 0;
};

// True when the E8 bytes of the first half (at most 256 KiB) look like x86
// calls: many with a zero top displacement byte, and not too rare.
bool executableStatistics(const uint8_t* p, uint32_t n);

// A sub-segment as the encoder works it out ahead of block order: its
// detected type and, for the types whose coding depends on the segment's
// own bytes alone, that coding on the assumption that the history window
// takes nothing from the segment. The coded bytes lie in the ahead buffer
// at the sub-segment's input offset.
struct Speculation {
    SubSegment sub;
    uint32_t group = 1;        // sub-segments of its detection (first one)
    // First one: whether the detection ran the text test, and the escape
    // bytes it left for the next text coding.
    bool textTested = false;
    uint8_t capitalsEscape = 0;
    uint8_t wordEscape = 0;
    bool coded = false;        // the fields below hold the coding
    bool result = false;
    uint32_t prefixLength = 0;
    uint32_t outLen = 0;
    uint32_t parameter = 0;
    uint32_t finalType = Generic;
    uint32_t lzpApplied = 0;
    uint32_t deltaApplied = 0;
};

// The work an encodeBlock may take from speculateBlock on the same block.
struct BlockAhead {
    std::span<const Speculation> segments;
    const uint8_t* output = nullptr;
};

class CoderBase {
public:
    // scratch: the block compressor's work area of 4 * (capacity + 64) bytes
    // (capacity at least 1 MiB).
    CoderBase(uint32_t method, uint32_t capacity, BitArray& headerBits, uint8_t* scratch);
    CoderBase(const CoderBase&) = delete;
    CoderBase& operator=(const CoderBase&) = delete;

    // Virtual operations, in slot order.
    virtual HistoryLzp* historyMatcher() = 0;
    virtual ~CoderBase();

    // The side-byte stream of the current block, set before each block.
    void setSideStream(BitBuffer* side) { sideStream = side; }

protected:
    uint32_t method;
    uint32_t capacity;
    uint32_t lzpApplied = 0;
    uint32_t deltaApplied = 0;
    BitArray& headerBits;
    uint8_t* scratch;
    // Image filter state: its counter tables in the first 0x30000 scratch
    // bytes.
    ImageFilter image;
    BitBuffer* sideStream = nullptr;
};

// The sub-coders both sides build for a method. The byte LZP filter's table
// is the first 0x40000 scratch bytes (the decoder's has its own); the
// word-aligned variant (advanced) uses those bytes too.
struct SubCoders {
    // withHistory false leaves out the history window (a decoder that only
    // runs the segments' own filters).
    SubCoders(uint32_t method, uint8_t* scratch, AudioCoder::Direction direction, bool withHistory = true);
    LzpFilter byteLzp;
    std::unique_ptr<LzpFilter> wordLzp;
    std::unique_ptr<HistoryLzp> historyLzp;
    TextFilter text;
    AudioCoder audio;
};

class Encoder : public CoderBase {
public:
    // withHistory false: an encoder for speculateBlock only.
    Encoder(uint32_t method, uint32_t capacity, BitArray& headerBits, uint8_t* scratch, bool withHistory = true);

    HistoryLzp* historyMatcher() override;
    ~Encoder() override;

    void disableMediaDetection() { mediaDetectionOff = true; }
    // Blocks whose header bits (end marker included) would pass `bits` are
    // refused: encodeBlock then stops early and leaves everything as it was
    // before the block; see headerOverflow.
    void limitHeaderBits(uint32_t bits) { headerLimit = bits; }
    // After encodeBlock: true when it refused the block, and how many
    // leading pieces (file end entries) stayed within the limit.
    bool headerOverflow() const { return overflowed; }
    uint32_t piecesWithinLimit() const { return fittingPieces; }
    // Codes srcLen bytes from src into dst (room: max(capacity, srcLen)
    // bytes, the side stream growing down from its end); returns the bytes
    // written. fileEnds: ascending end offsets of the files in the block;
    // the first entry >= srcLen is the last one used (missing: srcLen).
    // ahead: speculateBlock's work on the same block, used where it holds
    // (the block does not start with a carried type, the history window
    // takes nothing from the segment); the bytes are the same without it.
    uint32_t encodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst,
                         std::span<const uint32_t> fileEnds, uint32_t outCapacity, const BlockAhead* ahead = nullptr);
    // The part of encodeBlock that depends on the block alone, for any
    // encoder of the method and options: segmentation, detection, and the
    // coding of the segments whose filters need neither the side stream nor
    // the room left by earlier segments, into out (room: srcLen bytes).
    void speculateBlock(const uint8_t* src, uint32_t srcLen, uint8_t* out, std::span<const uint32_t> fileEnds,
                        std::vector<Speculation>& segments);
    // Lets encodeBlock run the history window's matches of a block's
    // segments on `helpers` threads besides its own, when it is given the
    // work ahead (which names the segments) and the window cannot change
    // within the block. The bytes are the same. Without the threads or the
    // buffer (capacity bytes) it goes on alone.
    void useHistoryHelpers(uint32_t helpers);
    // Zeroes what the coder keeps of earlier data (after encrypted work).
    void wipe();
    // Extra memory the method's filters need beyond the block buffers.
    static uint32_t workingMemory(int method);

    // Type detection of a piece of n bytes: one or two sub-segments (the
    // second, when present, follows the first); returns their count.
    uint32_t detect(const uint8_t* p, uint32_t n, SubSegment out[2]);

private:
    // One segment's match against the history window, worked out before
    // the block's segments are coded in order.
    struct HistoryMatch {
        const uint8_t* input;
        uint32_t length;
        uint32_t minWords;
        bool aligned;
        uint8_t* output;
        uint32_t result;
        uint32_t firstSpan;     // a long input: spans matched side by side
        uint32_t spanCount;
        bool planned;           // false: left to the block order
    };
    struct HistoryJob {
        uint32_t match;
        uint32_t span;          // NoSpan: the whole input
    };
    static constexpr uint32_t NoSpan = UINT32_MAX;
    void joinSpans(HistoryMatch& m);
    static void historySettings(uint32_t type, uint32_t parameter, uint32_t len, uint32_t& minWords,
                                bool& aligned);
    void planHistoryMatches(const uint8_t* src, std::span<const Speculation> segments);
    void runHistoryMatches();
    void drainHistoryMatches();
    const HistoryMatch* plannedMatch(const uint8_t* p, uint32_t len, uint32_t minWords, bool aligned);

    uint32_t codeSubSegment(const uint8_t* src, uint32_t len, uint8_t* dst, SubSegment& sub, uint32_t spare,
                            const Speculation* ahead, const uint8_t* aheadOutput);
    bool encodeSegment(uint32_t type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                       uint32_t outCapacity, uint32_t& outLen, const Speculation* ahead, const uint8_t* aheadOutput);
    bool codeFiltered(uint32_t type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                      uint32_t outCapacity, uint32_t& outLen);
    void findPrefixMatch(const uint8_t* p, uint32_t len);
    void tryHistoryLzp(uint32_t type, uint32_t parameter, const uint8_t*& p, uint32_t& len);
    uint32_t codeByType(uint32_t& type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                        uint32_t outCapacity, bool& restart, bool& deltaStrong);
    uint32_t codeAudio(uint32_t& type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                       bool& restart);
    uint32_t lzpPostPass(uint32_t& type, const uint8_t* p, uint32_t len, uint8_t* dst, uint32_t outLen);
    void writeRawRecord(const uint8_t* src, uint32_t length, uint8_t* dst);
    void writeTypeRecord(uint32_t outLen, uint32_t parameter);
    bool imageDetection(const uint8_t* p, uint32_t n, uint32_t& parameter) const;

    SubCoders filters;
    std::unique_ptr<Delta::Encoder> delta;
    SegmentHistory history;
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
    bool textTested = false;     // by the last detect call
    uint32_t headerLimit = UINT32_MAX;
    bool overflowed = false;
    uint32_t fittingPieces = 0;

    std::vector<HistoryMatch> historyMatches;   // of the current block, in input order
    std::vector<HistoryLzp::Span> historySpans;
    std::vector<HistoryJob> historyJobs;
    size_t historyCursor = 0;
    std::unique_ptr<uint8_t[]> historyOutput;   // their outputs, at their input offsets
    uint32_t helperCount = 0;
    std::atomic<uint32_t> nextMatch{0};
    std::mutex helperLock;
    std::condition_variable helpersDone;
    uint32_t helpersBusy = 0;
    std::unique_ptr<WorkerPool> historyHelpers;  // last: its threads stop first
};

// One segment between the two halves of a split decoding: where its own
// filters left its bytes, and what remains to be done in block order.
struct SegmentPlan {
    uint32_t offset = 0;         // of its bytes in the staging area
    uint32_t length = 0;
    uint32_t type = Generic;     // as the history window takes it
    uint32_t prefixIndex = 0;    // a prefix copied from an earlier segment
    uint32_t prefixLength = 0;
    bool prefix = false;
    bool history = false;        // history window matches to restore
    bool aligned = false;
    uint32_t minWords = 0;
};

class Decoder : public CoderBase {
public:
    // withHistory false: a decoder for decodeFilters only, without the
    // history window (it still reads the window's header fields).
    Decoder(uint32_t method, uint32_t capacity, BitArray& headerBits, uint8_t* scratch, bool withHistory = true);

    HistoryLzp* historyMatcher() override;
    ~Decoder() override;

    // Rebuilds the block from srcLen coded bytes at src into dst (room:
    // capacity bytes); returns the bytes produced, 0 on any damage.
    uint32_t decodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst);
    void wipe();

    // decodeBlock in two halves. The first depends on the block alone and
    // may run on any decoder of the method: every segment's own filters
    // (repeats, the type's filter) into stage (room: capacity bytes), and a
    // plan per segment; false on damage. The second runs in block order on
    // the decoder that keeps the history window: the prefixes and the
    // window's matches, into dst (room: capacity bytes, not overlapping
    // stage); the bytes produced, 0 on damage. Together they produce what
    // decodeBlock does, and fail where it fails.
    bool decodeFilters(const uint8_t* src, uint32_t srcLen, uint8_t* stage, std::vector<SegmentPlan>& plans);
    uint32_t assembleBlock(const uint8_t* stage, const std::vector<SegmentPlan>& plans, uint8_t* dst);
    // Lets the history window take help from the pool's idle threads (see
    // HistoryLzp::shareInsertsWith); the bytes are the same.
    void shareWindowWork(WorkerPool* pool);

private:
    // The first half of decodeSegment: no prefix copy, no window.
    int64_t decodeOwnFilters(uint32_t type, const uint8_t* src, uint32_t L, uint8_t* dst, uint32_t room,
                             SegmentPlan& plan);
    // Decodes one transformed segment of L coded bytes into dst (room bytes);
    // returns its length, or -1 on damage.
    int64_t decodeSegment(uint32_t type, const uint8_t* src, uint32_t L, uint8_t* dst, uint32_t room);
    int64_t decodeByType(uint32_t type, const uint8_t* in, uint32_t inLen, uint8_t* dst, uint32_t room);
    int64_t decodeExecutable(const uint8_t* in, uint32_t inLen, uint8_t* dst, uint32_t room);
    int64_t decodeTable(const uint8_t* in, uint32_t inLen, uint8_t* dst, uint32_t room);
    int64_t undoHistoryLzp(uint8_t* dst, uint32_t length, uint32_t room);
    uint8_t* workArea() const { return scratch + workOffset; }

    SubCoders filters;
    std::unique_ptr<Delta::Decoder> delta;
    SegmentHistory history;
    bool historyFields;          // segment records carry the window's fields
    uint32_t workOffset = EncoderWorkOffset;
    uint32_t prefixLength = 0;
    uint32_t consumed = 0;
};

}  // namespace Segment
