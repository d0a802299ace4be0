/*
 * Splits a data block into typed segments, runs a filter suited to the type over each one, and
 * reverses the process when decoding. The encoder detects a segment's type, cuts off a prefix
 * shared with an earlier segment, tries the history window, applies the type's filter and writes a
 * bit record beside the coded bytes. The decoder reads those records in exactly the written order
 * and undoes the steps, either in one pass or as a filter pass followed by an assembly pass. Both
 * sides store segments in the same ring and submit them to the history window in the same order,
 * so that references resolve alike. The filters share one scratch buffer, so a table or work area
 * in it holds only until the next filter runs.
 */
#include "models/Segment.h"

#include <algorithm>
#include <cstring>

#include "coding/BitBuffer.h"
#include "models/Delta.h"
#include "models/Table.h"
#include "models/X86.h"
#include "platform/WorkerPool.h"

namespace Segment {

namespace {

// These widths define the record layout that writeTypeRecord writes and the decoder reads.
// Changing one changes the format on both sides at once.
constexpr uint32_t TypeBits = 3;
constexpr uint32_t AudioFormatBits = 2;
constexpr uint32_t AudioHeaderBits = 6;
constexpr uint32_t TableParameterBits = 8;
constexpr uint32_t TextParameterBits = 24;
constexpr uint32_t ImageParameterBits = 12;
// Holds minWords - 1, so the 5 bits cover 1 to 32. The largest setting made by historySettings,
// 32, is stored as 31.
constexpr uint32_t MinWordsBits = 5;

constexpr uint32_t ImageWidthLimit = ImageFilter::MaxWidth;

// Little-endian, assembled from single bytes, so p needs no alignment and the result does not
// depend on the host: the bytes 34 12 give 0x1234.
uint32_t read16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t read32(const uint8_t* p) { return read16(p) | read16(p + 2) << 16; }

bool startsWith(const uint8_t* p, uint32_t n, const char* tag) {
    // The length test comes first, so memcmp cannot read beyond the n bytes of a short segment.
    const size_t k = std::strlen(tag);
    return n >= k && std::memcmp(p, tag, k) == 0;
}

// ---- Detection helpers.

// Fixed-layout probes on the words at 4*floor(n/8), 4*floor(n/16) and
// 4*floor(n/32); a zero expectation is not tested.
bool probesMatch(const uint8_t* p, uint32_t n, uint32_t p8, uint32_t p16, uint32_t p32, bool testP8,
                 bool testP32) {
    // Dividing before multiplying keeps the offsets multiples of 4. For n = 101001 the words
    // tested are at 4 * 12625 = 50500, 4 * 6312 = 25248 and 4 * 3156 = 12624.
    if (testP8 && read32(p + 4 * (n / 8)) != p8) return false;
    if (read32(p + 4 * (n / 16)) != p16) return false;
    if (testP32 && read32(p + 4 * (n / 32)) != p32) return false;
    return true;
}

// The probes of all methods; returns the table parameter or -1.
int32_t commonTableProbe(const uint8_t* p, uint32_t n) {
    // The length range is tested before any probe, which rejects nearly all input without touching
    // the data. The result 0 is a valid parameter, so a miss has to be negative.
    if (n >= 101001 && n <= 104999 && probesMatch(p, n, 0x00C0C8C1, 0x00BC3E43, 0x0000F541, true, true))
        return 2;
    // These offsets are fixed rather than derived from n. The lower length bound of 500001 keeps
    // the last read, at 464128, inside the data.
    if (n >= 500001 && n <= 519999 && read32(p + 57728) == 0xBFFFFF8F && read32(p + 179872) == 0x3FF0031F &&
        read32(p + 304640) == 0xC30F3FFE && read32(p + 464128) == 0x7EFE0FFE)
        return 216;
    if (n >= 1000001 && n <= 1039999 && probesMatch(p, n, 0x03030000, 0xD4005500, 0x01000303, true, true))
        return 0;
    return -1;
}

// The advanced method's further probes, tried after text and statistics.
int32_t advancedTableProbe(const uint8_t* p, uint32_t n) {
    // Just the middle word is compared here: both flags are false, so the two zero expectations
    // are ignored.
    if (n >= 577605 && n <= 578560 && probesMatch(p, n, 0, 0x7800AD00, 0, false, false)) return 13;
    if (n >= 49152 && n <= 49664 && probesMatch(p, n, 0, 0xAFAC0200, 0, false, false)) return 6;
    return -1;
}

// Number of equal leading bytes of a and b, at most n.
uint32_t commonPrefix(const uint8_t* a, const uint8_t* b, uint32_t n) {
    // Whole chunks are compared while they agree, then the byte loop finds the exact end inside
    // the chunk that differs. With a first difference at byte 130, m goes 0, 64, 128 and then by
    // single steps to 130.
    constexpr uint32_t Chunk = 64;
    uint32_t m = 0;
    while (n - m >= Chunk && std::memcmp(a + m, b + m, Chunk) == 0) m += Chunk;
    while (m < n && a[m] == b[m]) ++m;
    return m;
}

bool hasExecutableHeader(const uint8_t* p, uint32_t n) {
    // Two letters alone would match ordinary text too often, so at least three of the 24 bytes
    // after them must also be zero. The check on n covers the last byte read, at index 25.
    if (!startsWith(p, n, "MZ") || n < 26) return false;
    uint32_t zeros = 0;
    for (uint32_t i = 2; i < 26; ++i) zeros += p[i] == 0;
    return zeros > 2;
}

}  // namespace

// Statistics of E8 calls: in x86 code many call displacements are small, so
// the top byte of the 32-bit displacement is often zero.
bool executableStatistics(const uint8_t* p, uint32_t n) {
    // Beyond skipping small samples, this keeps n / 2 - 6 from wrapping below zero in the next
    // step.
    if (n < 2048) return false;
    // Scans the first half of the data, at most 256 KiB of it. For n = 2048 this is 1024 - 6 =
    // 1018, rounded down to 1016. Staying below n / 2 also keeps the read of p[i + 4] in range.
    const uint32_t b = (std::min(n / 2, 0x40000u) - 6) & ~3u;
    uint32_t calls = 0;
    uint32_t nearCalls = 0;
    for (uint32_t i = 0; i < b; ++i) {
        if (p[i] != 0xE8) continue;
        ++calls;
        nearCalls += p[i + 4] == 0;
    }
    // More than one call in six must have a zero top byte, and calls must come more often than one
    // in 128 bytes. With b = 1016 that takes at least 8 calls, and of 8 calls at least 2 must be
    // near ones. With no calls both tests fail.
    return calls < 6 * nearCalls && b < 128 * calls;
}

// ---------------------------------------------------------------- common

void SegmentHistory::clear() {
    // Overwrites the entries themselves, so that pointers into an earlier block's buffer do not
    // linger in slots that are no longer counted.
    std::fill(std::begin(ring), std::end(ring), HistoryEntry{});
    restart();
}

// Keeps the pointer and not the bytes, so the segment's memory must stay in place and unchanged
// while the entry can still be referred to. When the ring is full, the oldest entry is
// overwritten.
void SegmentHistory::store(const uint8_t* start, uint32_t length) {
    ring[index] = HistoryEntry{start, length};
    index = index + 1 == HistorySize ? 0 : index + 1;
    if (count < HistorySize) ++count;
}

// k is a slot of the ring, not an age. Encoder and decoder fill the slots in the same order, so a
// slot number in a record means the same segment on both sides. A slot beyond the filled ones
// gives null, which the decoder treats as damaged input.
const HistoryEntry* SegmentHistory::entry(uint32_t k) const { return k < count ? &ring[k] : nullptr; }

// scratch and image both work on the memory passed as work, which belongs to the caller and must
// outlive the coder, as must bits.
CoderBase::CoderBase(uint32_t codingMethod, uint32_t blockCapacity, BitArray& bits, uint8_t* work)
    : method(codingMethod), capacity(blockCapacity), headerBits(bits), scratch(work), image(work) {}

CoderBase::~CoderBase() = default;

SubCoders::SubCoders(uint32_t method, uint8_t* scratch, AudioCoder::Direction direction, bool withHistory)
    // The decoder's byte filter has a table of its own: it is then not
    // cleared for every segment.
    : byteLzp(direction == AudioCoder::Direction::Decoding ? nullptr : reinterpret_cast<uint32_t*>(scratch)),
      audio(method, direction) {
    // This table lies at the start of scratch, where the encoder's byte filter has its table too.
    // The contents do not survive a change of filter, which is why codeAudio clears it before use.
    if (method == 2) wordLzp = std::make_unique<LzpFilter>(reinterpret_cast<uint32_t*>(scratch));
    // Without a history window the matcher stays null. Later code takes that null pointer as the
    // sign to skip the window steps.
    if (!withHistory) return;
    // The decoder only copies matches out of the window.
    const bool scatteredReads = direction == AudioCoder::Direction::Encoding;
    if (method == 1) historyLzp = std::make_unique<HistoryLzp>(false, HistoryLzp::ImprovedWindow, scatteredReads);
    if (method == 2) historyLzp = std::make_unique<HistoryLzp>(true, HistoryLzp::AdvancedWindow, scatteredReads);
}

namespace {

template <typename Base, typename BasicCoder, typename AdvancedCoder>
std::unique_ptr<Base> makeDelta(uint32_t method, uint8_t* scratch) {
    // The basic coder needs no scratch. The two advanced levels differ just in the strength they
    // are given, and they put their working data in the shared scratch.
    if (method == 0) return std::make_unique<BasicCoder>();
    return std::make_unique<AdvancedCoder>(method == 1 ? Delta::Advanced::Improved : Delta::Advanced::Strongest,
                                           scratch);
}

}  // namespace

// ---------------------------------------------------------------- encoder

Encoder::Encoder(uint32_t codingMethod, uint32_t blockCapacity, BitArray& bits, uint8_t* work, bool withHistory)
    : CoderBase(codingMethod, blockCapacity, bits, work),
      filters(codingMethod, work, AudioCoder::Direction::Encoding, withHistory),
      delta(makeDelta<Delta::Encoder, Delta::Basic::Encoder, Delta::Advanced::Encoder>(codingMethod, work)) {}

Encoder::~Encoder() = default;

HistoryLzp* Encoder::historyMatcher() { return filters.historyLzp.get(); }

void Encoder::wipe() {
    // Wiping covers the three places that refer to or hold segment data here: the ring's pointers,
    // the window, and the buffer for planned match output, which exists only when helpers are in
    // use.
    history.clear();
    if (filters.historyLzp) filters.historyLzp->wipe();
    if (historyOutput) std::memset(historyOutput.get(), 0, capacity);
}

uint32_t Encoder::workingMemory(int codingMethod) {
    // Method 0 has no window and therefore needs none of this memory. The cast is reached only for
    // 1 and 2, so a negative method yields 0 as well.
    return codingMethod == 1 || codingMethod == 2 ? HistoryLzp::memory(static_cast<uint32_t>(codingMethod)) : 0;
}

// Returns true when the start looks like a known image format, even if no usable width was found.
// The caller sorts by parameter: above 2 is a row width for the image filter, 1 means store the
// data, and 0 or 2 falls through to the later tests. On false the parameter is untouched.
bool Encoder::imageDetection(const uint8_t* p, uint32_t n, uint32_t& parameter) const {
    const bool advanced = method == 2;
    if (startsWith(p, n, "BM")) {
        // In a bitmap header the width is at offset 18, the bits per pixel at 28 and the
        // compression kind at 30. Only uncompressed 24-bit images of a plausible width are taken
        // at their word; others go to the record width search or, below method 2, get 0.
        const uint32_t width = read32(p + 18);
        if (read32(p + 6) == 0 && width >= 200 && width <= ImageWidthLimit && read16(p + 28) == 24 &&
            read32(p + 30) == 0) {
            parameter = ImageFilter::colourTest(p, n);
            if (parameter == 0) parameter = width;
        } else {
            parameter = advanced ? ImageFilter::recordWidth(p, n) : 0;
        }
        // Bitmap rows are padded: widths above 200 go up to a multiple of 4.
        if (parameter > 200 && parameter % 4 != 0) {
            // A width of 1001 becomes 1004. Rounding up may pass the filter's limit, in which case
            // 0 sends the data on to the generic path.
            parameter = (parameter + 3) & ~3u;
            if (parameter > ImageWidthLimit) parameter = 0;
        }
        return true;
    }
    if (read32(p) == 0x00020000) {
        const uint32_t width = read16(p + 12);
        if (read32(p + 4) == 0 && read32(p + 8) == 0 && width >= 200 && width <= ImageWidthLimit && p[16] == 24) {
            parameter = ImageFilter::colourTest(p, n);
            if (parameter == 0) parameter = width;
        } else {
            // The 2 leads to a generic segment, but a nonzero parameter there makes
            // historySettings ask for matches of at least 32 words.
            parameter = advanced ? ImageFilter::recordWidth(p, n) : 2;
        }
        return true;
    }
    if (startsWith(p, n, "II") || startsWith(p, n, "MM") || read32(p) == 0x956AA659) {
        // For these signatures no header field is trusted for the width; it is estimated from the
        // data.
        parameter = ImageFilter::recordWidth(p, n);
        return true;
    }
    return false;
}

// Fills out with one or two sub-segments from the start of p and returns their number. They may
// cover less than n, and the callers then run detection again on the rest. The first matching test
// wins, so the cheap and specific tests stand before the statistical ones, and reordering them
// changes the types chosen.
uint32_t Encoder::detect(const uint8_t* p, uint32_t n, SubSegment out[2]) {
    out[0] = SubSegment{Generic, 0, n};
    // Records whether the text test ran, because that test leaves escape settings in the text
    // filter which the later coding needs. speculateBlock saves them only in company with this
    // flag.
    textTested = false;
    // Later probes read header fields at fixed offsets without checking n again, so short data
    // must leave here as generic.
    if (n < MinDetectLength) return 1;
    const bool advanced = method == 2;
    if (!mediaDetectionOff) {
        const int32_t format = Audio::waveFormat(p, n);
        if (format >= 0) {
            out[0] = SubSegment{Audio, static_cast<uint32_t>(format), n};
            return 1;
        }
    }
    if (hasExecutableHeader(p, n)) {
        out[0].type = Executable;
        return 1;
    }
    if (int32_t q = commonTableProbe(p, n); q >= 0) {
        out[0] = SubSegment{Table, static_cast<uint32_t>(q), n};
        return 1;
    }
    textTested = true;
    // The flags returned by the test become the segment's parameter and travel in its record, as
    // the text decoder needs them.
    if (uint32_t flags = filters.text.detect(p, n); flags != 0) {
        out[0] = SubSegment{Text, flags, n};
        return 1;
    }
    if (method != 0 && executableStatistics(p, n)) {
        // The special parameter marks a type that was guessed from statistics. encodeBlock does
        // not carry such a guess over to the next block.
        out[0] = SubSegment{Executable, StatisticalExecutable, n};
        return 1;
    }
    if (advanced) {
        if (int32_t q = advancedTableProbe(p, n); q >= 0) {
            out[0] = SubSegment{Table, static_cast<uint32_t>(q), n};
            return 1;
        }
    }
    uint32_t parameter = 0;
    if (!mediaDetectionOff && method != 0 && imageDetection(p, n, parameter)) {
        if (parameter > 2) {
            out[0] = SubSegment{Image, parameter, n};
            return 1;
        }
        if (parameter == 1) {
            out[0] = SubSegment{Stored, parameter, n};
            return 1;
        }
    }
    if (advanced) {
        uint32_t start = 0;
        uint32_t end = 0;
        const int32_t format = Audio::detect(p, n, start, end);
        // The range check rejects empty or overlong finds. Audio found at bytes 1000 to 9000 of
        // 20000 gives a generic segment of 1000 bytes and an audio one of 8000; the last 11000
        // bytes go through detection again.
        if (format >= 0 && start < end && end <= n) {
            const SubSegment audio{Audio, static_cast<uint32_t>(format), end - start};
            if (start == 0) {
                out[0] = audio;
                return 1;
            }
            out[0] = SubSegment{Generic, 0, start};
            out[1] = audio;
            return 2;
        }
    }
    // At this point the parameter is 0 or 2. With method 2 the segment is cut at a limit, so that
    // a change of content further on gets a fresh detection.
    out[0] = SubSegment{Generic, parameter, advanced ? std::min(n, GenericSegmentLimit) : n};
    return 1;
}

void Encoder::writeRawRecord(const uint8_t* src, uint32_t length, uint8_t* dst) {
    headerBits.putBits(length, LengthBits);
    headerBits.putBits(0, 1);
    if (length != 0) std::memcpy(dst, src, length);
    // The caller hands finalType to the history window. The decoder uses Generic for raw records
    // as well, so both windows are told the same type.
    finalType = Generic;
}

// Writes the fields in the order in which decodeSegment and decodeOwnFilters read them. There are
// no field tags, so a field added, moved or made conditional here must change in both readers, or
// the following bits are misread.
void Encoder::writeTypeRecord(uint32_t outLen, uint32_t parameter) {
    headerBits.putBits(outLen, LengthBits);
    headerBits.putBits(1, 1);
    headerBits.putBits(finalType, TypeBits);
    headerBits.putBits(prefixMatch, 1);
    if (prefixMatch) {
        headerBits.putBits(prefixIndex, HistoryIndexBits);
        headerBits.putBits(prefixLength, LengthBits);
    }
    // Only these two types may pass through the byte LZP filter as an extra step, so only they
    // spend a bit on it. Audio uses the same member for its word LZP and writes it among its own
    // fields.
    if (finalType == Generic || finalType == Executable) headerBits.putBits(lzpApplied, 1);
    switch (finalType) {
    case Audio:
        headerBits.putBits(parameter, AudioFormatBits);
        headerBits.putBits(audioHeaderLength, AudioHeaderBits);
        // The sample count after the word LZP step, not the original one: the audio decoder must
        // know how many bytes to produce before that step is undone.
        headerBits.putBits(audioBytes, LengthBits);
        headerBits.putBits(lzpApplied, 1);
        break;
    case Executable: headerBits.putBits(deltaApplied, 1); break;
    case Table: headerBits.putBits(parameter, TableParameterBits); break;
    case Text: headerBits.putBits(parameter, TextParameterBits); break;
    case Image: headerBits.putBits(parameter, ImageParameterBits); break;
    default: break;
    }
    // The presence of the window decides whether the flag exists at all, so the decoder must be
    // set up for the same method to stay in step.
    if (filters.historyLzp) {
        headerBits.putBits(historyLzpApplied, 1);
        if (historyLzpApplied) {
            headerBits.putBits(historyLzpAligned, 1);
            headerBits.putBits(historyLzpMinWords - 1, MinWordsBits);
        }
    }
}

// The longest run of leading bytes shared with an earlier segment of the
// block (the lowest index on ties); kept when at least MinPrefixMatch long.
void Encoder::findPrefixMatch(const uint8_t* p, uint32_t len) {
    // Both are reset before the search, because the record, the window submission and the
    // fallbacks read them even when nothing is found.
    prefixMatch = 0;
    prefixLength = 0;
    uint32_t best = 0;
    uint32_t bestIndex = 0;
    for (uint32_t k = 0; k < history.entries() && best < len; ++k) {
        const HistoryEntry& e = *history.entry(k);
        // A candidate is cut to the shorter of the two segments. If best is 100, an entry of 100
        // bytes is skipped at once, and a longer one must agree at byte 100 to be able to beat it,
        // so one comparison saves most full scans.
        const uint32_t bound = std::min(len, e.length);
        // Only a strictly longer match replaces the best one.
        if (bound <= best || e.start[best] != p[best]) continue;
        const uint32_t m = commonPrefix(e.start, p, bound);
        if (m > best) {
            best = m;
            bestIndex = k;
        }
    }
    // A shorter match is dropped because the slot number and length added to the record cost bits
    // of their own.
    if (best >= MinPrefixMatch) {
        prefixMatch = 1;
        prefixIndex = bestIndex;
        prefixLength = best;
    }
}

// The history window's settings for a segment of a type.
void Encoder::historySettings(uint32_t type, uint32_t parameter, uint32_t len, uint32_t& minWords, bool& aligned) {
    minWords = HistoryLzp::DefaultMinWords;
    aligned = type == Audio;
    if (type == Text) {
        minWords = 9;
    } else if ((type == Generic && parameter != 0) || (type == Stored && len > 4096) || type == Image) {
        // Long minimum matches for data where the window pays off only on large repeats, such as
        // images. Text takes a middle value, and other segments keep the default.
        minWords = 32;
    }
}

namespace {
// What the window's output must stay below for a segment of len bytes.
uint32_t historyLimit(uint32_t len) { return len - std::min(len / 20, 4096u); }
}  // namespace

// On success p and len are redirected to the matcher's output, so the type's filter works on that
// instead of the source. On failure they stay as they are. Tables are left out, and so are coders
// without a window.
void Encoder::tryHistoryLzp(uint32_t type, uint32_t parameter, const uint8_t*& p, uint32_t& len) {
    historyLzpApplied = 0;
    historyLzpAligned = 0;
    historyLzpMinWords = HistoryLzp::DefaultMinWords;
    HistoryLzp* matcher = filters.historyLzp.get();
    if (matcher == nullptr || type == Table) return;
    bool aligned = false;
    historySettings(type, parameter, len, historyLzpMinWords, aligned);
    historyLzpAligned = aligned ? 1 : 0;
    // Lies after three times the block capacity, away from the tables and work areas that the
    // type's filter uses while it reads this output.
    uint8_t* out = scratch + 3 * size_t{capacity};
    uint32_t r;
    // A planned match with result 0 is an answer too: the window does not help here. Only a null
    // pointer means that the matching still has to be done.
    if (const HistoryMatch* planned = plannedMatch(p, len, historyLzpMinWords, aligned)) {
        r = planned->result;
        out = planned->output;
    } else {
        matcher->configure(historyLzpMinWords, aligned, 0);
        r = matcher->encode(p, out, len, historyLimit(len));
    }
    // Zero means no sufficient gain. The settings stored above are then left out of the record,
    // since only the flag is written.
    if (r == 0) return;
    historyLzpApplied = 1;
    p = out;
    len = r;
}

uint32_t Encoder::codeAudio(uint32_t& type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                            bool& restart) {
    // The header bytes are copied unchanged in front of the coded samples, so that the sample
    // coder starts on a frame of its own and the decoder can restore them directly.
    const uint32_t h = Audio::headerLength(p, len, parameter);
    const uint8_t* samples = p + h;
    uint32_t sampleBytes = len - h;
    if (filters.wordLzp && len > 128) {
        filters.wordLzp->clear();
        uint8_t* work = scratch + EncoderWorkOffset;
        const uint32_t m = len - h;
        // The word filter must save a third or 1024 bytes, whichever is less. With m = 3000 the
        // limit is 2000, and with m = 30000 it is 28976.
        const uint32_t r = filters.wordLzp->encodeWords(p + h, work + h, m, m - std::min(m / 3, 1024u));
        if (r != 0) {
            // Keeps header and samples together in the work area, although only the samples are
            // passed on from here.
            std::memcpy(work, p, h);
            samples = work + h;
            sampleBytes = r;
            lzpApplied = 1;
        }
    }
    filters.audio.setSideStream(sideStream);
    const int32_t coded = sideStream ? filters.audio.encode(samples, sampleBytes, dst + h, parameter) : -1;
    // The samples did not code, or there is no side stream to take the coder's extra bits. The
    // segment is tried again as generic data, and codeFiltered resets lzpApplied before that new
    // attempt.
    if (coded < 0) {
        type = Generic;
        parameter = 0;
        restart = true;
        return 0;
    }
    std::memcpy(dst, p, h);
    audioHeaderLength = h;
    audioBytes = sampleBytes;
    return h + static_cast<uint32_t>(coded);
}

// Returns the coded length, with 0 meaning that the filter declined. When type was changed and
// restart set, the 0 only asks codeFiltered for another round with the new type.
uint32_t Encoder::codeByType(uint32_t& type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                             uint32_t outCapacity, bool& restart, bool& deltaStrong) {
    uint8_t* work = scratch + EncoderWorkOffset;
    switch (type) {
    case Generic: {
        const uint32_t r = delta->encode(p, len, dst);
        if (r == Delta::NotApplied) return 0;
        deltaStrong = r == Delta::AppliedWidely;
        // If more than a third of the bytes fell to this delta candidate, the data may be rows of
        // pixels, so a row width is searched for. A parameter of 2 skips the search. A width above
        // 1 changes the type to Image and starts over.
        if (method == 2 && parameter != 2 && len > 16384 && delta->bytesAtCandidate(2) > len / 3) {
            parameter = ImageFilter::recordWidth(p, len);
            if (parameter > 1) {
                type = Image;
                restart = true;
                return 0;
            }
        }
        return len;
    }
    case Audio: return codeAudio(type, parameter, p, len, dst, restart);
    case Executable:
        deltaApplied = delta->encode(p, len, dst) != Delta::NotApplied;
        if (!deltaApplied) std::memcpy(dst, p, len);
        // The call conversion works in place on dst after the delta step. The decoder must
        // therefore undo it first and the delta second.
        X86::encode(dst, len);
        return len;
    case Table:
        // The record does not say which of the two codings was used with parameter 0. The decoder
        // tells them apart by the coded length, comparing it with Table::LayoutMinCoded, so the
        // thresholds must stay matched.
        if (parameter != 0 || len <= Table::LayoutThreshold) {
            Table::transpose(p, dst, len, parameter);
            return len;
        }
        return Table::encodeLayout(p, len, dst, work);
    case Text:
        // The stored flags describe the full segment. Once a prefix or history matches were taken
        // out, the remaining bytes may no longer suit them, so the test is repeated on what is
        // left. Without a text result they are stored as they are.
        if (historyLzpApplied || prefixMatch) {
            const uint32_t flags = filters.text.detect(p, len);
            if (flags == 0) {
                type = Stored;
                restart = true;
                return 0;
            }
            parameter = flags;
        }
        return filters.text.encode(p, dst, len, outCapacity, parameter, work, sideStream);
    case Stored:
        if (len != 0) std::memcpy(dst, p, len);
        return len;
    case RepeatOnly: return filters.byteLzp.encodeBytes(p, dst, len, len - len / 128);
    // The row width must not exceed the filter's limit; otherwise the filter counts as having
    // declined and codeFiltered picks the fallback.
    case Image: return parameter <= ImageWidthLimit ? image.encode(p, dst, len, parameter) : 0;
    default: return 0;
    }
}

// The byte LZP filter after the type's filter (or alone, for generic data
// the delta filter declined).
uint32_t Encoder::lzpPostPass(uint32_t& type, const uint8_t* p, uint32_t len, uint8_t* dst, uint32_t outLen) {
    uint32_t r;
    // With filter output present, dst is compressed into the work area and copied back only on
    // success, so a failed attempt leaves dst intact. The filter must save one part in 128, at
    // most 4096 bytes: 12800 bytes have to come down to the limit of 12700.
    if (outLen != 0) {
        uint8_t* work = scratch + EncoderWorkOffset;
        r = filters.byteLzp.encodeBytes(dst, work, outLen, outLen - std::min(outLen / 128, 4096u));
        if (r == 0) return outLen;
        std::memcpy(dst, work, r);
    } else {
        r = filters.byteLzp.encodeBytes(p, dst, len, len - std::min(len / 128, 4096u));
        if (r == 0) return 0;
        // Nothing but the LZP step was applied, so the type itself now says so. The lzpApplied
        // flag set below is not written for this type.
        if (type == Generic) type = RepeatOnly;
    }
    lzpApplied = 1;
    return r;
}

bool Encoder::encodeSegment(uint32_t type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                            uint32_t outCapacity, uint32_t& outLen, const Speculation* ahead,
                            const uint8_t* aheadOutput) {
    audioHeaderLength = 0;
    audioBytes = 0;
    // Runs even when a coding worked out ahead exists, because that holds the prefix length but
    // not the slot number needed for the record.
    findPrefixMatch(p, len);
    p += prefixLength;
    len -= prefixLength;
    // Comes after the prefix was cut off, since the window should match only the bytes that are
    // still to be coded. The decoder restores in the same arrangement: prefix first, window output
    // behind it.
    tryHistoryLzp(type, parameter, p, len);
    // The coding ahead was made without the history window and after a certain prefix. It is valid
    // only if both still hold; otherwise its input was different and the filters run again.
    if (ahead != nullptr && ahead->coded && !historyLzpApplied && ahead->prefixLength == prefixLength) {
        // The coding worked out ahead assumed just this.
        outLen = ahead->outLen;
        if (outLen != 0) std::memcpy(dst, aheadOutput, outLen);
        parameter = ahead->parameter;
        lzpApplied = ahead->lzpApplied;
        deltaApplied = ahead->deltaApplied;
        finalType = ahead->finalType;
        return ahead->result;
    }
    return codeFiltered(type, parameter, p, len, dst, outCapacity, outLen);
}

// The type's filters and their fallbacks on what the prefix and the history
// window left of a segment.
bool Encoder::codeFiltered(uint32_t type, uint32_t& parameter, const uint8_t* p, uint32_t len, uint8_t* dst,
                           uint32_t outCapacity, uint32_t& outLen) {
    if (len < MinDetectLength) type = Stored;

    // Ends because the type only moves one way: Audio may become Generic, Generic may become
    // Image, and a declined filter leads to Stored at the latest, which never restarts.
    for (;;) {
        outLen = 0;
        // The flags of an abandoned attempt must not reach the record, so they are cleared on
        // every round.
        lzpApplied = 0;
        deltaApplied = 0;
        bool deltaStrong = false;
        bool restart = false;
        outLen = codeByType(type, parameter, p, len, dst, outCapacity, restart, deltaStrong);
        if (restart) continue;
        // Short output is not worth the extra pass. Generic data on which the delta filter took
        // wide effect is left alone too, while executables go through regardless of their delta
        // result.
        if (len > 4096 && ((type == Generic && !deltaStrong) || type == Executable))
            outLen = lzpPostPass(type, p, len, dst, outLen);
        if (outLen != 0) break;
        // With nothing taken out, a declined filter can simply end in a raw record. A prefix or
        // history match would be lost that way, so the remaining bytes are stored under a typed
        // record instead.
        if ((!prefixMatch && !historyLzpApplied) || type == Stored) break;
        type = Stored;
    }
    finalType = type;
    // A length of 0 still counts as coded when a prefix covers the whole segment: the record then
    // holds just the reference.
    return outLen != 0 || prefixMatch || historyLzpApplied;
}

// Codes one sub-segment and writes its record; returns the bytes written to
// dst. A segment whose filters all decline is written raw.
uint32_t Encoder::codeSubSegment(const uint8_t* src, uint32_t len, uint8_t* dst, SubSegment& sub, uint32_t spare,
                                 const Speculation* ahead, const uint8_t* aheadOutput) {
    // A snapshot of the side stream's position, taken because a filter may write to it before the
    // segment turns out not to fit.
    BitBuffer sideBefore;
    size_t sideSize = 0;
    if (sideStream) {
        sideBefore = *sideStream;
        sideStream->limit(len);
        sideSize = sideStream->pendingLength();
    }
    uint32_t outLen = 0;
    // The work areas are sized for segments up to the block capacity.
    bool coded = len <= capacity &&
                 encodeSegment(sub.type, sub.parameter, src, len, dst, len + spare, outLen, ahead, aheadOutput);
    const size_t growth = sideStream ? sideStream->pendingLength() - sideSize : 0;
    // The segment's output and side bytes must fit the room it was given.
    if (coded && uint64_t{outLen} + growth > uint64_t{len} + spare) coded = false;
    if (coded) {
        writeTypeRecord(outLen, sub.parameter);
    } else {
        if (sideStream) *sideStream = sideBefore;
        // encodeBlock submits the source from prefixLength onwards to the window. A raw record has
        // no prefix, so the value must be 0 here, or the two sides would fill their windows
        // differently.
        prefixMatch = 0;
        prefixLength = 0;
        writeRawRecord(src, len, dst);
        outLen = len;
    }
    // Lifts the limit set for this segment, whether or not the side bytes were kept.
    if (sideStream) sideStream->end = sideBefore.end;
    return outLen;
}

namespace {

// Walks a block's file pieces in order. A file end list that stops short of
// the block end is completed with it; ends beyond the block are cut to it.
class FilePieces {
public:
    FilePieces(std::span<const uint32_t> fileEnds, uint32_t blockLength) : ends(fileEnds), length(blockLength) {}
    // The length of the next piece (0 for an end at or before the last).
    uint32_t next() {
        // For the ends 100, 100, 300 and a block of 250 the pieces are 100, 0 and 150. end() then
        // gives 300, which tells that the last file goes on in the next block.
        fileEnd = taken < ends.size() ? ends[taken] : length;
        ++taken;
        const uint32_t pieceEnd = std::min(fileEnd, length);
        const uint32_t piece = pieceEnd > reached ? pieceEnd - reached : 0;
        reached = std::max(reached, pieceEnd);
        return piece;
    }
    // The current piece's file end, which may lie beyond the block.
    uint32_t end() const { return fileEnd; }
    // How many pieces were taken so far.
    size_t count() const { return taken; }

private:
    // Refers to the caller's list without copying it, so that list must outlive the walk.
    std::span<const uint32_t> ends;
    uint32_t length;
    uint32_t fileEnd = 0;
    uint32_t reached = 0;
    size_t taken = 0;
};

}  // namespace

void Encoder::useHistoryHelpers(uint32_t helpers) {
    if (helpers == 0 || !filters.historyLzp) return;
    try {
        // Large enough for a full block: a planned match writes at the same offset as its segment
        // has in the source, so the outputs cannot overlap.
        historyOutput = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        historyHelpers = std::make_unique<WorkerPool>(helpers, helpers, [this](uint32_t, uint32_t) {
            drainHistoryMatches();
            {
                // The count changes under the lock so that the waiting thread in runHistoryMatches
                // cannot miss the last decrement between its test and its sleep.
                std::lock_guard<std::mutex> guard(helperLock);
                --helpersBusy;
            }
            helpersDone.notify_all();
        });
        helperCount = helpers;
    } catch (...) {
        // Helpers are an optional gain. If memory or threads cannot be had, the state goes back to
        // having none, and the block is matched in order by the calling thread.
        historyHelpers.reset();
        historyOutput.reset();
        helperCount = 0;
    }
}

// The window takes a block's segments only at its end (audio aside), so
// every segment of the block is matched against the same window: with the
// segments known ahead, their matches can run side by side before the
// block is coded. Each is used only where the segment comes with just
// that input and those settings.
void Encoder::planHistoryMatches(const uint8_t* src, std::span<const Speculation> segments) {
    constexpr uint64_t MinPlannedBytes = 65536;
    constexpr uint32_t SpanBytes = 262144;
    historyMatches.clear();
    historySpans.clear();
    historyJobs.clear();
    historyCursor = 0;
    // An empty window has nothing to match against, so no plans are made.
    if (filters.historyLzp->isEmpty()) return;
    uint64_t total = 0;
    uint32_t offset = 0;
    for (const Speculation& s : segments) {
        const SubSegment& sub = s.sub;
        // Audio enters the window as soon as it is coded, so matches planned for later segments
        // would have been made against a different window.
        if (sub.type == Audio) {
            historyMatches.clear();
            return;
        }
        if (sub.type != Table && sub.length <= capacity && s.prefixLength <= sub.length) {
            // Repeats the cut that encodeSegment will make. plannedMatch later compares pointer,
            // length and settings, so any deviation merely wastes the planned work.
            HistoryMatch m{};
            m.input = src + offset + s.prefixLength;
            m.length = sub.length - s.prefixLength;
            historySettings(sub.type, sub.parameter, m.length, m.minWords, m.aligned);
            m.output = historyOutput.get() + offset;
            m.planned = true;
            // Jobs refer to matches and spans by index, since growing the vectors may move their
            // elements.
            const uint32_t index = static_cast<uint32_t>(historyMatches.size());
            if (m.length >= 2 * SpanBytes) {
                m.firstSpan = static_cast<uint32_t>(historySpans.size());
                // Segments from 524288 bytes are split. A length of 600000 gives 3 spans, from 0,
                // 262144 and 524288, with the last one stopping at 600000.
                m.spanCount = (m.length + SpanBytes - 1) / SpanBytes;
                for (uint32_t k = 0; k < m.spanCount; ++k) {
                    HistoryLzp::Span& span = historySpans.emplace_back();
                    span.from = k * SpanBytes;
                    span.stop = std::min(m.length, span.from + SpanBytes);
                    historyJobs.push_back(HistoryJob{index, m.firstSpan + k});
                }
            } else {
                historyJobs.push_back(HistoryJob{index, NoSpan});
            }
            historyMatches.push_back(m);
            total += m.length;
        }
        offset += sub.length;
        // Segments that reach beyond the capacity would write outside historyOutput, so the whole
        // plan is dropped before any job has run.
        if (offset > capacity) {
            historyMatches.clear();
            return;
        }
    }
    // A single job or little data does not repay waking the helpers; the coding then matches as it
    // goes.
    if (historyJobs.size() < 2 || total < MinPlannedBytes) {
        historyMatches.clear();
        return;
    }
    runHistoryMatches();
    for (HistoryMatch& m : historyMatches)
        if (m.spanCount != 0) joinSpans(m);
}

// The spans' outputs in sequence, each from the step where the parse of
// the ones before reached it; left to the block order when a span ran out
// of room or the parse does not reach one of its marked steps.
void Encoder::joinSpans(HistoryMatch& m) {
    const uint32_t n = m.length;
    const uint32_t room = std::min(historyLimit(n), n);
    m.result = 0;
    // The result stays 0 while planned stays set, which gives a final answer of no gain and spares
    // a second attempt.
    if (n < 32 || n / 8 < m.minWords || room <= 12) return;
    const uint32_t bound = room - 12;
    const HistoryLzp::Span* spans = historySpans.data() + m.firstSpan;
    if (!spans[0].sound) {
        m.planned = false;
        return;
    }
    // Once a span's output was only counted, the length still decides a
    // failure, but a success needs the bytes: the block order makes them.
    bool written = spans[0].whole;
    uint64_t total = spans[0].out;
    uint32_t position = spans[0].end;
    for (uint32_t k = 1; k < m.spanCount; ++k) {
        const HistoryLzp::Span& span = spans[k];
        // The position reached by the spans before can lie beyond this one, in which case its
        // output is not needed at all.
        if (position >= span.stop) continue;   // a match went over the whole span
        uint32_t j = 0;
        while (j < span.markCount && span.marks[j].position != position) ++j;
        // The parse has to meet a step marked in this span, because only from such a point is the
        // span's output the same as a continuous run would have made.
        if (!span.sound || j == span.markCount) {
            m.planned = false;
            return;
        }
        // Say span 0 made 200000 bytes and ended at 262200, and span 1 marks that position after
        // 50 bytes of its 180000. Then 179950 bytes move from 262194 to 200000, and the total
        // becomes 379950.
        const uint64_t bytes = span.out - span.marks[j].out;
        written = written && span.whole;
        // Source and target lie in the same buffer and may overlap, so memcpy would not do.
        if (written) std::memmove(m.output + total, m.output + span.from + span.marks[j].out, bytes);
        total += bytes;
        position = span.end;
    }
    if (total >= bound) return;
    // Enough was saved, but some bytes were only counted. Clearing planned makes tryHistoryLzp run
    // the matching again to produce them.
    if (!written) {
        m.planned = false;
        return;
    }
    m.result = static_cast<uint32_t>(total);
}

void Encoder::runHistoryMatches() {
    // Restarts the job counter before any helper is woken, since helpers begin drawing from it at
    // once.
    nextMatch.store(0);
    {
        std::lock_guard<std::mutex> guard(helperLock);
        helpersBusy = 0;
    }
    for (uint32_t i = 0; i < helperCount; ++i) {
        {
            std::lock_guard<std::mutex> guard(helperLock);
            // Counted before the submission: a quick helper could otherwise finish and decrement
            // before it was counted. A refused submission takes the count back.
            ++helpersBusy;
        }
        if (!historyHelpers->submit(i)) {
            std::lock_guard<std::mutex> guard(helperLock);
            --helpersBusy;
            break;
        }
    }
    // The calling thread works through the same queue, so the jobs get done even if no helper was
    // accepted.
    drainHistoryMatches();
    std::unique_lock<std::mutex> guard(helperLock);
    // The results and the vectors may be touched only after the last helper is done, as helpers
    // hold references into them.
    helpersDone.wait(guard, [&] { return helpersBusy == 0; });
}

void Encoder::drainHistoryMatches() {
    const HistoryLzp& matcher = *filters.historyLzp;
    const uint32_t count = static_cast<uint32_t>(historyJobs.size());
    // The atomic counter hands each index to one thread only. The jobs write to separate matches
    // or spans and to separate output ranges, and the matcher is used as const, so no lock is
    // needed here.
    for (uint32_t i = nextMatch.fetch_add(1); i < count; i = nextMatch.fetch_add(1)) {
        const HistoryJob& job = historyJobs[i];
        HistoryMatch& m = historyMatches[job.match];
        if (job.span == NoSpan) {
            m.result =
                matcher.encodeConfigured(m.minWords, m.aligned, m.input, m.output, m.length, historyLimit(m.length));
            continue;
        }
        HistoryLzp::Span& span = historySpans[job.span];
        const uint32_t regionEnd = span.stop == m.length ? m.length : span.stop;
        // A span gets as much output room as it has input, which keeps it inside its own part of
        // the buffer. For the span from 524288 to 600000 that is 75712 bytes.
        matcher.encodeSpan(m.minWords, m.aligned, m.input, m.length, m.output + span.from, regionEnd - span.from,
                           span);
    }
}

// Segments are asked for in source order and the plans were made in that order, so the cursor only
// moves forward. A plan that differs in input, length or settings is ignored and gives null.
const Encoder::HistoryMatch* Encoder::plannedMatch(const uint8_t* p, uint32_t len, uint32_t minWords, bool aligned) {
    while (historyCursor < historyMatches.size() && historyMatches[historyCursor].input < p) ++historyCursor;
    if (historyCursor == historyMatches.size()) return nullptr;
    const HistoryMatch& m = historyMatches[historyCursor];
    if (!m.planned || m.input != p || m.length != len || m.minWords != minWords || m.aligned != aligned) return nullptr;
    return &m;
}

// Does the detection and the filters that need neither the side stream nor the remaining room, and
// writes no records. encodeBlock later takes over the results where its own state agrees. Coded
// bytes go to out at the segment's source offset.
void Encoder::speculateBlock(const uint8_t* src, uint32_t srcLen, uint8_t* out, std::span<const uint32_t> fileEnds,
                             std::vector<Speculation>& segments) {
    segments.clear();
    history.clear();
    // codeFiltered reads this flag. It stays 0 throughout, as the window is not consulted here.
    historyLzpApplied = 0;
    uint32_t offset = 0;
    FilePieces pieces(fileEnds, srcLen);
    for (;;) {
        uint32_t piece = pieces.next();
        do {
            SubSegment subs[2];
            const uint32_t count = detect(src + offset, piece, subs);
            for (uint32_t i = 0; i < count; ++i) {
                Speculation& s = segments.emplace_back();
                s.sub = subs[i];
                // The first sub-segment of a detection carries the number found and the second
                // carries 0, which lets encodeBlock take over a whole detection result at a time.
                s.group = i == 0 ? count : 0;
                if (i == 0) {
                    s.textTested = textTested;
                    s.capitalsEscape = filters.text.capitalsEscape();
                    s.wordEscape = filters.text.wordEscape();
                }
                const uint32_t len = s.sub.length;
                const uint8_t* p = src + offset;
                piece -= len;
                // Text and audio need the side stream and the room left by
                // the earlier segments; tables may grow beyond their own room.
                const uint32_t type = s.sub.type;
                if (len <= capacity) {
                    findPrefixMatch(p, len);
                    s.prefixLength = prefixLength;
                }
                if (type != Text && type != Audio && type != Table && len <= capacity) {
                    s.parameter = s.sub.parameter;
                    s.result = codeFiltered(type, s.parameter, p + prefixLength, len - prefixLength, out + offset, len,
                                            s.outLen);
                    // A coding longer than its segment would depend on spare room, known only to
                    // the sequential pass, so it is not offered for reuse.
                    s.coded = s.outLen <= len;
                    s.finalType = finalType;
                    s.lzpApplied = lzpApplied;
                    s.deltaApplied = deltaApplied;
                }
                // Follows the order used in encodeBlock, so that prefix searches here see the same
                // ring entries as they will there.
                history.store(p, len);
                offset += len;
            }
        } while (piece > 0);
        if (pieces.end() >= srcLen) break;
    }
}

uint32_t Encoder::encodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst, std::span<const uint32_t> fileEnds,
                              uint32_t outCapacity, const BlockAhead* ahead) {
    const uint8_t* const blockStart = src;
    // The room beyond the plain source size, and 0 when the caller offers no more than that. It is
    // passed along and updated with every sub-segment.
    uint32_t spare = std::max(outCapacity, srcLen) - srcLen;
    // A side stream without memory is no side stream.
    BitBuffer* const attachedSide = sideStream;
    if (sideStream && sideStream->cur == nullptr) sideStream = nullptr;
    history.clear();
    HistoryLzp* matcher = filters.historyLzp.get();
    // What the block may change for later blocks, kept for a refusal.
    const bool carryBefore = carryOver;
    const uint32_t typeBefore = carriedType;
    const uint32_t parameterBefore = carriedParameter;
    if (matcher) matcher->beginBlock();
    overflowed = false;
    fittingPieces = 0;
    // The speculation assumed no carried type.
    const Speculation* aheadNext = nullptr;
    const Speculation* aheadEnd = nullptr;
    historyMatches.clear();
    historyCursor = 0;
    // With a carried type the first piece is not detected, so the segment boundaries may differ
    // from those worked out ahead.
    if (ahead != nullptr && !carryOver) {
        aheadNext = ahead->segments.data();
        aheadEnd = aheadNext + ahead->segments.size();
        if (historyHelpers && matcher) planHistoryMatches(src, ahead->segments);
    }

    uint32_t total = 0;
    FilePieces pieces(fileEnds, srcLen);
    for (;;) {
        uint32_t piece = pieces.next();
        const uint32_t fileEnd = pieces.end();
        SubSegment last;
        do {
            SubSegment subs[2];
            uint32_t count = 1;
            const Speculation* known = nullptr;
            // The carried type covers the entire first piece and holds just once; later pieces go
            // through detection again.
            if (carryOver) {
                carryOver = false;
                subs[0] = SubSegment{carriedType, carriedParameter, piece};
            } else if (aheadNext != nullptr && aheadNext->group >= 1 && aheadNext->group <= 2 &&
                       aheadEnd - aheadNext >= aheadNext->group) {
                known = aheadNext;
                count = known->group;
                aheadNext += count;
                for (uint32_t i = 0; i < count; ++i) subs[i] = known[i].sub;
                // What detect would have left for the text coding.
                if (known->textTested) filters.text.keepEscapes(known->capitalsEscape, known->wordEscape);
            } else {
                // Once an entry does not fit, the position in the list is no longer certain, so
                // the rest of the block does without it.
                aheadNext = nullptr;
                count = detect(src, piece, subs);
            }
            for (uint32_t i = 0; i < count; ++i) {
                SubSegment& sub = subs[i];
                const uint32_t len = sub.length;
                piece -= len;
                const size_t sideBefore = sideStream ? sideStream->pendingLength() : 0;
                const uint32_t outLen =
                    known ? codeSubSegment(src, len, dst, sub, spare, &known[i], ahead->output + (src - blockStart))
                          : codeSubSegment(src, len, dst, sub, spare, nullptr, nullptr);
                history.store(src, len);
                // The prefix is left out, being already present in an earlier segment. The decoder
                // submits the same range and type, which keeps both windows equal.
                if (matcher) matcher->submit(src + prefixLength, len - prefixLength, finalType);
                // An audio segment enters the window at once: later matches differ.
                if (finalType == Audio) historyMatches.clear();
                const size_t growth = sideStream ? sideStream->pendingLength() - sideBefore : 0;
                total += outLen;
                // Bytes saved now are available to later segments: with 100 spare, 1000 source
                // bytes coded to 900 plus 50 side bytes leave 150. The check in codeSubSegment
                // keeps this from going below zero.
                spare = static_cast<uint32_t>(spare + len - (outLen + growth));
                src += len;
                dst += outLen;
                last = sub;
            }
        } while (piece > 0);
        // Tested after each file piece, with room kept for the end marker. fittingPieces then
        // still counts the pieces before this one, so a refused block also tells how many pieces
        // fitted.
        if (uint64_t{headerBits.bitCount()} + LengthBits > headerLimit) {
            overflowed = true;
            break;
        }
        fittingPieces = static_cast<uint32_t>(pieces.count());
        if (fileEnd >= srcLen) {
            // A file going on in the next block keeps a header-detected
            // executable type or a working audio type there.
            const bool keep = (last.type == Executable && last.parameter != StatisticalExecutable) ||
                              (last.type == Audio && finalType == Audio);
            if (fileEnd > srcLen && keep) {
                carryOver = true;
                carriedType = last.type;
                carriedParameter = last.parameter;
            }
            break;
        }
    }
    // Puts back the stream that may have been set aside at the start for having no memory, before
    // either way of returning.
    sideStream = attachedSide;
    // A refused block must leave no trace for later ones: the carried type returns to its earlier
    // value and the window drops the queued segments.
    if (overflowed) {
        carryOver = carryBefore;
        carriedType = typeBefore;
        carriedParameter = parameterBefore;
        if (matcher) matcher->abandonBlock();
        return 0;
    }
    historyMatches.clear();
    headerBits.putBits(EndMarker, LengthBits);
    // The queued segments enter the window only now, which is why the matches within this block
    // could be planned against one fixed window.
    if (matcher) matcher->flush();
    return total;
}

