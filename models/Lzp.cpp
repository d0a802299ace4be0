#include "models/Lzp.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "platform/WorkerPool.h"

namespace {

constexpr uint32_t MaxLengthCode = 0x3FFFFE;

// Four bytes, the first the lowest (one load on a little-endian machine).
uint32_t load32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Length code: one byte below 128, two bytes up to 0x2FFF, else three.
uint32_t writeLengthCode(uint8_t* dst, uint32_t code) {
    if (code < 128) {
        dst[0] = static_cast<uint8_t>(code);
        return 1;
    }
    if (code <= 0x2FFF) {
        dst[0] = static_cast<uint8_t>(0x80 | (code & 0x3F));
        dst[1] = static_cast<uint8_t>(code >> 6);
        return 2;
    }
    dst[0] = static_cast<uint8_t>(0xC0 | (code & 0x3F));
    dst[1] = static_cast<uint8_t>(code >> 6);
    dst[2] = static_cast<uint8_t>(code >> 14);
    return 3;
}

// Zero bytes that make a token of tokenBytes a multiple of 4 bytes long.
uint32_t alignmentPadding(uint32_t tokenBytes) { return (4 - (tokenBytes & 3)) & 3; }

// Writes escape pair, code and (when aligned) the padding; returns its size.
uint32_t writeMatchToken(uint8_t* dst, uint8_t e1, uint8_t e2, uint32_t code, bool aligned) {
    dst[0] = e1;
    dst[1] = e2;
    uint32_t size = 2 + writeLengthCode(dst + 2, code);
    if (aligned) {
        for (uint32_t pad = alignmentPadding(size); pad != 0; --pad) dst[size++] = 0;
    }
    return size;
}

// The escape pair as data: the pair, a 0 code and (aligned) three zeros.
uint32_t writeEscapedPair(uint8_t* dst, uint8_t e1, uint8_t e2, bool aligned) {
    dst[0] = e1;
    dst[1] = e2;
    dst[2] = 0;
    if (!aligned) return 3;
    dst[3] = dst[4] = dst[5] = 0;
    return 6;
}

// What the decoder finds at an input position.
enum class TokenKind { Literal, EscapedPair, Match, Damaged };

// Reads the token at ip (advancing ip past it): a literal byte, the escape
// pair as data, or a match with its length code.
TokenKind readToken(const uint8_t* src, uint32_t n, uint32_t& ip, uint8_t e1, uint8_t e2, bool aligned,
                    uint32_t& code) {
    if (n - ip < 3 || src[ip] != e1 || src[ip + 1] != e2) return TokenKind::Literal;
    const uint32_t start = ip;
    const uint32_t a = src[ip + 2];
    ip += 3;
    uint32_t extra = 0;
    if (a >= 0xC0)
        extra = 2;
    else if (a >= 0x80)
        extra = 1;
    if (a == 0) {
        code = 0;
    } else {
        if (n - ip < extra) return TokenKind::Damaged;
        code = a & (extra == 0 ? 0x7F : 0x3F);
        if (extra >= 1) code += uint32_t{src[ip]} << 6;
        if (extra == 2) code += uint32_t{src[ip + 1]} << 14;
        ip += extra;
    }
    if (aligned) {
        uint32_t pad = a == 0 ? 3 : alignmentPadding(ip - start);
        if (n - ip < pad) return TokenKind::Damaged;
        for (; pad != 0; --pad)
            if (src[ip++] != 0) return TokenKind::Damaged;
    }
    return a == 0 ? TokenKind::EscapedPair : TokenKind::Match;
}

}  // namespace

// ------------------------------------------------------------- LzpFilter

LzpFilter::LzpFilter(uint32_t* tableMemory)
    : ownTable(tableMemory == nullptr ? std::make_unique<uint32_t[]>(TableEntries) : nullptr),
      table(tableMemory == nullptr ? ownTable.get() : tableMemory),
      minMatch(DefaultMinMatch),
      maxMatch(DefaultMinMatch + MaxLengthCode),
      escape1(DefaultEscape1),
      escape2(DefaultEscape2) {
    // A table of its own starts zeroed: nothing to clear before the first call.
    if (ownTable) nextBase = 1;
}

