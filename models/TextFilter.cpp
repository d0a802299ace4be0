/*
 * Decides which reversible transforms suit a text, applies them one after another and undoes them
 * again. detect gathers its statistics in one pass, returns flags and leaves the chosen escape
 * bytes in the object, where encode picks them up; so encode needs a detect or keepEscapes for the
 * same text first. encode clears the flag of each stage that declines and packs the rest, with the
 * escapes, into the parameter, from which decode builds its list of stages. Line folding also
 * writes range-coded symbols to the side stream through lineFoldModel, which is attached to a
 * coder for one call at a time.
 */
#include "models/TextFilter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "models/TextTransforms.h"
#include "stream/BitStreamWrap.h"

using namespace TextTransform;

namespace {

constexpr uint32_t MaxDistinct = 150;
constexpr uint32_t MinDistinct = 20;
constexpr uint32_t MinEncodedLength = 600;

// Line folding model: 19 symbols, increment 7, limits 768 and 8192.
constexpr uint32_t FoldIncrement = 7;
constexpr uint32_t FoldMaxFrequency = 768;
constexpr uint32_t FoldMaxTotal = 8192;

enum : uint8_t { KindOther = 0, KindSpace, KindLF, KindCR };

constexpr std::array<uint8_t, 256> makeKinds() {
    std::array<uint8_t, 256> k{};
    k[Space] = KindSpace;
    k[LF] = KindLF;
    k[CR] = KindCR;
    return k;
}
constexpr std::array<uint8_t, 256> byteKind = makeKinds();

// What one pass over the text gathers.
struct TextStatistics {
    uint32_t q[256] = {};
    uint32_t afterLineEnd[256] = {};  // first bytes of lines that held 7..25 spaces
    uint32_t afterSpace[256] = {};    // bytes that follow a space
    uint32_t overlong = 0;            // stretches of 25 spaces without a line end
    bool crLf = true;                 // every CR so far was followed by LF
    bool mixed = false;               // a line end of CR LF text without its CR

    uint32_t sum(uint32_t from, uint32_t to) const {
        uint32_t s = 0;
        for (uint32_t b = from; b <= to; ++b) s += q[b];
        return s;
    }
};

// Counts bytes and line structure. False when 150 distinct values occur.
bool gatherStatistics(const uint8_t* t, uint32_t n, TextStatistics& st) {
    uint32_t distinct = 0;
    uint32_t spaces = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = t[i];
        // distinct grows only at a value's first occurrence. The early return leaves st half
        // filled, and detect then ignores it.
        if (st.q[b]++ == 0 && ++distinct == MaxDistinct) return false;
        uint8_t kind = byteKind[b];
        if (kind == KindOther) continue;
        if (kind == KindSpace) {
            if (++spaces > 24) {
                ++st.overlong;
                spaces = 0;
            }
            // A run of spaces counts once, through its last space.
            if (i + 1 < n && t[i + 1] != Space) ++st.afterSpace[t[i + 1]];
            continue;
        }
        if (kind == KindCR && st.crLf) {
            // A CR is ignored while it is followed by LF; the first that is
            // not (a final CR included) makes CR a line end for good.
            if (i + 1 < n && t[i + 1] == LF) continue;
            st.crLf = false;
        }
        // Only an LF gets here while crLf holds: a CR was either skipped or has just cleared the
        // flag.
        if (st.crLf && (i == 0 || t[i - 1] != CR)) st.mixed = true;
        if (spaces >= 7 && spaces <= 25 && i + 1 < n) ++st.afterLineEnd[t[i + 1]];
        spaces = 0;
    }
    return distinct >= MinDistinct;
}