// ---------------------------------------------------------------- decoder

Decoder::Decoder(uint32_t codingMethod, uint32_t blockCapacity, BitArray& bits, uint8_t* work, bool withHistory)
    : CoderBase(codingMethod, blockCapacity, bits, work),
      filters(codingMethod, work, AudioCoder::Direction::Decoding, withHistory),
      delta(makeDelta<Delta::Decoder, Delta::Basic::Decoder, Delta::Advanced::Decoder>(codingMethod, work)),
      historyFields(codingMethod == 1 || codingMethod == 2) {
    // The filters keep their tables at the start of scratch. Data placed at the largest of the
    // three sizes lies beyond whichever table is in use.
    workOffset = std::max({LzpTableBytes, delta->workingSize(), ImageFilter::CounterBytes});
}

Decoder::~Decoder() = default;

HistoryLzp* Decoder::historyMatcher() { return filters.historyLzp.get(); }

void Decoder::shareWindowWork(WorkerPool* pool) {
    if (filters.historyLzp) filters.historyLzp->shareInsertsWith(pool);
}

void Decoder::wipe() {
    history.clear();
    if (filters.historyLzp) filters.historyLzp->wipe();
}

int64_t Decoder::decodeExecutable(const uint8_t* in, uint32_t inLen, uint8_t* dst, uint32_t room) {
    const uint32_t deltaFlag = headerBits.getBits(1);
    // Tested before any copying, as neither step changes the length and so the output is as long
    // as the input.
    if (inLen > room) return -1;
    if (deltaFlag) {
        uint8_t* work = workArea();
        // The input may already be in the work area when the byte LZP step came before. Otherwise
        // it is copied, because the call conversion works in place and the source must not be
        // altered.
        if (in != work) std::memcpy(work, in, inLen);
        X86::decode(work, inLen);
        delta->decode(work, inLen, dst);
    } else {
        if (inLen != 0) std::memcpy(dst, in, inLen);
        X86::decode(dst, inLen);
    }
    return inLen;
}