LzpFilter::~LzpFilter() = default;

void LzpFilter::clear() {
    std::fill(table, table + TableEntries, 0u);
    nextBase = ownTable ? 1 : 0;
}

// The value a decode call adds to the positions it enters: entries below it
// are from earlier calls and read as empty. A lent table (base 0) is
// cleared, and so is an own one whose values would run past 32 bits.
uint32_t LzpFilter::decodingBase(uint32_t dstCapacity) {
    if (nextBase == 0 || uint64_t{nextBase} + dstCapacity >= UINT32_MAX) clear();
    return nextBase;
}

namespace {
// Context of position p: the two bytes before it.
inline uint32_t pairContext(const uint8_t* data, uint32_t p) {
    return uint32_t{data[p - 1]} << 8 | data[p - 2];
}
}  // namespace

// Length of the match of p against the predicted position r (0 when there
// is none): at least 8 equal bytes and a total of minMatch, at most
// min(remaining, p - r, maxMatch) - 1 bytes.
uint32_t LzpFilter::matchLength(const uint8_t* src, uint32_t n, uint32_t p, uint32_t r) const {
    if (r == 0 || n - p < minMatch) return 0;
    const uint32_t bound = std::min({n - p, p - r, maxMatch}) - 1;
    if (bound < minMatch || std::memcmp(src + p, src + r, 8) != 0) return 0;
    uint32_t m = 8;
    while (m < bound && src[p + m] == src[r + m]) ++m;
    return m >= minMatch ? m : 0;
}

uint32_t LzpFilter::encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit, bool words) {
    clear();
    nextBase = 0;  // the table holds plain positions now
    const uint32_t shortest = words ? 64 : (minMatch + 2) * 4;
    const uint32_t margin = words ? 8 : 6;
    const uint32_t room = std::min(limit, n);
    if (n < shortest || room <= margin) return 0;
    const uint32_t bound = room - margin;  // the output must stay below it
    const uint32_t minWordsCode = minMatch / 4;

    dst[0] = src[0];
    dst[1] = src[1];
    uint32_t out = 2;
    uint32_t p = 2;
    while (p < n) {
        const uint32_t ctx = pairContext(src, p);
        const uint32_t r = table[ctx];
        uint32_t m = matchLength(src, n, p, r);
        if (m != 0) {
            // A longer match one byte later wins over this one.
            const uint32_t r1 = table[pairContext(src, p + 1)];
            if (r1 != 0 && r1 != r && matchLength(src, n, p + 1, r1) > m + 1) m = 0;
        }
        if (m != 0) {
            if (words) {
                const uint32_t w = m / 4;
                out += writeMatchToken(dst + out, escape1, escape2, w - minWordsCode + 1, true);
                p += w * 4;
            } else {
                out += writeMatchToken(dst + out, escape1, escape2, m - minMatch + 1, false);
                p += m;
            }
        } else {
            table[ctx] = p;
            const uint8_t b = src[p];
            if (b == escape1 && p + 2 < n && src[p + 1] == escape2) {
                table[pairContext(src, p + 1)] = p + 1;
                out += writeEscapedPair(dst + out, escape1, escape2, words);
                p += 2;
            } else {
                dst[out++] = b;
                p += 1;
            }
        }
        if (out >= bound) return 0;
    }
    return out;
}

int32_t LzpFilter::decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity, bool words) {
    dstCapacity = std::min(dstCapacity, 0x7FFFFFFFu);
    const uint32_t base = decodingBase(dstCapacity);
    const int32_t r = decodeFrom(base, src, dst, n, dstCapacity, words);
    // Every entry of this call is below base + the output reached.
    if (ownTable) nextBase = base + (r >= 0 ? static_cast<uint32_t>(r) : dstCapacity) + 1;
    return r;
}