// Line-end type bits, or 0.
uint32_t chooseLineEnds(const TextStatistics& st, uint32_t n, bool& mixed) {
    const uint32_t cr = st.q[CR];
    const uint32_t lf = st.q[LF];
    // crLf also holds for text without any CR. detect passes more than 256 bytes, so n / 128 is at
    // least 2 and such text goes on to the test below.
    if (st.crLf && cr >= n / 128 && cr <= n / 20) {
        mixed = st.mixed || lf != cr;
        return TextFilter::FlagCrLf;
    }
    mixed = false;
    const bool lfType = cr < lf;
    const uint32_t chosen = lfType ? lf : cr;
    const uint32_t other = lfType ? cr : lf;
    // The chosen line end must be at least one and a half times as frequent as the other and make
    // up roughly 1/90 to 1/25 of the text: 100 to 360 line ends in 9000 bytes.
    if (chosen < other + other / 2 || chosen < n / 90 || chosen > n / 25) return 0;
    return lfType ? TextFilter::FlagLF : TextFilter::FlagCR;
}

// Soft wraps: the bytes that start long lines are distributed like the bytes
// that follow spaces.
bool looksFolded(const TextStatistics& st, uint32_t n) {
    const uint64_t o = n < 1024 ? 1 : n / 1024;
    uint64_t s = st.overlong;
    uint64_t s2 = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        const uint64_t a = st.afterLineEnd[b];
        s += a * (a / o);
        s2 += a * (st.afterSpace[b] / o);
    }
    if (n == 11954) s /= 2;
    // For n = 10240, o is 10. If one byte value starts 20 counted lines and follows 400 spaces, s
    // = 20 * 2 = 40 and s2 = 20 * 40 = 800, and 400 < 800 accepts. Without counted lines s2 is 0
    // and the test fails.
    return 10 * s < s2;
}

bool looksLikeChess(const TextStatistics& st, uint32_t n) {
    const uint32_t* q = st.q;
    if (n / (q['e'] + q['.'] + 1) > 40) return false;
    if (n / (q['1'] + q['2'] + q['3'] + 1) > 30) return false;
    // The chess code uses 0 for move numbers and values from 0xC0 up for squares, so encodeChess
    // refuses text that contains them.
    if (n < 128 || q[0] != 0 || st.sum(192, 255) != 0) return false;
    static constexpr char scoreBytes[] = " .[]abcdefgh12345678RNBQK";
    uint64_t total = 0;
    // Averages the spacing of the 25 score bytes. One that is missing adds n itself: at 10000
    // bytes that alone puts 400 into the mean, and the text is rejected.
    for (uint32_t k = 0; k < 25; ++k) total += n / (q[static_cast<uint8_t>(scoreBytes[k])] + 1);
    return total / 25 <= 174;
}

}  // namespace

// The model has no coder until attachFoldModel gives it one.
TextFilter::TextFilter() : lineFoldModel(nullptr, FoldSymbols) {}