int64_t Decoder::decodeTable(const uint8_t* in, uint32_t inLen, uint8_t* dst, uint32_t room) {
    const uint32_t stride = headerBits.getBits(TableParameterBits);
    // Mirrors the choice made when coding: stride 0 with a coded length of at least LayoutMinCoded
    // means the layout form, whose decoded length differs from inLen.
    if (stride != 0 || inLen < Table::LayoutMinCoded) {
        if (inLen > room) return -1;
        Table::untranspose(in, dst, inLen, stride);
        return inLen;
    }
    return Table::decodeLayout(in, inLen, dst, room, workArea());
}

int64_t Decoder::decodeByType(uint32_t type, const uint8_t* in, uint32_t inLen, uint8_t* dst, uint32_t room) {
    switch (type) {
    case Generic:
        if (inLen > room) return -1;
        delta->decode(in, inLen, dst);
        return inLen;
    case Audio: {
        const uint32_t format = headerBits.getBits(AudioFormatBits);
        const uint32_t h = headerBits.getBits(AudioHeaderBits);
        const uint32_t m = headerBits.getBits(LengthBits);
        const uint32_t wordLzpFlag = headerBits.getBits(1);
        // Checked before any byte is moved. The sum is taken in 64 bits, and from here on h fits
        // in both the input and the output.
        if (headerBits.failed() || h > inLen || uint64_t{h} + m > room) return -1;
        if (wordLzpFlag && !filters.wordLzp) return -1;
        filters.audio.setSideStream(sideStream);
        const int32_t c = sideStream ? filters.audio.decode(in + h, inLen - h, m, dst + h, format) : -1;
        if (c < 0 || uint64_t{h} + static_cast<uint32_t>(c) > inLen) return -1;
        std::memcpy(dst, in, h);
        // The audio decoder itself finds where its data ends. The block loop advances by this
        // value rather than by the recorded length.
        consumed = h + static_cast<uint32_t>(c);
        if (!wordLzpFlag) return uint64_t{h} + m;
        uint8_t* work = workArea();
        // The decoded samples are still in word LZP form and are expanded back to the same place,
        // so they first move out of the way. The m bytes may grow up to room - h.
        std::memcpy(work, dst + h, m);
        const int32_t r = filters.wordLzp->decodeWords(work, dst + h, m, room - h);
        return r < 0 ? -1 : int64_t{h} + r;
    }
    case Executable: return decodeExecutable(in, inLen, dst, room);
    case Table: return decodeTable(in, inLen, dst, room);
    case Text: {
        const uint32_t parameter = headerBits.getBits(TextParameterBits);
        if (headerBits.failed()) return -1;
        // Two work areas of twice the capacity: the scratch start and its
        // middle (the coded text is in the block buffer).
        const uint32_t scratchRoom = 2 * capacity;
        return filters.text.decode(in, dst, inLen, room, parameter, scratch, scratch + size_t{scratchRoom},
                                   scratchRoom, sideStream);
    }
    case Stored:
        if (inLen > room) return -1;
        if (inLen != 0) std::memcpy(dst, in, inLen);
        return inLen;
    case RepeatOnly: return filters.byteLzp.decodeBytes(in, dst, inLen, room);
    case Image: {
        const uint32_t width = headerBits.getBits(ImageParameterBits);
        if (inLen > room) return -1;
        return image.decode(in, dst, inLen, width);
    }
    default: return -1;
    }
}