int32_t LzpFilter::decodeFrom(uint32_t base, const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity,
                              bool words) {
    const uint32_t head = std::min(n, 2u);
    if (n > 0x7FFFFFFF) return -1;
    if (dstCapacity < head) return -1;
    if (head != 0) std::memcpy(dst, src, head);
    uint32_t ip = head;
    uint32_t op = head;
    const uint32_t minWordsCode = minMatch / 4;
    while (ip < n) {
        // Bytes before the next escape byte are literals, each entered in
        // the table under the two bytes before it (kept in registers).
        const void* found = std::memchr(src + ip, escape1, n - ip);
        const uint32_t run = (found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - src) : n) - ip;
        if (run != 0 && op >= 2) {
            if (run > dstCapacity - op) return -1;
            uint32_t before2 = dst[op - 2];
            uint32_t before1 = dst[op - 1];
            for (const uint32_t end = op + run; op < end; ++op, ++ip) {
                const uint32_t b = src[ip];
                table[before1 << 8 | before2] = base + op;
                dst[op] = static_cast<uint8_t>(b);
                before2 = before1;
                before1 = b;
            }
            if (ip == n) break;
        }
        uint32_t code = 0;
        switch (readToken(src, n, ip, escape1, escape2, words, code)) {
        case TokenKind::Damaged:
            return -1;
        case TokenKind::Literal:
            if (op >= dstCapacity) return -1;
            table[pairContext(dst, op)] = base + op;
            dst[op++] = src[ip++];
            break;
        case TokenKind::EscapedPair:
            if (dstCapacity - op < 2) return -1;
            table[pairContext(dst, op)] = base + op;
            dst[op++] = escape1;
            table[pairContext(dst, op)] = base + op;
            dst[op++] = escape2;
            break;
        case TokenKind::Match: {
            const uint64_t length = words ? (uint64_t{code} + minWordsCode - 1) * 4 : uint64_t{code} + minMatch - 1;
            const uint32_t entry = table[pairContext(dst, op)];
            const uint32_t r = entry >= base ? entry - base : 0;
            if (r == 0 || r >= op || length > dstCapacity - op) return -1;
            // A match may overlap its own output (a period of op - r bytes).
            if (op - r >= length)
                std::memcpy(dst + op, dst + r, static_cast<size_t>(length));
            else
                for (uint32_t i = 0; i < length; ++i) dst[op + i] = dst[r + i];
            op += static_cast<uint32_t>(length);
            break;
        }
        }
    }
    return static_cast<int32_t>(op);
}

uint32_t LzpFilter::encodeBytes(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit) {
    return encode(src, dst, n, limit, false);
}

int32_t LzpFilter::decodeBytes(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity) {
    return decode(src, dst, n, dstCapacity, false);
}

uint32_t LzpFilter::encodeWords(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit) {
    return encode(src, dst, n, limit, true);
}

int32_t LzpFilter::decodeWords(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity) {
    return decode(src, dst, n, dstCapacity, true);
}

// ------------------------------------------------------------ HistoryLzp

namespace {
constexpr size_t LargePage = size_t{1} << 21;
}  // namespace