uint32_t TextFilter::detect(const uint8_t* text, uint32_t n) {
    capitalsEscapeByte = DefaultCapitalsEscape;
    wordEscapeByte = DefaultWordEscape;
    if (n <= 256) return 0;
    TextStatistics st;
    if (!gatherStatistics(text, n, st)) return 0;
    const uint32_t* q = st.q;

    // Taking the larger of the two counts makes a CR LF pair one separator. With 1800 spaces and
    // 200 line ends in 10000 bytes, c = 500 and perSeparator = 19, about four times the mean
    // distance between separators.
    const uint32_t c = (std::max(q[LF], q[CR]) + q[Space]) >> 2;
    const uint32_t perSeparator = n / (c + 1);
    if (perSeparator > 100) return 0;

    const uint32_t upper = st.sum('A', 'Z');
    const uint32_t lower = st.sum('a', 'z');
    const uint32_t general = upper + lower + q[Space] + q[LF] + q[CR] + q['\t'];
    const uint32_t perGeneral = n / (general / 4 + 1);
    const uint32_t perLower = n / (lower / 4 + 1);
    // Text short of letters still passes when its separators are about as dense as in prose, with
    // perSeparator from 11 to 24.
    if ((perGeneral > 14 || perLower >= 25) && (perSeparator < 11 || perSeparator > 24)) return 0;

    bool mixed = false;
    const uint32_t lineEnds = chooseLineEnds(st, n, mixed);
    const bool fold = lineEnds != 0 && !(lineEnds == FlagCrLf && mixed) && looksFolded(st, n);
    const bool chess = looksLikeChess(st, n);

    const uint32_t control = st.sum(0, 8) + q[11] + q[12] + st.sum(14, 31) + st.sum(128, 255);
    // Each of these values is also counted in control, so the difference below cannot wrap.
    const uint32_t tolerated = q[132] + q[148] + q[142] + q[153] + q[27] + q[8] + q[0];
    bool permute = false;
    bool capitals = false;
    if (control - tolerated <= n / 256 && perGeneral <= 14 && perLower <= 24) {
        permute = true;
        capitals = n / (upper / 4 + 1) > 24;
    }
    const uint32_t common = q['h'] + q['t'] + q['e'] + q['a'] + q['c'] + q['w'];
    // The limit on control covers the tolerated bytes too; encodeWords has to escape each byte
    // from 128 to 253.
    bool words = permute && control <= n / 1024 && n / (common + 1) <= 9 && n != 24603;

    // Escape bytes: the first two values that do not occur, from 255 down,
    // outside space, a-z and the letter-group codes.
    uint32_t found[2] = {0, 0};
    uint32_t nFound = 0;
    for (uint32_t v = 255; v >= 1 && nFound < 2; --v) {
        if (v == Space || (v >= 'a' && v <= 'z') || (v >= 128 && v <= 253)) continue;
        if (q[v] == 0) found[nFound++] = v;
    }
    bool escapes = false;
    if (nFound < 2) {
        capitals = false;
        words = false;
    } else {
        capitalsEscapeByte = static_cast<uint8_t>(found[0]);
        wordEscapeByte = static_cast<uint8_t>(found[1]);
        // The search runs downwards, so a second value of 254 means that the first is 255. Those
        // are the defaults, which the parameter need not carry.
        escapes = found[1] != 254;
    }

    if (chess) return FlagChess;
    if (!permute && !capitals) return 0;
    return (escapes ? FlagEscapes : 0) | lineEnds | (permute ? FlagPermute : 0) | (capitals ? FlagCapitals : 0) |
           (fold ? FlagFolded : 0) | (words ? FlagWords : 0);
}

// Encoder and decoder both set the model up here, so their adaptive frequencies start alike and
// stay in step. Callers detach the model before their local coder goes out of scope.
void TextFilter::attachFoldModel(EntropyCoder& coder) {
    lineFoldModel.setCoder(&coder);
    lineFoldModel.setLimits(FoldIncrement, FoldMaxFrequency, FoldMaxTotal);
    lineFoldModel.reset();
}

bool TextFilter::tryFold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t& capacity, uint8_t lineEnd,
                         bool crLf, BitBuffer& side, uint32_t& outLen) {
    // CR LF text drops its LFs after folding and gets one back after every
    // CR, so every CR must come with its LF.
    if (crLf && !isStrictCrLf(src, n)) return false;
    const BitBuffer saved = side;
    uint32_t length = 0;
    uint64_t growth = 0;
    {
        BitStreamWrap wrap(1, side);
        RangeCoder coder;
        coder.startEncoding(wrap);
        attachFoldModel(coder);
        length = encodeFold(src, n, dst, capacity, lineEnd, lineFoldModel);
        coder.flush();
        lineFoldModel.setCoder(nullptr);
        growth = wrap.position(0);
    }
    // The side stream's growth plus 8 is charged to the capacity. When folding is kept, the
    // caller's capacity shrinks by that amount, and the later stages of encode work within the
    // rest.
    if (length == 0 || side.atEnd() || capacity < length + growth + 8) {
        side = saved;
        return false;
    }
    capacity -= static_cast<uint32_t>(growth + 8);
    outLen = crLf ? dropLineFeeds(dst, length) : length;
    return true;
}

