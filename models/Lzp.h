#pragma once
// Repeat filters of the segment stage. Both predict where a repeat starts
// from the bytes just before the current position, so no offset is ever
// stored: a match is an escape pair followed by a length code of one to
// three bytes, everything else is copied (an escape pair occurring in the
// data is followed by a 0 code).
//
// LzpFilter works inside one segment with a table of 65536 positions keyed
// by the two preceding bytes (byte and word-aligned variants). HistoryLzp
// keeps a ring window of earlier segments, across blocks, and replaces runs
// of 4-byte words that repeat window contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

class WorkerPool;

class LzpFilter {
public:
    static constexpr uint32_t TableEntries = 65536;
    static constexpr uint32_t TableBytes = TableEntries * 4;
    static constexpr uint32_t DefaultMinMatch = 17;
    static constexpr uint8_t DefaultEscape1 = 0x7B;
    static constexpr uint8_t DefaultEscape2 = 0xF0;

    // table: TableEntries words lent by the owner (the segment coder's
    // scratch area); every encode and decode call clears it first. Null:
    // the filter keeps a table of its own, which decoding does not clear
    // but marks (each call's entries read as empty to the calls after it).
    explicit LzpFilter(uint32_t* table);
    ~LzpFilter();
    LzpFilter(const LzpFilter&) = delete;
    LzpFilter& operator=(const LzpFilter&) = delete;

    void clear();

    // Filters n bytes from src into dst (room for n bytes). Returns the
    // output length, or 0 when the input is too short or the output does not
    // stay below min(limit, n) - 6.
    uint32_t encodeBytes(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit);
    // Restores n coded bytes into dst (room for dstCapacity bytes). Returns
    // the output length, or -1 when the input is damaged.
    int32_t decodeBytes(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity);

    // Word-aligned variant for audio samples: lengths count 4-byte words and
    // every token keeps the data's alignment modulo 4. The output must stay
    // below min(limit, n) - 8.
    uint32_t encodeWords(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit);
    int32_t decodeWords(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity);

private:
    uint32_t encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit, bool words);
    int32_t decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity, bool words);
    int32_t decodeFrom(uint32_t base, const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity, bool words);
    uint32_t decodingBase(uint32_t dstCapacity);
    uint32_t matchLength(const uint8_t* src, uint32_t n, uint32_t p, uint32_t r) const;

    std::unique_ptr<uint32_t[]> ownTable;
    uint32_t* table;
    uint32_t nextBase = 0;  // 0: the table must be cleared before decoding
    uint32_t minMatch;
    uint32_t maxMatch;
    uint8_t escape1;
    uint8_t escape2;
};

class HistoryLzp {
public:
    static constexpr uint32_t ImprovedWindow = 0x180000;
    static constexpr uint32_t AdvancedWindow = 0x1800000;
    static constexpr uint32_t QueueSlots = 2048;
    static constexpr uint32_t QueueOverflow = 0x80000000u;
    static constexpr uint32_t DefaultMinWords = 4;
    static constexpr uint16_t DefaultEscape = 0xC503;  // low byte first: 0x03 0xC5
    static constexpr uint32_t AudioSegmentType = 1;

    // wordMode: hash of the two preceding 4-byte words (2^21 slots), else of
    // the three preceding bytes (2^17 slots). windowSize >= 1024.
    // scatteredReads: the window is read at predicted places all over it
    // (the encoder's matching); a decoder only copies runs from it.
    HistoryLzp(bool wordMode, uint32_t windowSize, bool scatteredReads = true);
    HistoryLzp(const HistoryLzp&) = delete;
    HistoryLzp& operator=(const HistoryLzp&) = delete;

    void reset();
    // minWords 0 means the default 4 (at most 32 words are representable in
    // a segment record); escape: low byte first, 0 means the default pair.
    void configure(uint32_t minWords, bool align, uint16_t escape);