// The hash table (and the encoder's window) are read at random places; on
// large pages their lookups need far fewer address translations. Memory
// read in runs is left on small pages: first touching large pages can be
// much slower (the system may first have to gather them).
void* HistoryLzp::allocateLarge(size_t bytes, bool largePages) {
    void* memory = nullptr;
    const size_t alignment = bytes >= LargePage ? LargePage : alignof(std::max_align_t);
    if (posix_memalign(&memory, alignment, bytes) != 0 || memory == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (largePages && bytes >= LargePage) madvise(memory, bytes & ~(LargePage - 1), MADV_HUGEPAGE);
#endif
    return memory;
}

HistoryLzp::HistoryLzp(bool words, uint32_t windowSize, bool scatteredReads)
    : wordMode(words),
      window(std::max(windowSize, 1024u)),
      hashEntries(words ? 1u << 21 : 1u << 17),
      firstHashable(words ? 8 : 3),
      ring(static_cast<uint8_t*>(allocateLarge(size_t{window} + 8, scatteredReads))),
      table(static_cast<uint32_t*>(allocateLarge(size_t{hashEntries} * 4))) {
    reset();
}

void HistoryLzp::reset() {
    configure(0, false, 0);
    std::memset(ring.get(), 0, size_t{window} + 8);
    std::fill(table.get(), table.get() + hashEntries, 0u);
    empty = true;
    queueCount = 0;
    writePos = 0;
    addedSinceRehash = 0;
}

void HistoryLzp::configure(uint32_t words, bool align, uint16_t escape) {
    minWords = words == 0 ? DefaultMinWords : words;
    maxWords = minWords + MaxLengthCode;
    aligned = align;
    if (escape == 0) escape = DefaultEscape;
    escape1 = static_cast<uint8_t>(escape);
    escape2 = static_cast<uint8_t>(escape >> 8);
}

uint32_t HistoryLzp::memory(uint32_t method) {
    switch (method) {
    case 1: return ImprovedWindow + (1u << 17) * 4;
    case 2: return AdvancedWindow + (1u << 21) * 4;
    default: return 0;
    }
}

// Hash of the bytes just before x.
uint32_t HistoryLzp::hashAt(const uint8_t* x) const {
    if (!wordMode) return ((uint32_t{x[-3]} << 13) ^ (uint32_t{x[-2]} << 8) ^ x[-1]) & 0x1FFFF;
    const uint32_t u = load32(x - 4);
    const uint32_t v = load32(x - 8);
    return ((u >> 13) ^ u ^ (((v >> 15) ^ v) << 11)) & 0x1FFFFF;
}

void HistoryLzp::insertPositions(uint32_t from, uint32_t to) {
    from = std::max(from, firstHashable);
    if (from >= to || insertShared(from, to)) return;
    insertPlain(from, to);
}

void HistoryLzp::insertPlain(uint32_t from, uint32_t to) {
    const uint8_t* base = ring.get();
    for (uint32_t x = from; x < to; ++x) table[hashAt(base + x)] = x;
}

namespace {
// Runs of positions from this length on are entered with helpers, in
// rounds of at most SharedRoundPositions.
constexpr uint32_t SharedInsertMin = 1u << 18;
constexpr uint32_t SharedRoundPositions = HistoryLzp::SharedInsertBytes / 8;
// Runs entered the plain way after helpers proved of no use.
constexpr uint32_t SharedBackOffRuns = 8;
// A round: its positions in InsertPieces consecutive pieces, each grouped
// by the InsertRegions table regions their hashes fall in; then each
// region's entries stored, piece by piece, so that every slot still takes
// the last position with its hash.
constexpr uint32_t InsertPieces = 8;
constexpr uint32_t InsertRegions = 8;
constexpr uint32_t WordHashBits = 21;
constexpr uint32_t RegionShift = WordHashBits - 3;
static_assert(InsertRegions == 1u << (WordHashBits - RegionShift));
constexpr uint64_t HashMask = (uint64_t{1} << WordHashBits) - 1;
}  // namespace

struct HistoryLzp::SharedInsert {
    const HistoryLzp& owner;
    uint32_t from;
    uint64_t* entries;          // (position << WordHashBits) | hash, of the round
    uint32_t bound[InsertPieces + 1];
    uint32_t start[InsertPieces][InsertRegions + 1];  // of each piece's groups in entries
    std::atomic<uint32_t> next[2] = {0, 0};
    std::atomic<uint32_t> finished[2] = {0, 0};

    SharedInsert(const HistoryLzp& lzp, uint32_t first, uint32_t end, uint64_t* memory)
        : owner(lzp), from(first), entries(memory) {
        for (uint32_t s = 0; s <= InsertPieces; ++s)
            bound[s] = first + static_cast<uint32_t>(uint64_t{end - first} * s / InsertPieces);
    }

    void groupPiece(uint32_t s) {
        const uint8_t* base = owner.ring.get();
        uint32_t count[InsertRegions] = {};
        for (uint32_t x = bound[s]; x < bound[s + 1]; ++x) ++count[owner.hashAt(base + x) >> RegionShift];
        uint32_t at = bound[s] - from;
        uint32_t cursor[InsertRegions];
        for (uint32_t r = 0; r < InsertRegions; ++r) {
            start[s][r] = cursor[r] = at;
            at += count[r];
        }
        start[s][InsertRegions] = at;
        for (uint32_t x = bound[s]; x < bound[s + 1]; ++x) {
            const uint32_t h = owner.hashAt(base + x);
            entries[cursor[h >> RegionShift]++] = uint64_t{x} << WordHashBits | h;
        }
    }

    void storeRegion(uint32_t r) const {
        uint32_t* slots = owner.table.get();
        for (uint32_t s = 0; s < InsertPieces; ++s)
            for (uint32_t i = start[s][r]; i < start[s][r + 1]; ++i)
                slots[entries[i] & HashMask] = static_cast<uint32_t>(entries[i] >> WordHashBits);
    }

    // What one thread did of a round: its items and the time they took.
    struct Share {
        uint32_t items = 0;
        std::chrono::steady_clock::duration busy{};
    };

    // Takes items of both steps until none is left; the regions wait until
    // every piece is grouped.
    Share work() {
        using Clock = std::chrono::steady_clock;
        Share own;
        for (uint32_t s; (s = next[0].fetch_add(1, std::memory_order_relaxed)) < InsertPieces;) {
            const Clock::time_point start = Clock::now();
            groupPiece(s);
            finished[0].fetch_add(1, std::memory_order_release);
            own.busy += Clock::now() - start;
            ++own.items;
        }
        while (finished[0].load(std::memory_order_acquire) != InsertPieces) std::this_thread::yield();
        for (uint32_t r; (r = next[1].fetch_add(1, std::memory_order_relaxed)) < InsertRegions;) {
            const Clock::time_point start = Clock::now();
            storeRegion(r);
            finished[1].fetch_add(1, std::memory_order_release);
            own.busy += Clock::now() - start;
            ++own.items;
        }
        return own;
    }

    static void help(void* context) { static_cast<SharedInsert*>(context)->work(); }
};

void HistoryLzp::shareInsertsWith(WorkerPool* pool) {
    helpers = pool != nullptr && pool->size() >= 2 && wordMode ? pool : nullptr;
    if (helpers == nullptr || insertEntries) return;
    // Touched now, while no block waits for the window.
    try {
        insertEntries.reset(static_cast<uint64_t*>(allocateLarge(size_t{SharedRoundPositions} * 8)));
        std::memset(insertEntries.get(), 0, size_t{SharedRoundPositions} * 8);
    } catch (const std::bad_alloc&) {
        helpers = nullptr;
    }
}

// Enters positions [from, to) (from >= firstHashable) with the helpers;
// false when it is not worth it or not possible (nothing entered then).
bool HistoryLzp::insertShared(uint32_t from, uint32_t to) {
    if (helpers == nullptr || !insertEntries || to - from < SharedInsertMin) return false;
    if (sharedBackOff != 0) {
        --sharedBackOff;
        return false;
    }
    const uint32_t rounds = (to - from + SharedRoundPositions - 1) / SharedRoundPositions;
    const uint32_t offers = std::min(helpers->size() - 1, InsertRegions - 1);
    for (uint32_t k = 0; k < rounds; ++k) {
        const uint32_t first = from + static_cast<uint32_t>(uint64_t{to - from} * k / rounds);
        const uint32_t end = from + static_cast<uint32_t>(uint64_t{to - from} * (k + 1) / rounds);
        SharedInsert round(*this, first, end, insertEntries.get());
        SharedPart parts[InsertRegions - 1];
        bool offered[InsertRegions - 1] = {};
        bool anyOffered = false;
        for (uint32_t h = 0; h < offers; ++h) {
            parts[h] = SharedPart{&SharedInsert::help, &round};
            offered[h] = helpers->share(parts[h]);
            anyOffered = anyOffered || offered[h];
        }
        if (!anyOffered) {
            // Nobody can help (the pool is stopping or full of shared work).
            insertPlain(first, end);
            continue;
        }
        const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        const SharedInsert::Share own = round.work();
        while (round.finished[1].load(std::memory_order_acquire) != InsertRegions) std::this_thread::yield();
        for (uint32_t h = 0; h < offers; ++h)
            if (offered[h]) helpers->unshare(parts[h]);
        // No helper came (this thread took the extra steps alone), or the
        // ones that came kept it waiting longer than it worked (they are
        // short of processor time): the next runs are entered the plain way.
        if (own.items == InsertPieces + InsertRegions || std::chrono::steady_clock::now() - started > 2 * own.busy)
            sharedBackOff = SharedBackOffRuns;
    }
    return true;
}

void HistoryLzp::addToWindow(const uint8_t* start, uint32_t length) {
    if (length < 128) return;
    if (writePos >= window) writePos = 0;
    if (length > window) {
        start += length - window;
        length = window;
    }
    addedSinceRehash += length;
    uint8_t* base = ring.get();
    // New data lies in [firstFrom, firstTo) and, after a wrap, [0, secondTo).
    uint32_t firstFrom = 0, firstTo = 0, secondTo = 0;
    if (empty || length + 1024 >= window) {
        std::memcpy(base, start, length);
        firstTo = length;
        writePos = length + 1024 < window ? length : 0;
    } else if (length > window - writePos) {
        const uint32_t head = window - writePos;
        std::memcpy(base + writePos, start, head);
        std::memcpy(base, start + head, length - head);
        firstFrom = writePos;
        firstTo = window;
        secondTo = length - head;
        writePos = secondTo;
    } else {
        std::memcpy(base + writePos, start, length);
        firstFrom = writePos;
        firstTo = writePos + length;
        writePos += length;
    }
    std::memcpy(base + window, base, 8);
    if (addedSinceRehash > 3 * window) {
        std::fill(table.get(), table.get() + hashEntries, 0u);
        insertPositions(0, window);
        addedSinceRehash = 0;
    } else {
        insertPositions(firstFrom, firstTo);
        insertPositions(0, secondTo);
    }
    empty = false;
}

void HistoryLzp::submit(const uint8_t* start, uint32_t length, uint32_t segmentType) {
    if (segmentType == AudioSegmentType) {
        if (length >= 128 && marking && !mark.copied) copyForMark();
        addToWindow(start, length);
        return;
    }
    if (length <= 15) return;
    const uint32_t count = queueCount & ~QueueOverflow;
    const bool wrapped = (queueCount & QueueOverflow) != 0;
    if (count != 0 || wrapped) {
        Pending& last = queue[count != 0 ? count - 1 : QueueSlots - 1];
        if (last.start + last.length == start) {
            last.length += length;
            return;
        }
    }
    queue[count] = Pending{start, length};
    queueCount = count + 1 == QueueSlots ? QueueOverflow : (queueCount + 1);
}

void HistoryLzp::flush() {
    const uint32_t count = queueCount & ~QueueOverflow;
    if ((queueCount & QueueOverflow) != 0) {
        for (uint32_t i = count; i < QueueSlots; ++i) addToWindow(queue[i].start, queue[i].length);
    }
    for (uint32_t i = 0; i < count; ++i) addToWindow(queue[i].start, queue[i].length);
    queueCount = 0;
}

void HistoryLzp::wipe() {
    std::memset(ring.get(), 0, size_t{window} + 8);
    if (mark.ring) std::memset(mark.ring.get(), 0, size_t{window} + 8);
}

void HistoryLzp::beginBlock() {
    marking = true;
    mark.writePos = writePos;
    mark.addedSinceRehash = addedSinceRehash;
    mark.empty = empty;
    mark.copied = false;
}

void HistoryLzp::copyForMark() {
    if (!mark.ring) {
        mark.ring.reset(static_cast<uint8_t*>(allocateLarge(size_t{window} + 8)));
        mark.table.reset(static_cast<uint32_t*>(allocateLarge(size_t{hashEntries} * 4)));
    }
    std::memcpy(mark.ring.get(), ring.get(), size_t{window} + 8);
    std::memcpy(mark.table.get(), table.get(), size_t{hashEntries} * 4);
    mark.copied = true;
}

void HistoryLzp::abandonBlock() {
    queueCount = 0;
    if (mark.copied) {
        std::memcpy(ring.get(), mark.ring.get(), size_t{window} + 8);
        std::memcpy(table.get(), mark.table.get(), size_t{hashEntries} * 4);
        mark.copied = false;
    }
    writePos = mark.writePos;
    addedSinceRehash = mark.addedSinceRehash;
    empty = mark.empty;
}

// Equal 4-byte words of src at p and the ring at r (wrapping at the window
// end), at most min(maxWords, whole words left); 0 below minWords.
uint32_t HistoryLzp::matchWords(const Settings& settings, const uint8_t* src, uint32_t n, uint32_t p,
                                uint32_t r) const {
    const uint8_t* base = ring.get();
    if (n - p < 8 || std::memcmp(src + p, base + r, 8) != 0) return 0;
    const uint32_t most = std::min(settings.maxWords, (n - p) / 4);
    uint32_t words = 0;
    uint32_t pos = r;
    while (words < most && std::memcmp(src + p + 4 * words, base + pos, 4) == 0) {
        ++words;
        pos += 4;
        if (pos >= window) pos -= window;
    }
    return words >= settings.minWords ? words : 0;
}

uint32_t HistoryLzp::encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t limit) {
    return encodeWith(Settings{minWords, maxWords, aligned, escape1, escape2}, src, dst, n, limit);
}