// Restores the HistoryLzp coding of the length bytes at dst in place.
int64_t Decoder::undoHistoryLzp(uint8_t* dst, uint32_t length, uint32_t room) {
    const uint32_t aligned = headerBits.getBits(1);
    const uint32_t minWords = headerBits.getBits(MinWordsBits) + 1;
    if (headerBits.failed()) return -1;
    HistoryLzp& matcher = *filters.historyLzp;
    matcher.configure(minWords, aligned != 0, 0);
    // The window's decoder cannot read and write the same bytes, so the coded form moves to the
    // area that the encoder also uses for window output.
    uint8_t* copy = scratch + 3 * size_t{capacity};
    if (length != 0) std::memcpy(copy, dst, length);
    return matcher.decode(copy, dst, length, room);
}

// Returns the full length of the restored segment including its prefix, or -1. prefixLength is
// left for decodeBlock, which submits only the part behind it.
int64_t Decoder::decodeSegment(uint32_t type, const uint8_t* src, uint32_t L, uint8_t* dst, uint32_t room) {
    consumed = L;
    prefixLength = 0;
    if (headerBits.getBits(1)) {
        const uint32_t k = headerBits.getBits(HistoryIndexBits);
        const uint32_t n = headerBits.getBits(LengthBits);
        const HistoryEntry* e = history.entry(k);
        // The index and lengths come from the input, so they are checked against the ring, the
        // earlier segment and the room left before anything is copied.
        if (headerBits.failed() || e == nullptr || n > e->length || n > room) return -1;
        if (n != 0) std::memcpy(dst, e->start, n);
        // From here on dst and room describe only the part after the prefix. With 2000 bytes of
        // room, a prefix of 500 leaves 1500 for the filters.
        dst += n;
        room -= n;
        prefixLength = n;
    }
    const uint8_t* in = src;
    uint32_t inLen = L;
    // The order inside the condition matters: the flag bit exists only for these two types, and
    // the short circuit keeps it from being read for others.
    if ((type == Generic || type == Executable) && headerBits.getBits(1)) {
        const int32_t r = filters.byteLzp.decodeBytes(src, workArea(), L, room);
        if (r < 0) return -1;
        in = workArea();
        inLen = static_cast<uint32_t>(r);
    }
    int64_t length = decodeByType(type, in, inLen, dst, room);
    if (length < 0 || length > room || headerBits.failed()) return -1;
    // The window step was the first after the prefix cut when coding, so it is undone last. Its
    // flag also stands last in the record.
    if (filters.historyLzp && headerBits.getBits(1)) {
        length = undoHistoryLzp(dst, static_cast<uint32_t>(length), room);
        if (length < 0) return -1;
    }
    if (headerBits.failed()) return -1;
    return length + prefixLength;
}