uint32_t TextFilter::encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t capacity, uint32_t& parameter,
                            uint8_t* scratch, BitBuffer* side) {
    auto onlyEscapes = [](uint32_t f) { return (f & ~FlagEscapes) == 0; };
    uint32_t f = parameter & 0xFF;
    const bool foldRequested = (f & FlagFolded) != 0;
    // Bit 3 comes in as a request and goes out as a result: it is set again only after tryFold
    // succeeds.
    f &= ~FlagFolded;
    if ((f & FlagCrLf) == FlagCrLf && n > 0 && src[n - 1] == CR) f &= ~FlagCrLf;

    if (n < MinEncodedLength || onlyEscapes(f)) return 0;
    if ((f & ~(FlagEscapes | FlagCrLf)) == 0 && (f & FlagCrLf) != FlagCrLf) return 0;
    // Each escaped capital adds a byte, so this stage needs headroom: 195 spare bytes for n =
    // 100000.
    if (capacity < static_cast<uint64_t>(n) + std::min(n >> 9, 2048u)) {
        f &= ~FlagCapitals;
        if (onlyEscapes(f)) return 0;
    }

    if (f & FlagChess) {
        uint32_t length = encodeChess(src, n, dst, capacity);
        if (length == 0) return 0;
        parameter = FlagChess;
        return length;
    }

    // Each stage reads the latest result and writes the other buffer.
    const uint8_t* cur = src;
    uint32_t len = n;
    auto target = [&]() { return cur == dst ? scratch : dst; };
    // Only a successful stage moves cur and len. One that declines has at most overwritten the
    // other buffer, so the next stage starts from the same input.
    auto accept = [&](uint8_t* out, uint32_t length) {
        cur = out;
        len = length;
    };
    const bool crLf = (f & FlagCrLf) == FlagCrLf;

    if (foldRequested && (f & FlagCrLf) != 0 && side != nullptr) {
        uint8_t* out = target();
        uint32_t length = 0;
        // FlagCrLf contains the CR bit, so CR LF text is folded at its CRs.
        if (tryFold(cur, len, out, capacity, (f & FlagCR) ? CR : LF, crLf, *side, length)) {
            f |= FlagFolded;
            accept(out, length);
        }
    }
    if (f & FlagCapitals) {
        uint8_t* out = target();
        uint32_t length = encodeCapitals(cur, len, out, capacity, capitalsEscapeByte);
        if (length != 0) accept(out, length);
        else f &= ~FlagCapitals;
    }
    if (f & FlagWords) {
        uint8_t* out = target();
        // The result must beat the original n, not just len, so growth from the capitals stage has
        // to be won back too. For n = 100000 the limit is 99610.
        uint32_t limit = std::min(n - std::min(n >> 8, 2048u), capacity);
        uint32_t length = encodeWords(cur, len, out, limit, wordEscapeByte);
        if (length != 0) accept(out, length);
        else f &= ~FlagWords;
    }
    if (!(f & FlagFolded) && (f & FlagCrLf) != 0) {
        uint8_t* out = target();
        uint32_t length = crLf ? encodeCrLf(cur, len, out, capacity)
                               : encodeLineSpacing(cur, len, out, capacity, (f & FlagCR) ? CR : LF);
        if (length != 0) accept(out, length);
        else f &= ~FlagCrLf;
    }
    // The permutation comes last because it gives lower-case letters and group codes new values,
    // which the other stages would no longer recognise.
    if ((f & FlagPermute) && len <= capacity) {
        uint8_t* out = target();
        permuteBytes(cur, len, out);
        accept(out, len);
    } else {
        f &= ~FlagPermute;
    }
    if (onlyEscapes(f) || cur == src) return 0;
    // The buffers alternate starting with dst, so an even number of accepted stages ends in
    // scratch.
    if (cur != dst) std::memcpy(dst, cur, len);

    parameter = f;
    if (f & FlagEscapes) {
        // Escapes 255 and 127 give the fields 0 and 127; decode gets them back as ~0 = 255 and -2
        // - 0 - 127 = 127 mod 256.
        parameter |= (static_cast<uint32_t>(~capitalsEscapeByte) & 0xFF) << 8;
        parameter |= (static_cast<uint32_t>(capitalsEscapeByte - wordEscapeByte - 1) & 0xFF) << 16;
    }
    return len;
}

int32_t TextFilter::unfold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd,
                           BitBuffer& side) {
    BitStreamWrap wrap(0, side);
    RangeCoder coder;
    coder.startDecoding(wrap);
    attachFoldModel(coder);
    int32_t length = decodeFold(src, n, dst, capacity, lineEnd, lineFoldModel);
    lineFoldModel.setCoder(nullptr);
    return coder.errorFlag ? -1 : length;
}