uint32_t HistoryLzp::encodeConfigured(uint32_t words, bool align, const uint8_t* src, uint8_t* dst, uint32_t n,
                                      uint32_t limit) const {
    const uint32_t least = words == 0 ? DefaultMinWords : words;
    const Settings settings{least, least + MaxLengthCode, align, static_cast<uint8_t>(DefaultEscape),
                            static_cast<uint8_t>(DefaultEscape >> 8)};
    return encodeWith(settings, src, dst, n, limit);
}

uint32_t HistoryLzp::encodeWith(const Settings& settings, const uint8_t* src, uint8_t* dst, uint32_t n,
                                uint32_t limit) const {
    const uint32_t room = std::min(limit, n);
    if (empty || n < 32 || n / 8 < settings.minWords || room <= 12) return 0;
    const uint32_t bound = room - 12;
    std::memcpy(dst, src, firstHashable);
    uint32_t out = firstHashable;
    uint32_t p = firstHashable;
    return parse<false>(settings, src, n, p, n, dst, out, bound, nullptr) ? out : 0;
}

// The steps of the parse from p while p < stop (all of them depend on p
// alone), written at dst + out; false as soon as out reaches bound. With
// Marking the first SpanMarks step positions and their output offsets go
// to marks.
template <bool Marking>
bool HistoryLzp::parse(const Settings& settings, const uint8_t* src, uint32_t n, uint32_t& p, uint32_t stop,
                       uint8_t* dst, uint32_t& out, uint32_t bound, Span* marks) const {
    const uint32_t minWords = settings.minWords;
    const bool aligned = settings.aligned;
    const uint8_t escape1 = settings.escape1;
    const uint8_t escape2 = settings.escape2;
    const uint32_t* slots = table.get();
    const uint8_t* base = ring.get();
    // Only a window far beyond the caches is worth the prefetches.
    const bool farMemory = window > (1u << 22);
    constexpr uint32_t Ahead = 16;     // slots are fetched this many bytes early,
    constexpr uint32_t RingAhead = 6;  // the window bytes they point to this many
    // Marking, the parse goes on past the room, counting the output only.
    uint8_t sink[16];
    bool counting = false;
    while (p < stop) {
        if constexpr (Marking) {
            if (marks->markCount < SpanMarks) marks->marks[marks->markCount++] = StepMark{p, out};
        }
        uint8_t* const at = Marking && counting ? sink : dst + out;
        // Prefetches (hints only): the slot a few bytes on, and the window
        // bytes that the slot a little closer points to.
        if (farMemory && p + Ahead <= n) {
            __builtin_prefetch(slots + hashAt(src + p + Ahead));
            __builtin_prefetch(base + slots[hashAt(src + p + RingAhead)]);
        }
        const uint32_t words = matchWords(settings, src, n, p, slots[hashAt(src + p)]);
        if (words != 0) {
            out += writeMatchToken(at, escape1, escape2, words - minWords + 1, aligned);
            p += 4 * words;
        } else if (src[p] == escape1 && p + 1 < n && src[p + 1] == escape2) {
            out += writeEscapedPair(at, escape1, escape2, aligned);
            p += 2;
        } else {
            *at = src[p++];
            ++out;
        }
        if (out >= bound) {
            if constexpr (!Marking) return false;
            counting = true;
        }
    }
    return !counting;
}