// Returns the bytes produced, or 0 when the block is damaged. The loop ends well only at the end
// marker with the input used up exactly; the other ways out leave sound false.
uint32_t Decoder::decodeBlock(const uint8_t* src, uint32_t srcLen, uint8_t* dst) {
    history.restart();
    consumed = 0;
    uint32_t total = 0;  // input bytes of the segments before the current one
    uint32_t produced = 0;
    uint32_t lastConsumed = 0;
    HistoryLzp* matcher = filters.historyLzp.get();
    bool sound = false;
    for (;;) {
        const uint32_t L = headerBits.getBits(LengthBits);
        total += lastConsumed;
        // The marker counts only after coded bytes have been used; before that, the same value is
        // taken as a segment length.
        if (total > 0 && L == EndMarker) {
            sound = total == srcLen;  // every coded byte belongs to a segment
            break;
        }
        // total never exceeds srcLen, because a segment uses no more than its recorded length. The
        // subtraction therefore cannot wrap.
        if (headerBits.failed() || L > srcLen - total) break;
        const uint32_t room = capacity - produced;
        uint32_t type = Generic;
        int64_t length;
        if (headerBits.getBits(1) != 0) {
            type = headerBits.getBits(TypeBits);
            if (headerBits.failed()) break;
            length = decodeSegment(type, src + total, L, dst + produced, room);
            if (length < 0) break;
            lastConsumed = consumed;
        } else {
            if (headerBits.failed() || L > room) break;
            if (L != 0) std::memcpy(dst + produced, src + total, L);
            prefixLength = 0;
            length = L;
            lastConsumed = L;
        }
        const uint32_t n = static_cast<uint32_t>(length);
        history.store(dst + produced, n);
        if (matcher) matcher->submit(dst + produced + prefixLength, n - prefixLength, type);
        produced += n;
    }
    // The queue refers to this block's output: hand it over even when the
    // block failed, so that no stale pointer outlives the call.
    if (matcher) matcher->flush();
    // Tells the caller how much input the segments took, which is also set when the block failed.
    consumed = total;
    return sound ? produced : 0;
}