    // Filters n bytes from src into dst (room for n bytes) against the
    // window. Returns the output length, or 0 when the window is empty, the
    // input too short or the output does not stay below min(limit, n) - 12.
    uint32_t encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit);
    // encode as after configure(minWords, align, 0), leaving the settings as
    // they are: several threads may run it at once while the window stays
    // unchanged.
    uint32_t encodeConfigured(uint32_t minWords, bool align, const uint8_t* src, uint8_t* dst, uint32_t n,
                              uint32_t limit) const;
    // A part of that parse, for running the parts of one input side by side:
    // the steps from `from` (0 the start) while before `stop`, written at
    // dst (the leading bytes included when from is 0) within room - 12
    // bytes, and counted beyond. Every step depends only on its position, so where the parse of
    // the part before ends on one of the marked step positions, the rest of
    // this part's output follows it unchanged.
    static constexpr uint32_t SpanMarks = 64;
    struct StepMark {
        uint32_t position;
        uint64_t out;        // output bytes of the part before the step
    };
    struct Span {
        uint32_t from = 0;
        uint32_t stop = 0;
        uint32_t end = 0;    // the first step position at or after stop
        uint64_t out = 0;    // output bytes
        bool sound = false;  // false: nothing to match
        bool whole = false;  // all output written (else only counted past the room)
        uint32_t markCount = 0;
        StepMark marks[SpanMarks];
    };
    void encodeSpan(uint32_t minWords, bool align, const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t room,
                    Span& span) const;
    // Restores n coded bytes into dst (room for dstCapacity bytes); -1 when
    // the input is damaged or the window is empty (nothing can refer to it).
    int32_t decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity);

    // Audio segments enter the window at once, all others are queued until
    // flush (the end of the block). The memory must stay valid until then.
    void submit(const uint8_t* start, uint32_t length, uint32_t segmentType);
    void flush();
    void wipe();
    // A block's additions can be taken back until its flush: beginBlock
    // marks the window as it is, abandonBlock returns to that mark (the
    // queue is dropped, audio entered since is taken out again).
    void beginBlock();
    void abandonBlock();

    // Window plus hash table bytes of a method (0 basic, 1 improved,
    // 2 advanced).
    static uint32_t memory(uint32_t method);
    // What a decoder sharing its inserts (shareInsertsWith) adds.
    static constexpr uint32_t SharedInsertBytes = 1u << 22;

    // Long runs of window positions are entered into the hash table with
    // the help of the pool's idle threads (null: alone); the table ends up
    // the same either way.
    void shareInsertsWith(WorkerPool* pool);

    uint32_t windowSize() const { return window; }
    uint32_t writePosition() const { return writePos; }
    bool isEmpty() const { return empty; }
    const uint8_t* ringData() const { return ring.get(); }
    const uint32_t* hashTable() const { return table.get(); }

private:
    uint32_t hashAt(const uint8_t* x) const;
    void addToWindow(const uint8_t* start, uint32_t length);
    void insertPositions(uint32_t from, uint32_t to);
    void insertPlain(uint32_t from, uint32_t to);
    struct SharedInsert;
    bool insertShared(uint32_t from, uint32_t to);
    struct Settings {
        uint32_t minWords;
        uint32_t maxWords;
        bool aligned;
        uint8_t escape1;
        uint8_t escape2;
    };
    uint32_t matchWords(const Settings& settings, const uint8_t* src, uint32_t n, uint32_t p, uint32_t r) const;
    uint32_t encodeWith(const Settings& settings, const uint8_t* src, uint8_t* dst, uint32_t n,
                        uint32_t limit) const;
    template <bool Marking>
    bool parse(const Settings& settings, const uint8_t* src, uint32_t n, uint32_t& p, uint32_t stop, uint8_t* dst,
               uint32_t& out, uint32_t bound, Span* marks) const;

    struct Pending {
        const uint8_t* start;
        uint32_t length;
    };

    bool wordMode;
    uint32_t window;
    uint32_t hashEntries;
    uint32_t firstHashable;
    struct FreeMemory {
        void operator()(void* p) const { std::free(p); }
    };
    static void* allocateLarge(size_t bytes, bool largePages = true);

    std::unique_ptr<uint8_t[], FreeMemory> ring;  // window + 8 mirror bytes
    std::unique_ptr<uint32_t[], FreeMemory> table;
    uint32_t writePos = 0;
    uint32_t addedSinceRehash = 0;
    bool empty = true;
    uint32_t minWords = DefaultMinWords;
    uint32_t maxWords = DefaultMinWords + 0x3FFFFE;
    bool aligned = false;
    uint8_t escape1 = 0x03;
    uint8_t escape2 = 0xC5;
    Pending queue[QueueSlots] = {};
    uint32_t queueCount = 0;  // top bit: the queue wrapped

    // The window as beginBlock found it, copied before the block's first
    // audio segment changes it.
    struct Mark {
        std::unique_ptr<uint8_t[], FreeMemory> ring;
        std::unique_ptr<uint32_t[], FreeMemory> table;
        uint32_t writePos = 0;
        uint32_t addedSinceRehash = 0;
        bool empty = true;
        bool copied = false;
    };
    void copyForMark();
    Mark mark;
    // Only a coder that marks its blocks can take one back; the others (the
    // decoder) never copy the window.
    bool marking = false;
    WorkerPool* helpers = nullptr;
    uint32_t sharedBackOff = 0;  // runs to enter alone before helpers are asked again
    std::unique_ptr<uint64_t[], FreeMemory> insertEntries;  // a shared insert's positions, grouped
};