void HistoryLzp::encodeSpan(uint32_t words, bool align, const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t room,
                            Span& span) const {
    const uint32_t least = words == 0 ? DefaultMinWords : words;
    const Settings settings{least, least + MaxLengthCode, align, static_cast<uint8_t>(DefaultEscape),
                            static_cast<uint8_t>(DefaultEscape >> 8)};
    span.sound = false;
    span.markCount = 0;
    if (empty || n < 32 || room <= 12 || span.stop > n || (span.from != 0 && span.from < firstHashable)) return;
    uint32_t p = span.from;
    uint32_t out = 0;
    if (p == 0) {
        if (room <= firstHashable + 12) return;
        std::memcpy(dst, src, firstHashable);
        out = p = firstHashable;
    }
    span.whole = parse<true>(settings, src, n, p, span.stop, dst, out, room - 12, &span);
    span.sound = true;
    span.end = p;
    span.out = out;
}

int32_t HistoryLzp::decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity) {
    if (empty || n > 0x7FFFFFFF) return -1;
    dstCapacity = std::min(dstCapacity, 0x7FFFFFFFu);
    const uint32_t head = std::min(n, firstHashable);
    if (dstCapacity < head) return -1;
    if (head != 0) std::memcpy(dst, src, head);
    const uint8_t* base = ring.get();
    uint32_t ip = head;
    uint32_t op = head;
    while (ip < n) {
        // Bytes before the next escape byte are literals: copied as a run.
        const void* found = std::memchr(src + ip, escape1, n - ip);
        const uint32_t run = (found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - src) : n) - ip;
        if (run != 0) {
            if (run > dstCapacity - op) return -1;
            std::memcpy(dst + op, src + ip, run);
            ip += run;
            op += run;
            if (ip == n) break;
        }
        uint32_t code = 0;
        switch (readToken(src, n, ip, escape1, escape2, aligned, code)) {
        case TokenKind::Damaged:
            return -1;
        case TokenKind::Literal:
            if (op >= dstCapacity) return -1;
            dst[op++] = src[ip++];
            break;
        case TokenKind::EscapedPair:
            if (dstCapacity - op < 2) return -1;
            dst[op++] = escape1;
            dst[op++] = escape2;
            break;
        case TokenKind::Match: {
            const uint64_t length = (uint64_t{code} + minWords - 1) * 4;
            if (length > dstCapacity - op) return -1;
            // The window's bytes from the predicted position on, wrapping
            // at its end (every slot holds a position inside it).
            uint32_t pos = table[hashAt(dst + op)];
            for (uint32_t left = static_cast<uint32_t>(length); left != 0; pos = 0) {
                const uint32_t piece = std::min(left, window - pos);
                std::memcpy(dst + op, base + pos, piece);
                op += piece;
                left -= piece;
            }
            break;
        }
        }
    }
    return static_cast<int32_t>(op);
}