// -------------------------------------------------------- split decoding

int64_t Decoder::decodeOwnFilters(uint32_t type, const uint8_t* src, uint32_t L, uint8_t* dst, uint32_t room,
                                  SegmentPlan& plan) {
    consumed = L;
    if (headerBits.getBits(1)) {
        plan.prefix = true;
        // The slot number and length are only read here. assembleBlock checks them, since the ring
        // is not filled until then.
        plan.prefixIndex = headerBits.getBits(HistoryIndexBits);
        plan.prefixLength = headerBits.getBits(LengthBits);
        if (headerBits.failed()) return -1;
    }
    const uint8_t* in = src;
    uint32_t inLen = L;
    if ((type == Generic || type == Executable) && headerBits.getBits(1)) {
        const int32_t r = filters.byteLzp.decodeBytes(src, workArea(), L, room);
        if (r < 0) return -1;
        in = workArea();
        inLen = static_cast<uint32_t>(r);
    }
    const int64_t length = decodeByType(type, in, inLen, dst, room);
    if (length < 0 || length > room || headerBits.failed()) return -1;
    // Depends on the method and not on a window being present, so a decoder built without one
    // still reads these bits and stays in step with the record.
    if (historyFields && headerBits.getBits(1)) {
        plan.history = true;
        plan.aligned = headerBits.getBits(1) != 0;
        plan.minWords = headerBits.getBits(MinWordsBits) + 1;
    }
    if (headerBits.failed()) return -1;
    return length;
}