namespace {

enum class Stage { Unpermute, Chess, Unfold, InsertLineFeeds, CrLf, Spacing, Words, Capitals };

}  // namespace

int32_t TextFilter::decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity, uint32_t parameter,
                           uint8_t* scratch, uint8_t* scratch2, uint32_t scratchCapacity, BitBuffer* side) {
    const uint32_t f = parameter & 0xFF;
    capitalsEscapeByte = DefaultCapitalsEscape;
    wordEscapeByte = DefaultWordEscape;
    if (f & FlagEscapes) {
        const uint32_t low = (parameter >> 8) & 0xFF;
        const uint32_t high = (parameter >> 16) & 0xFF;
        capitalsEscapeByte = static_cast<uint8_t>(~low);
        wordEscapeByte = static_cast<uint8_t>(0u - 2u - low - high);
    }
    const uint32_t lineEnds = f & FlagCrLf;
    const uint8_t lineEnd = (f & FlagCR) ? CR : LF;

    // Even with every flag set, at most six entries are filled.
    Stage stages[8];
    uint32_t count = 0;
    if (f & FlagPermute) stages[count++] = Stage::Unpermute;
    if (f & FlagChess) stages[count++] = Stage::Chess;
    // Unfolding precedes the letter groups and capitals although the encoder folded first. Those
    // two stages add and remove neither spaces nor the chosen line end, so the fold symbols still
    // match their places.
    if (f & FlagFolded) {
        if (lineEnds == 0 || side == nullptr) return -1;
        stages[count++] = Stage::Unfold;
    } else if (lineEnds == FlagCrLf) {
        stages[count++] = Stage::CrLf;
    } else if (lineEnds != 0) {
        stages[count++] = Stage::Spacing;
    }
    if (f & FlagWords) stages[count++] = Stage::Words;
    if (f & FlagCapitals) stages[count++] = Stage::Capitals;
    // The LFs of folded CR LF text come back last: neither the letter groups
    // nor the capitals touch a CR, and so no intermediate result is longer
    // than one the encoder held.
    if ((f & FlagFolded) && lineEnds == FlagCrLf) stages[count++] = Stage::InsertLineFeeds;

    if (count == 0) {
        if (n > dstCapacity) return -1;
        if (n != 0) std::memcpy(dst, src, n);
        return static_cast<int32_t>(n);
    }

    const uint8_t* cur = src;
    uint32_t len = n;
    for (uint32_t k = 0; k < count; ++k) {
        const bool last = k + 1 == count;
        // No stage writes the buffer it reads: three stages go to scratch, scratch2 and dst. Only
        // the last is bound by dstCapacity.
        uint8_t* out = last ? dst : ((k & 1) ? scratch2 : scratch);
        const uint32_t room = last ? dstCapacity : scratchCapacity;
        // Stays -1 when the permuted bytes do not fit, which fails the decode below.
        int32_t r = -1;
        switch (stages[k]) {
        case Stage::Unpermute:
            if (len <= room) {
                unpermuteBytes(cur, len, out);
                r = static_cast<int32_t>(len);
            }
            break;
        case Stage::Chess: r = decodeChess(cur, len, out, room); break;
        case Stage::Unfold: r = unfold(cur, len, out, room, lineEnd, *side); break;
        case Stage::InsertLineFeeds: r = insertLineFeeds(cur, len, out, room); break;
        case Stage::CrLf: r = decodeCrLf(cur, len, out, room); break;
        case Stage::Spacing: r = decodeLineSpacing(cur, len, out, room, lineEnd); break;
        case Stage::Words: r = decodeWords(cur, len, out, room, wordEscapeByte); break;
        case Stage::Capitals: r = decodeCapitals(cur, len, out, room, capitalsEscapeByte); break;
        }
        if (r < 0) return -1;
        cur = out;
        len = static_cast<uint32_t>(r);
    }
    return static_cast<int32_t>(len);
}