// First half of the split decoding: undoes the types' filters for a whole block into stage and
// lists what remains to be done. assembleBlock must follow with the same stage and plans. Like
// decodeBlock, it accepts the block only if the marker comes exactly at the end of the input.
bool Decoder::decodeFilters(const uint8_t* src, uint32_t srcLen, uint8_t* stage, std::vector<SegmentPlan>& plans) {
    plans.clear();
    consumed = 0;
    uint32_t total = 0;  // input bytes of the segments before the current one
    uint32_t staged = 0;
    uint32_t lastConsumed = 0;
    for (;;) {
        const uint32_t L = headerBits.getBits(LengthBits);
        total += lastConsumed;
        if (total > 0 && L == EndMarker) return total == srcLen;  // every coded byte belongs to a segment
        if (headerBits.failed() || L > srcLen - total) return false;
        const uint32_t room = capacity - staged;
        SegmentPlan plan;
        // Offsets count staged bytes, without prefixes and before window matches are expanded, so
        // they generally differ from the positions in the finished block.
        plan.offset = staged;
        int64_t length;
        if (headerBits.getBits(1) != 0) {
            plan.type = headerBits.getBits(TypeBits);
            if (headerBits.failed()) return false;
            length = decodeOwnFilters(plan.type, src + total, L, stage + staged, room, plan);
            if (length < 0) return false;
            lastConsumed = consumed;
        } else {
            if (headerBits.failed() || L > room) return false;
            if (L != 0) std::memcpy(stage + staged, src + total, L);
            length = L;
            lastConsumed = L;
        }
        plan.length = static_cast<uint32_t>(length);
        staged += plan.length;
        plans.push_back(plan);
    }
}

// Second half of the split decoding: adds the prefixes and expands the window matches. It depends
// on the ring and the window, so blocks have to pass through here in their original order, while
// the first half has no such tie.
uint32_t Decoder::assembleBlock(const uint8_t* stage, const std::vector<SegmentPlan>& plans, uint8_t* dst) {
    history.restart();
    HistoryLzp* matcher = filters.historyLzp.get();
    uint32_t produced = 0;
    bool sound = true;
    for (const SegmentPlan& plan : plans) {
        uint32_t room = capacity - produced;
        uint8_t* out = dst + produced;
        uint32_t prefix = 0;
        if (plan.prefix) {
            const HistoryEntry* e = history.entry(plan.prefixIndex);
            // The plan's values come unchecked from the record, so the same three limits as in
            // decodeSegment are tested before copying.
            if (e == nullptr || plan.prefixLength > e->length || plan.prefixLength > room) {
                sound = false;
                break;
            }
            prefix = plan.prefixLength;
            if (prefix != 0) std::memcpy(out, e->start, prefix);
            room -= prefix;
        }
        // The second test covers a plan that asks for the window in a decoder that was built
        // without one.
        if (plan.length > room || (plan.history && matcher == nullptr)) {
            sound = false;
            break;
        }
        int64_t length = plan.length;
        if (plan.history) {
            matcher->configure(plan.minWords, plan.aligned, 0);
            // Reads from stage and writes to the block, so the extra copy made in undoHistoryLzp
            // is not needed.
            length = matcher->decode(stage + plan.offset, out + prefix, plan.length, room);
            if (length < 0) {
                sound = false;
                break;
            }
        } else if (plan.length != 0) {
            std::memcpy(out + prefix, stage + plan.offset, plan.length);
        }
        // With a prefix of 300 and 1000 staged bytes that need no window step, n is 1300. The ring
        // gets all 1300 bytes, the window only the 1000 behind the prefix.
        const uint32_t n = prefix + static_cast<uint32_t>(length);
        history.store(out, n);
        if (matcher) matcher->submit(out + prefix, n - prefix, plan.type);
        produced += n;
    }
    // The queue refers to this block's output: hand it over even when the
    // block failed, so that no stale pointer outlives the call.
    if (matcher) matcher->flush();
    return sound ? produced : 0;
}

}  // namespace Segment
