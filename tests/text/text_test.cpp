// Text filter: detection, each reversible sub-transform, the whole filter
// over the corpus and synthetic texts, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "coding/BitBuffer.h"
#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "models/TextFilter.h"
#include "models/TextTransforms.h"
#include "stream/BitStreamWrap.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TF = TextFilter;
namespace TT = TextTransform;

// Copies without a terminating zero. A C string argument ends at its first zero byte, so a test
// that needs a zero in its data builds Bytes directly.
Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes readCorpus(const std::string& name) { return kyttest::corpusFile(name); }

const char* const kCorpus[] = {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp", "kennedy.xls",
                               "lcet10.txt",  "plrabn12.txt", "ptt5",    "sum",      "xargs.1"};

// ---- text generators ------------------------------------------------------

const char* const kWords[] = {
    "the",   "of",    "and",     "to",     "in",    "that",  "with",   "which", "from",  "have",   "this",
    "were",  "said",  "what",    "whatever", "would", "there", "their", "about", "could", "little", "another",
    "station", "nation", "people", "before", "after", "mother", "garden", "queen", "rabbit", "turtle",
    "king",  "jury",  "question", "answer", "alice", "thought", "quite", "never", "always", "one",
    "time",  "she",   "was",     "not",    "but",   "his",   "her",    "him",   "you",   "are",    "all",
};

struct TextStyle {
    const char* lineEnd = "\n";
    uint32_t width = 60;   // wrap lines once they reach this length
    bool capitals = true;  // capital at sentence starts
};

// The same seed gives the same text. Separators are put in front of a word, so the result ends
// with a word or its punctuation, never with a space or line end. It may run past n by the length
// of the last addition.
std::string makeProse(uint32_t n, uint32_t seed, const TextStyle& style = {}) {
    std::mt19937 rng(seed);
    std::string out;
    uint32_t lineLength = 0;
    bool sentenceStart = true;
    while (out.size() < n) {
        std::string w = kWords[rng() % std::size(kWords)];
        // Subtracting 32 is enough because the listed words are plain lower-case ASCII.
        if (sentenceStart && style.capitals) w[0] = static_cast<char>(w[0] - 32);
        sentenceStart = false;
        if (rng() % 9 == 0) {
            w += rng() % 3 ? "." : ",";
            sentenceStart = w.back() == '.';
        }
        // Breaks before the word that would pass the width: 55 characters, a space and a 5-letter
        // word make 61, more than 60. The first word of a line is placed whatever its length.
        if (lineLength > 0 && lineLength + 1 + w.size() > style.width) {
            out += style.lineEnd;
            lineLength = 0;
        } else if (lineLength > 0) {
            out += ' ';
            ++lineLength;
        }
        out += w;
        lineLength += static_cast<uint32_t>(w.size());
    }
    return out;
}

// Score text in move-number notation with the usual header tags.
std::string makeChess(uint32_t games, uint32_t seed) {
    std::mt19937 rng(seed);
    const char* pieces = "KQRBN";
    std::string out;
    for (uint32_t g = 0; g < games; ++g) {
        out += "[Event \"Club game " + std::to_string(g) + "\"]\n[Result \"1-0\"]\n\n";
        // 20 to 59 moves for each game, so the numbering passes from one digit to two.
        uint32_t moves = 20 + rng() % 40;
        for (uint32_t m = 1; m <= moves; ++m) {
            out += std::to_string(m) + ". ";
            for (int side = 0; side < 2; ++side) {
                // Of ten kinds, 0 is castling, 1 to 5 start with a piece letter, 6 is a capture
                // with its file, 7 a bare capture and the rest a plain square. The moves follow
                // the notation, not the rules of the game.
                uint32_t kind = rng() % 10;
                if (kind == 0) {
                    out += rng() % 2 ? "O-O" : "O-O-O";
                } else {
                    if (kind < 6) out += pieces[rng() % 5];
                    if (kind == 6) out += static_cast<char>('a' + rng() % 8);
                    if (kind == 6 || kind == 7) out += 'x';
                    out += static_cast<char>('a' + rng() % 8);
                    out += static_cast<char>('1' + rng() % 8);
                }
                if (rng() % 7 == 0) out += '+';
                out += ' ';
            }
            if (m % 6 == 0) out += '\n';
        }
        out += "1-0\n\n";
    }
    return out;
}

// ---- harness --------------------------------------------------------------

// Runs the filter the way the segment coder does: a backward side stream at
// the end of an area, other side bits before and after the segment's.
struct Coded {
    // False when the encoder returned length 0, that is, declined the input. data is then empty
    // and there is nothing to decode.
    bool accepted = false;
    // Goes in as the requested flags and comes back as what was applied, which is what the decoder
    // must be given.
    uint32_t parameter = 0;
    uint32_t capacity = 0;  // the encoder's output room
    Bytes data;
    Bytes side;  // the side area's written bytes, lowest address first
};

constexpr uint32_t kSideArea = 1 << 20;
// The two markers fill exactly 8 bits, so a filter run that leaves nothing in the side stream ends
// with a side of 1 byte.
constexpr uint32_t kMarkerBefore = 0x15;  // 5 bits
constexpr uint32_t kMarkerAfter = 0x5;    // 3 bits

// Zero for capacity or sideLimit selects a default: room of n + n / 8 + 64, for instance 600 + 75
// + 64 = 739 bytes, and a side limit of n.
Coded encodeWith(TF& filter, const Bytes& in, uint32_t flags, uint32_t capacity = 0, uint32_t sideLimit = 0) {
    Coded c;
    uint32_t n = static_cast<uint32_t>(in.size());
    if (capacity == 0) capacity = n + n / 8 + 64;
    c.capacity = capacity;
    Bytes dst(capacity), scratch(capacity), area(kSideArea);
    BitBuffer side(area.data(), area.size(), true);
    side.putBits(kMarkerBefore, 5);
    side.limit(sideLimit ? sideLimit : n);
    c.parameter = flags;
    uint32_t len = filter.encode(in.data(), dst.data(), n, capacity, c.parameter, scratch.data(), &side);
    // Lifted again before the closing marker, so that a small limit set by a test binds the filter
    // alone.
    side.limit(kSideArea / 2);
    side.putBits(kMarkerAfter, 3);
    side.flush();
    c.accepted = len != 0;
    c.data.assign(dst.begin(), dst.begin() + len);
    c.side.assign(side.data(), side.data() + side.length());
    return c;
}

// detect() also sets the filter's escape pair, which encode() then uses. As an argument it is
// evaluated before encodeWith() starts.
Coded encodeText(TF& filter, const Bytes& in) { return encodeWith(filter, in, filter.detect(in.data(), in.size())); }

// Decodes into buffers of exactly the given room; -1 on failure. Checks
// that the side stream is consumed exactly when decoding succeeds.
int32_t decodeInto(const Coded& c, Bytes& out, uint32_t room, bool checkSide = true) {
    // A fresh filter with no detect() call, so the escape bytes can come only from the parameter,
    // as they would for a real decoder.
    TF filter;
    Bytes side = c.side;
    BitBuffer reader(side.data(), side.size(), true);
    // Has to be read before decoding, since it lies in front of the filter's own bits.
    uint32_t before = reader.getBits(5);
    // Every intermediate result was an intermediate of the encoder, so work
    // buffers of the encoder's room are enough.
    const uint32_t work = std::max(c.capacity, room);
    Bytes dst(room), s1(work), s2(work);
    int32_t r = filter.decode(c.data.data(), dst.data(), static_cast<uint32_t>(c.data.size()), room, c.parameter,
                              s1.data(), s2.data(), work, &reader);
    if (r < 0) return r;
    EXPECT_LE(static_cast<uint32_t>(r), room);
    out.assign(dst.begin(), dst.begin() + r);
    // Damaged input may leave the reader anywhere, so those tests switch the marker checks off.
    if (checkSide) {
        EXPECT_EQ(before, kMarkerBefore);
        EXPECT_EQ(reader.getBits(3), kMarkerAfter) << "side stream not consumed exactly";
    }
    return r;
}

void expectRoundTrip(const Coded& c, const Bytes& in) {
    ASSERT_TRUE(c.accepted);
    Bytes out;
    // 64 spare bytes of room keep this check to the content; other tests try the exact length. A
    // failed ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_GE(decodeInto(c, out, static_cast<uint32_t>(in.size() + 64)), 0);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(out == in) << "decoded text differs";
}

// ---- sub-transforms -------------------------------------------------------

TEST(TextTransforms, CapitalsEscapeOnlyBeforeLowerCase) {
    // An upper-case letter is escaped when a lower-case one follows: "The" becomes escape plus
    // "the", and the H of "tHe" is treated alike. In "THE" no letter is followed by a lower-case
    // one, so it stays as it is.
    Bytes in = toBytes("The THE tHe Xy");
    Bytes out(64);
    uint32_t len = TT::encodeCapitals(in.data(), in.size(), out.data(), out.size(), 0x01);
    EXPECT_EQ(std::string(out.begin(), out.begin() + len), std::string("\x01the THE t\x01he \x01xy"));
    Bytes back(64);
    int32_t r = TT::decodeCapitals(out.data(), len, back.data(), back.size(), 0x01);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + r), in);
    // A final upper-case letter declines the transform.
    Bytes tail = toBytes("The end X");
    EXPECT_EQ(TT::encodeCapitals(tail.data(), tail.size(), out.data(), out.size(), 0x01), 0u);
}

TEST(TextTransforms, CapitalsLimitIsCapacityMinusThree) {
    Bytes in = toBytes("Ab");  // encodes to 3 bytes
    Bytes out(16);
    EXPECT_EQ(TT::encodeCapitals(in.data(), 2, out.data(), 7, 0x01), 3u);  // 3 < 7 - 3
    EXPECT_EQ(TT::encodeCapitals(in.data(), 2, out.data(), 6, 0x01), 0u);  // 3 = 6 - 3
}

TEST(TextTransforms, WordTableLongestFirstAndTail) {
    // "what" wins over the shorter "wh", and in the rest of the word "ve" is found behind a plain
    // e. The closing "here" lies in the last four bytes and is copied, so 17 bytes become 12.
    Bytes in = toBytes(" whatever is here");
    Bytes out(64);
    uint32_t len = TT::encodeWords(in.data(), in.size(), out.data(), 1000, 0x01);
    Bytes expect = {' ', 252, 'e', 251, 'r', ' ', 188 /* is */, ' ', 'h', 'e', 'r', 'e'};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expect);
    // Table spot checks: first and last code of each row.
    EXPECT_STREQ(TT::wordLetters(128), "from");
    EXPECT_STREQ(TT::wordLetters(136), "with");
    EXPECT_STREQ(TT::wordLetters(137), "all");
    EXPECT_STREQ(TT::wordLetters(163), "wit");
    EXPECT_STREQ(TT::wordLetters(164), "ad");
    EXPECT_STREQ(TT::wordLetters(201), "us");
    EXPECT_STREQ(TT::wordLetters(202), "ba");
    EXPECT_STREQ(TT::wordLetters(251), "ve");
    EXPECT_STREQ(TT::wordLetters(252), "what");
    EXPECT_STREQ(TT::wordLetters(253), "wh");
    // 254 is the first value past the letter groups, which is why it can serve as the default word
    // escape.
    EXPECT_EQ(TT::wordLetters(254), nullptr);
}

TEST(TextTransforms, WordTableEscapesHighBytesAndRoundTrips) {
    Bytes in;
    for (int b = 0; b < 256; ++b) in.push_back(static_cast<uint8_t>(b));
    Bytes prose = toBytes(makeProse(3000, 3));
    in.insert(in.end(), prose.begin(), prose.end());
    // The escape value must not occur in the input, so it is taken out after the loop has added
    // each byte value once.
    in.erase(std::remove(in.begin(), in.end(), 0x01), in.end());
    Bytes out(in.size() * 2), back(in.size() + 16);
    uint32_t len = TT::encodeWords(in.data(), in.size(), out.data(), out.size(), 0x01);
    ASSERT_NE(len, 0u);
    // High bytes cost an extra escape byte each, yet the 3000 bytes of prose save more than that.
    EXPECT_LT(len, in.size());
    int32_t r = TT::decodeWords(out.data(), len, back.data(), back.size(), 0x01);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + r), in);
    // Too small a limit declines.
    EXPECT_EQ(TT::encodeWords(in.data(), in.size(), out.data(), len + 3, 0x01), 0u);
    // The length must stay below the limit less 3: len + 3 leaves len < len, which fails, and len
    // + 4 leaves len < len + 1.
    EXPECT_EQ(TT::encodeWords(in.data(), in.size(), out.data(), len + 4, 0x01), len);
}

// Letter groups decoded byte by byte: the definition the wide paths of
// decodeWords must meet, -1 where the input ends in an escape or the output
// would pass capacity.
int32_t wordsByDefinition(const Bytes& src, uint32_t capacity, uint8_t escape, Bytes& out) {
    out.clear();
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == escape) {
            // The byte behind an escape is taken as it stands, be it plain, a group code or the
            // escape itself. Two escapes in a row therefore give one escape byte.
            if (++i == src.size()) return -1;
            out.push_back(src[i]);
        } else if (const char* w = TT::wordLetters(src[i])) {
            out.insert(out.end(), w, w + std::strlen(w));
        } else {
            out.push_back(src[i]);
        }
        // Tested after a whole group has been added, so a group that fits only in part counts as
        // failure.
        if (out.size() > capacity) return -1;
    }
    return static_cast<int32_t>(out.size());
}

TEST(TextTransforms, WordsDecodeAsDefinedForAnyMixAndRoom) {
    // Streams of group codes, plain bytes and escapes at every density
    // (escapes alone, runs of them, one in a long stretch), long enough for
    // several 64-byte steps, decoded into exact rooms around the output size.
    std::mt19937 rng(2024);
    const uint8_t escape = 0x01;
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t n = 1 + rng() % 700;
        // In every third trial the escape is drawn at least once in 4 bytes on average, and a
        // value of 1 makes the whole stream escapes. The other trials go down to one in 200.
        const uint32_t escapeEvery = 1 + rng() % (trial % 3 == 0 ? 4 : 200);
        Bytes src(n);
        for (auto& b : src) {
            const uint32_t r = rng();
            // About a third of the remaining draws are forced into 128 to 253, the letter-group
            // codes. The others take any value and may hit a code or the escape by chance.
            b = r % escapeEvery == 0 ? escape : static_cast<uint8_t>(r % 3 == 0 ? 128 + (r >> 8) % 126 : (r >> 8));
        }
        Bytes expected;
        const int32_t size = wordsByDefinition(src, UINT32_MAX, escape, expected);
        // A stream that ends in a lone escape has no decoded size to test around, so 4 * n, four
        // letters for each byte, is used instead.
        const uint32_t full = size < 0 ? 4 * n : static_cast<uint32_t>(size);
        // The room is tried well above, just above, at and below the exact size. The test for zero
        // keeps full - 1 from wrapping around.
        for (uint32_t room : {full + 300, full + 1, full, full > 0 ? full - 1 : 0, full / 2}) {
            Bytes want;
            const int32_t r = wordsByDefinition(src, room, escape, want);
            // One byte more than the decoder is told of. It must still hold 0xEE afterwards,
            // whether decoding succeeded or failed.
            Bytes out(room + 1, 0xEE);
            ASSERT_EQ(TT::decodeWords(src.data(), n, out.data(), room, escape), r) << trial << " " << room;
            EXPECT_EQ(out[room], 0xEE) << trial << " " << room;
            if (r >= 0) {
                ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << trial << " " << room;
            }
        }
    }
}

TEST(TextTransforms, LastFourBytesAreNeverMatched) {
    // A match has to start before n - 4. In six bytes "that" starts at 1, below 2, and becomes
    // 0x83; in the five bytes further down it starts at 1, which is not below 1.
    Bytes in = toBytes("xthat.");
    Bytes out(16);
    uint32_t len = TT::encodeWords(in.data(), in.size(), out.data(), 100, 0x01);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), toBytes("x\x83.")) << "match may start before the last 4";
    in = toBytes("xthat");
    len = TT::encodeWords(in.data(), in.size(), out.data(), 100, 0x01);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), in) << "a match inside the last 4 bytes";
    Bytes shortIn = toBytes("that");
    len = TT::encodeWords(shortIn.data(), shortIn.size(), out.data(), 100, 0x01);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), shortIn);
}

TEST(TextTransforms, LineSpacingCases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\nb", "a\n b"}, {"a\n b", "a\n  b"}, {"a\n1", "a\n1"}, {"a\n", "a\n "}, {"a\n\n", "a\n\n "},
        {"a\n\x90", "a\n \x90"}, {"a\r\n", "a\r\n "},
    };
    // A space is inserted behind a line end that is followed by a letter, a space, a high byte or
    // the end of the text, but not before a digit or another line end. Decoding takes out that one
    // space, so a space already there survives.
    for (const Case& c : cases) {
        Bytes in = toBytes(c.in);
        Bytes out(32), back(32);
        uint32_t len = TT::encodeLineSpacing(in.data(), in.size(), out.data(), out.size(), TT::LF);
        EXPECT_EQ(std::string(out.begin(), out.begin() + len), c.out);
        int32_t r = TT::decodeLineSpacing(out.data(), len, back.data(), back.size(), TT::LF);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + r), in) << c.in;
    }
}

TEST(TextTransforms, CrLfReplacementNeedsLfAfterEveryCr) {
    // The LF behind a CR is replaced by a space and the length stays the same. That can be undone
    // only if each CR was followed by an LF, so the encoder declines the three inputs below: CR
    // before a letter, at the end, and before another CR.
    Bytes in = toBytes("ab\r\ncd\r\n");
    Bytes out(16), back(16);
    ASSERT_EQ(TT::encodeCrLf(in.data(), in.size(), out.data(), out.size()), in.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + in.size()), "ab\r cd\r ");
    ASSERT_EQ(TT::decodeCrLf(out.data(), in.size(), back.data(), back.size()), static_cast<int32_t>(in.size()));
    EXPECT_EQ(Bytes(back.begin(), back.begin() + in.size()), in);
    for (const char* bad : {"ab\rcd", "ab\r", "a\r\r\n"}) {
        Bytes b = toBytes(bad);
        EXPECT_EQ(TT::encodeCrLf(b.data(), b.size(), out.data(), out.size()), 0u) << bad;
    }
}

TEST(TextTransforms, PermutationIsAFixedBijection) {
    Bytes all(256), fwd(256), back(256);
    for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
    TT::permuteBytes(all.data(), 256, fwd.data());
    Bytes sorted = fwd;
    // Sorted output equal to the 256 values in order proves that no value is produced twice and
    // none is missing.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, all);
    EXPECT_NE(fwd, all);
    TT::unpermuteBytes(fwd.data(), 256, back.data());
    EXPECT_EQ(back, all);
    // Every length up to a few wide steps (64 bytes) and a tail, at several
    // offsets within a step: each byte maps on its own, and nothing past n
    // is written.
    Bytes inverse(256);
    // Inverted here from the forward table, so the long runs are compared byte by byte with a
    // table that does not depend on the wide paths.
    for (int b = 0; b < 256; ++b) inverse[fwd[b]] = static_cast<uint8_t>(b);
    Bytes text(400), mapped(400), permuted(400);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
    for (uint32_t offset = 0; offset < 64; offset += 7) {
        // Takes each length up to 140, then steps of 13. Source index and guard byte stay inside
        // the 400-byte buffers.
        for (uint32_t n = 0; n + offset <= 330; n += (n < 140 ? 1 : 13)) {
            // Refilled for each length, or bytes left by a longer run could hide a write past n or
            // a byte that was not written.
            std::fill(mapped.begin(), mapped.end(), 0xEE);
            std::fill(permuted.begin(), permuted.end(), 0xEE);
            TT::unpermuteBytes(text.data() + offset, n, mapped.data());
            TT::permuteBytes(text.data() + offset, n, permuted.data());
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(mapped[i], inverse[text[offset + i]]) << offset << " " << n << " " << i;
                ASSERT_EQ(permuted[i], fwd[text[offset + i]]) << offset << " " << n << " " << i;
            }
            ASSERT_EQ(mapped[n], 0xEE) << n;
            ASSERT_EQ(permuted[n], 0xEE) << n;
        }
    }
}

TEST(TextTransforms, ChessExampleScore) {
    Bytes in = toBytes("1. e4 e5 2. Nf3");
    Bytes out(32), back(32);
    uint32_t len = TT::encodeChess(in.data(), in.size(), out.data(), out.size());
    // The number with its dot becomes 0, and a square becomes 192 + 8 * file + rank, both counted
    // from zero: e4 is 192 + 32 + 3 = 0xE3 and f3 is 192 + 40 + 2 = 0xEA. The piece letter stays,
    // and 15 bytes become 10.
    Bytes expect = {0x00, ' ', 0xE3, ' ', 0xE4, ' ', 0x00, ' ', 'N', 0xEA};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expect);
    int32_t r = TT::decodeChess(out.data(), len, back.data(), back.size());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + r), in);
}

TEST(TextTransforms, ChessMoveNumbersFollowTheCounter) {
    struct Case {
        const char* in;
        uint32_t zeros;  // move numbers elided
    } cases[] = {
        {"1. e4 2. d4 3. c4", 3},
        {"2. e4 e5", 0},                        // counter starts at 0
        {"1. e4 ] 1. d4", 2},                   // ']' resets the counter
        {"1. a3 2. a4 3. a5 4. a6 5. a7 6. b3 7. b4 8. b5 9. b6 10. b7 11. c3", 11},
        {"1. a3 2. a4 3. a5 4. a6 5. a7 6. b3 7. b4 8. b5 10. b6", 8},  // 10 does not follow 8
        {"1. Nbd7 Rxe1+ 2. O-O-O exd5 3. N1f3", 3},
        {"11. e4", 0},
    };
    for (const Case& c : cases) {
        Bytes in = toBytes(c.in);
        Bytes out(128), back(128);
        uint32_t len = TT::encodeChess(in.data(), in.size(), out.data(), out.size());
        // An encoder that declines returns 0, which counts as no move number elided; there is then
        // nothing to decode.
        uint32_t zeros = len ? static_cast<uint32_t>(std::count(out.begin(), out.begin() + len, 0)) : 0;
        EXPECT_EQ(zeros, c.zeros) << c.in;
        if (len == 0) continue;
        int32_t r = TT::decodeChess(out.data(), len, back.data(), back.size());
        EXPECT_EQ(Bytes(back.begin(), back.begin() + r), in) << c.in;
    }
    // A zero byte in the text would read back as an elided move number, so the encoder has to
    // decline it.
    Bytes withZero = {'1', '.', ' ', 'e', '4', 0};
    Bytes out(16);
    EXPECT_EQ(TT::encodeChess(withZero.data(), withZero.size(), out.data(), out.size()), 0u);
}

// Fold through a real range coder on a forward side buffer.
struct FoldRun {
    Bytes out;
    Bytes side;
};

FoldRun foldEncode(const Bytes& in, uint8_t lineEnd) {
    FoldRun run;
    run.out.resize(in.size() * 2 + 16);
    run.side.resize(in.size() + 64);
    BitBuffer buffer(run.side.data(), run.side.size(), false);
    BitStreamWrap wrap(1, buffer);
    RangeCoder coder;
    coder.startEncoding(wrap);
    AdaptiveModel model(&coder, TT::FoldSymbols);
    uint32_t len = TT::encodeFold(in.data(), in.size(), run.out.data(), run.out.size(), lineEnd, model);
    // The order matters: the coder first sends its last bytes through the wrapper into the bit
    // register, then the buffer writes out what is pending. Only after that does length() cover
    // the whole side stream.
    coder.flush();
    buffer.flush();
    run.out.resize(len);
    run.side.resize(buffer.length());
    return run;
}

// A failed decode returns an empty result, which the comparison with a non-empty input exposes.
// sideUsed tells how many side bytes the decoder took, so the caller can compare it with the
// number written.
Bytes foldDecode(const FoldRun& run, uint8_t lineEnd, size_t& sideUsed) {
    Bytes side = run.side;
    BitBuffer buffer(side.data(), side.size(), false);
    BitStreamWrap wrap(0, buffer);
    RangeCoder coder;
    coder.startDecoding(wrap);
    AdaptiveModel model(&coder, TT::FoldSymbols);
    Bytes back(run.out.size() + 16);
    int32_t r = TT::decodeFold(run.out.data(), run.out.size(), back.data(), back.size(), lineEnd, model);
    sideUsed = buffer.length();
    EXPECT_EQ(coder.errorFlag, 0);
    return r < 0 ? Bytes() : Bytes(back.begin(), back.begin() + r);
}

TEST(TextTransforms, FoldJoinsLinesWithSevenToTwentyFourSpaces) {
    std::string seven = "a b c d e f g h\n";  // 7 spaces
    std::string six = "a b c d e f g\n";      // 6 spaces
    std::string twentyFour;
    // 24 is the largest count a joined line can have, coded as 24 - 7 = 17. The next symbol, 18,
    // marks a 25th space.
    for (int k = 0; k < 24; ++k) twentyFour += "x ";  // 24 spaces
    twentyFour += "x\n";
    struct Case {
        std::string text;
        size_t lineEndsKept;
    } cases[] = {
        {seven + seven + "z", 0},
        {six + six + "z", 2},
        {twentyFour + "z", 0},
        {std::string(30, ' ') + "\nq", 1},  // 25 spaces close a stretch, 5 remain
        {"\n\n a\nb 1\n\r", 4},
        {std::string(40, ' '), 0},
    };
    for (const Case& c : cases) {
        Bytes in = toBytes(c.text);
        FoldRun run = foldEncode(in, TT::LF);
        // A joined line end has become a space, so the line ends still in the output are the ones
        // that were not folded.
        EXPECT_EQ(static_cast<size_t>(std::count(run.out.begin(), run.out.end(), TT::LF)), c.lineEndsKept)
            << c.text;
        size_t used = 0;
        EXPECT_EQ(foldDecode(run, TT::LF, used), in) << c.text;
        EXPECT_EQ(used, run.side.size()) << "side bytes not consumed exactly: " << c.text;
    }
}

// The symbols the fold encoder codes are part of the format: the space
// count - 7 at a joined line end, 18 at every 25th space of a line, and a
// final 18 only while the decoder holds a symbol it read ahead (not after a
// joined last line end, whose symbol the decoder has already used).
struct SymbolLog final : Model {
    // Stands in for an adaptive model and keeps the symbols in a list instead of coding them. It
    // never touches a coder, hence the null pointer.
    SymbolLog() : Model(nullptr) {}
    int32_t setSize(uint32_t) override { return 0; }
    void encode(uint32_t symbol) override { symbols.push_back(symbol); }
    uint32_t decode() override { return 0; }
    void reset() override {}
    void rescale() override {}
    void setFrequency(uint32_t, uint32_t) override {}
    std::vector<uint32_t> symbols;
};

TEST(TextTransforms, FoldCodesTheSpaceCountsOfJoinedLines) {
    std::string x24;
    for (int k = 0; k < 24; ++k) x24 += "x ";
    struct Case {
        std::string in;
        std::string out;
        std::vector<uint32_t> symbols;
    } cases[] = {
        {"a b c d e f g h\nz", "a b c d e f g h z", {0}},
        {"a b c d e f g h\n", "a b c d e f g h ", {0}},
        {"a b c d e f g h\nnine ten", "a b c d e f g h nine ten", {0, 18}},
        {"a b c d e f g\nx y", "a b c d e f g\n x y", {18}},
        {x24 + "x\ny", x24 + "x y", {17}},
        {std::string(30, ' ') + "\nq", std::string(30, ' ') + "\n q", {18, 18}},
        {"ab\n\nA\n\r1\n2", "ab\n\n A\n \r1\n2", {}},
    };
    for (const Case& c : cases) {
        Bytes in = toBytes(c.in);
        Bytes out(in.size() * 2 + 8);
        // A fresh log for each case. The 30 spaces show both uses of 18: one at the 25th space and
        // a final one for the 5 left over. In "nine ten" the space after the join needs the final
        // 18, while a lone "z" has no space and needs none.
        SymbolLog log;
        uint32_t len = TT::encodeFold(in.data(), in.size(), out.data(), out.size(), TT::LF, log);
        EXPECT_EQ(std::string(out.begin(), out.begin() + len), c.out) << c.in;
        EXPECT_EQ(log.symbols, c.symbols) << c.in;
    }
}

TEST(TextTransforms, FoldRoundTripsRandomSpacesAndLineEnds) {
    std::mt19937 rng(11);
    // Spaces are three times as likely as either line end, so a line reaches 7 spaces in about
    // (3/4)^7, or 13 percent, of cases. Joined and kept line ends both occur.
    const uint8_t alphabet[] = {' ', ' ', ' ', '\n', '\r', 'a', 'Q', '1', 0x90};
    for (int round = 0; round < 200; ++round) {
        // 0 to 2999 bytes, so empty input can be drawn as well.
        Bytes in(rng() % 3000);
        for (uint8_t& b : in) b = alphabet[rng() % std::size(alphabet)];
        for (uint8_t e : {TT::LF, TT::CR}) {
            FoldRun run = foldEncode(in, e);
            size_t used = 0;
            ASSERT_EQ(foldDecode(run, e, used), in) << "round " << round;
            ASSERT_EQ(used, run.side.size());
        }
    }
}

// ---- detection ------------------------------------------------------------

TEST(TextDetect, ProseIsTextAndBinaryIsNot) {
    TF filter;
    Bytes prose = toBytes(makeProse(20000, 1));
    uint32_t flags = filter.detect(prose.data(), prose.size());
    // The mask takes in the chess flag too, so the prose must be reported as text and not as chess
    // at the same time.
    EXPECT_EQ(flags & (TF::FlagPermute | TF::FlagChess), TF::FlagPermute);
    // FlagCrLf covers the bits of FlagLF and FlagCR and serves as the mask for the line-end type.
    EXPECT_EQ(flags & TF::FlagCrLf, TF::FlagLF);

    std::mt19937 rng(2);
    Bytes noise(20000);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(filter.detect(noise.data(), noise.size()), 0u);
    // A single repeated letter is printable throughout and still must not pass as text.
    Bytes same(20000, 'a');
    EXPECT_EQ(filter.detect(same.data(), same.size()), 0u);
    EXPECT_EQ(filter.detect(prose.data(), 256), 0u) << "256 bytes are too few";
    EXPECT_NE(filter.detect(prose.data(), 20000), 0u);
}

TEST(TextDetect, LineEndTypes) {
    TF filter;
    struct Case {
        const char* lineEnd;
        uint32_t bits;
    } cases[] = {{"\n", TF::FlagLF}, {"\r", TF::FlagCR}, {"\r\n", TF::FlagCrLf}};
    for (const Case& c : cases) {
        TextStyle style;
        style.lineEnd = c.lineEnd;
        Bytes text = toBytes(makeProse(30000, 4, style));
        EXPECT_EQ(filter.detect(text.data(), text.size()) & TF::FlagCrLf, c.bits) << c.bits;
    }
}

TEST(TextDetect, FinalCrEndsCrLf) {
    TextStyle style;
    style.lineEnd = "\r\n";
    // The prose ends with a word, so the pair of bytes added below is the sole difference: a
    // complete CR LF keeps the type, a lone CR at the end clears both line-end bits.
    std::string base = makeProse(30000, 5, style);
    TF filter;
    Bytes withLf = toBytes(base + "\r\n");
    Bytes withCr = toBytes(base + "\r");
    EXPECT_EQ(filter.detect(withLf.data(), withLf.size()) & TF::FlagCrLf, TF::FlagCrLf);
    EXPECT_EQ(filter.detect(withCr.data(), withCr.size()) & TF::FlagCrLf, 0u);
}

// Lines with 6 spaces never enter the line-start histogram, lines with 7 do.
TEST(TextDetect, SevenSpacesMakeALineFoldable) {
    auto build = [](uint32_t everyNth) {
        std::mt19937 rng(6);
        std::string s;
        for (uint32_t line = 0; s.size() < 40000; ++line) {
            // 8 words have 7 spaces between them, 7 words have 6. With everyNth at 2^30 the
            // remainder is never 0 in a text this short, so no line gets the eighth word.
            uint32_t words = (line + 1) % everyNth == 0 ? 8 : 7;
            for (uint32_t w = 0; w < words; ++w) {
                s += 't';
                s += kWords[rng() % std::size(kWords)];
                s += w + 1 < words ? ' ' : '\n';
            }
        }
        return toBytes(s);
    };
    TF filter;
    Bytes sixOnly = build(1u << 30);  // no line has 7 spaces
    Bytes someSeven = build(5);
    uint32_t f6 = filter.detect(sixOnly.data(), sixOnly.size());
    uint32_t f7 = filter.detect(someSeven.data(), someSeven.size());
    // Both texts must be seen as LF text first; otherwise a missing fold flag could come from the
    // line ends and not from the number of spaces.
    ASSERT_NE(f6 & TF::FlagLF, 0u);
    ASSERT_NE(f7 & TF::FlagLF, 0u);
    EXPECT_EQ(f6 & TF::FlagFolded, 0u);
    EXPECT_EQ(f7 & TF::FlagFolded, TF::FlagFolded);
}

TEST(TextDetect, HundredFiftiethDistinctValueEndsTheScan) {
    Bytes base = toBytes(makeProse(40000, 7));
    std::vector<bool> seen(256);
    for (uint8_t b : base) seen[b] = true;
    size_t distinct = std::count(seen.begin(), seen.end(), true);
    Bytes text = base;
    // Adds unseen high values one at a time until 149 distinct ones are reached. The second loop
    // would go on with low values if the high ones ran out.
    for (int v = 128; v < 256 && distinct < 149; ++v)
        if (!seen[v]) {
            text.push_back(static_cast<uint8_t>(v));
            seen[v] = true;
            ++distinct;
        }
    for (int v = 1; v < 128 && distinct < 149; ++v)
        if (!seen[v]) {
            text.push_back(static_cast<uint8_t>(v));
            seen[v] = true;
            ++distinct;
        }
    ASSERT_EQ(distinct, 149u);
    TF filter;
    EXPECT_NE(filter.detect(text.data(), text.size()), 0u);
    // The loops above never add 0 and the prose has no zero byte, so the search stops at 0 at
    // once. Adding it makes 150 distinct values, one more than in the accepted text.
    uint8_t extra = 0;
    while (seen[extra]) ++extra;
    text.push_back(extra);
    EXPECT_EQ(filter.detect(text.data(), text.size()), 0u);
}

// Two lengths are singled out: at 11954 bytes the fold score s is halved
// (folding becomes easier, never harder), and 24603 bytes never take the
// letter-group table.
TEST(TextDetect, SpecialLengthsForFoldingAndLetterGroups) {
    TF filter;
    uint32_t onlyAtSpecialLength = 0;
    for (uint32_t seed = 0; seed < 40; ++seed) {
        Bytes t = toBytes(makeProse(12100, 100 + seed, {"\n", 60, true}));
        t.resize(11954);
        // Behind a space or line end the added 'x' would start a new word or line and change the
        // statistics, so such seeds are left out.
        if (t.back() == ' ' || t.back() == '\n') continue;
        Bytes u = t;
        u.push_back('x');  // one byte more, the same line and space statistics
        const bool foldT = (filter.detect(t.data(), t.size()) & TF::FlagFolded) != 0;
        const bool foldU = (filter.detect(u.data(), u.size()) & TF::FlagFolded) != 0;
        // Folding one byte above the special length implies folding at it; the reverse need not
        // hold.
        EXPECT_TRUE(foldT || !foldU) << "seed " << seed;
        if (foldT && !foldU) ++onlyAtSpecialLength;
    }
    // At least one seed must fold at 11954 bytes alone, or the test would pass without ever
    // meeting the rule.
    EXPECT_GT(onlyAtSpecialLength, 0u);

    Bytes prose = toBytes(makeProse(30000, 140));
    struct Case {
        uint32_t n;
        bool words;
    } cases[] = {{24602, true}, {24603, false}, {24604, true}};
    for (const Case& c : cases) {
        // The three cases are prefixes of the same prose and differ by one byte in length, so a
        // change in the flag comes from the length.
        const uint32_t flags = filter.detect(prose.data(), c.n);
        ASSERT_NE(flags & TF::FlagPermute, 0u) << c.n;
        EXPECT_EQ((flags & TF::FlagWords) != 0, c.words) << c.n;
    }
}

// Builds a score-like text whose 25 score characters have the given counts.
Bytes chessCounts(uint32_t n, const uint32_t counts[25]) {
    static const char chars[] = " .[]abcdefgh12345678RNBQK";
    Bytes text;
    // Writes the score characters in blocks; the filler then brings the text to n. The counts must
    // therefore add up to n or less for the average below to match the text.
    for (int k = 0; k < 25; ++k) text.insert(text.end(), counts[k], static_cast<uint8_t>(chars[k]));
    // 17 lower-case letters that are not among the 25 score characters, so the filler leaves their
    // counts alone.
    const char filler[] = "ijlmnopqrstuvwxyz";
    for (size_t k = 0; text.size() < n; ++k) text.push_back(static_cast<uint8_t>(filler[k % 17]));
    // A fixed seed spreads the characters in a repeatable order, which keeps the detection result
    // the same from run to run.
    std::mt19937 rng(8);
    std::shuffle(text.begin(), text.end(), rng);
    return text;
}

uint32_t chessAverage(uint32_t n, const uint32_t counts[25]) {
    uint32_t sum = 0;
    // Rare characters weigh most: at n = 10000 a count of 120 adds 10000 / 121 = 82, while a
    // missing character adds the full 10000. Each quotient is truncated before the sum is, so the
    // order of the divisions matters.
    for (int k = 0; k < 25; ++k) sum += n / (counts[k] + 1);
    return sum / 25;
}

TEST(TextDetect, ChessAverageBoundaryIs174) {
    const uint32_t n = 10000;
    uint32_t counts[25] = {1500, 150, 0, 0};  // space, '.', '[', ']'
    for (int k = 4; k < 12; ++k) counts[k] = 120;    // a-h
    for (int k = 12; k < 20; ++k) counts[k] = 130;   // 1-8
    for (int k = 20; k < 25; ++k) counts[k] = 40;    // RNBQK
    // Tune '[' and ']' so that the truncated average lands on 174 and 175.
    bool found174 = false, found175 = false;
    for (uint32_t a = 1; a < 400 && !(found174 && found175); ++a) {
        for (uint32_t b = 1; b < 400 && !(found174 && found175); ++b) {
            // The fixed counts add 6 + 66 + 656 + 608 + 1215 = 2551. With a = 5 adding 1666, b =
            // 54 gives 4398 / 25 = 175 and b = 63 gives 4373 / 25 = 174.
            counts[2] = a;
            counts[3] = b;
            uint32_t avg = chessAverage(n, counts);
            if (avg != 174 && avg != 175) continue;
            // Runs the detector once for each of the two averages, on the first pair of counts
            // that reaches it.
            if ((avg == 174 && found174) || (avg == 175 && found175)) continue;
            (avg == 174 ? found174 : found175) = true;
            TF filter;
            Bytes text = chessCounts(n, counts);
            uint32_t flags = filter.detect(text.data(), text.size());
            // At 174 the chess flag must stand alone. At 175 a different result is accepted, be it
            // text or nothing.
            EXPECT_EQ(flags == TF::FlagChess, avg == 174) << "average " << avg << " flags " << flags;
        }
    }
    EXPECT_TRUE(found174 && found175);
}

TEST(TextDetect, EscapeBytesAvoidValuesInTheText) {
    Bytes prose = toBytes(makeProse(30000, 9));
    TF filter;
    uint32_t flags = filter.detect(prose.data(), prose.size());
    EXPECT_EQ(flags & TF::FlagEscapes, 0u);
    EXPECT_EQ(filter.capitalsEscape(), 0xFF);
    EXPECT_EQ(filter.wordEscape(), 0xFE);

    Bytes with255 = prose;
    // One 0xFF in the text is enough to push both escapes off their defaults.
    with255[100] = 0xFF;
    flags = filter.detect(with255.data(), with255.size());
    EXPECT_EQ(flags & TF::FlagEscapes, TF::FlagEscapes);
    EXPECT_EQ(filter.capitalsEscape(), 0xFE);
    // 0x80 to 0xFD are absent from this text too, yet the word escape drops to 0x7F, below the
    // letter-group codes 128 to 253.
    EXPECT_EQ(filter.wordEscape(), 0x7F);

    // Every value but 254 and 255 occurs: the default pair is still free.
    Bytes all = prose;
    // Overwrites every third byte from 200 to 959, which puts each value from 0 to 253 into the
    // text at least once.
    for (int v = 0; v < 254; ++v) all[200 + v * 3] = static_cast<uint8_t>(v);
    TF f2;
    f2.detect(all.data(), all.size());
    EXPECT_EQ(f2.capitalsEscape(), 0xFF);
    EXPECT_EQ(f2.wordEscape(), 0xFE);
}

// ---- the whole filter -----------------------------------------------------

TEST(TextFilter, CanterburyRoundTrips) {
    for (const char* name : kCorpus) {
        Bytes in = readCorpus(name);
        ASSERT_FALSE(in.empty()) << name;
        TF filter;
        uint32_t flags = filter.detect(in.data(), in.size());
        if (flags == 0) continue;
        Coded c = encodeWith(filter, in, flags);
        SCOPED_TRACE(name);
        // Declining is a valid outcome even after detection; the test asks that whatever is
        // accepted can be restored.
        if (!c.accepted) continue;
        // The encoder only drops transforms; folding only when requested.
        EXPECT_EQ(c.parameter & 0xFF & ~flags, 0u);
        expectRoundTrip(c, in);
    }
}

// Transforms that need no free escape byte are reversible on any data:
// binary files and bytes of every value included.
TEST(TextFilter, EscapeFreeTransformsOnAnyData) {
    std::vector<Bytes> inputs;
    for (const char* name : kCorpus) inputs.push_back(readCorpus(name));
    std::mt19937 rng(45);
    Bytes every(70000);
    // The literal has six characters, so index 6 picks its terminating zero. Six of seven bytes
    // come from this small set, dense in line ends, and the rest take any value.
    for (uint8_t& b : every) b = static_cast<uint8_t>(rng() % 7 ? " \n\r\nab"[rng() % 7] : rng());
    inputs.push_back(every);
    // The capitals and letter-group flags are left out because those transforms need an escape
    // byte that is absent from the input, which data of this kind cannot promise.
    const uint32_t flagSets[] = {
        TF::FlagPermute | TF::FlagLF | TF::FlagFolded, TF::FlagPermute | TF::FlagCR | TF::FlagFolded,
        TF::FlagPermute | TF::FlagCrLf | TF::FlagFolded, TF::FlagLF | TF::FlagPermute, TF::FlagCrLf,
        TF::FlagChess,
    };
    for (size_t k = 0; k < inputs.size(); ++k) {
        for (uint32_t flags : flagSets) {
            // No detect() call: the flags are forced on data that detection might reject.
            TF filter;
            Coded c = encodeWith(filter, inputs[k], flags);
            SCOPED_TRACE("input " + std::to_string(k) + " flags " + std::to_string(flags));
            if (c.accepted) expectRoundTrip(c, inputs[k]);
        }
    }
}

TEST(TextFilter, CanterburyTextsAreDetected) {
    for (const char* name : {"alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt"}) {
        Bytes in = readCorpus(name);
        TF filter;
        uint32_t flags = filter.detect(in.data(), in.size());
        EXPECT_NE(flags & TF::FlagPermute, 0u) << name;
    }
    for (const char* name : {"kennedy.xls", "ptt5", "sum"}) {
        Bytes in = readCorpus(name);
        TF filter;
        EXPECT_EQ(filter.detect(in.data(), in.size()), 0u) << name;
    }
}

// Every combination of sub-transforms the encoder may be asked for.
TEST(TextFilter, ForcedFlagCombinationsRoundTrip) {
    const char* sources[] = {"alice29.txt", "cp.html", "fields.c"};
    for (const char* name : sources) {
        Bytes full = readCorpus(name);
        Bytes in(full.begin(), full.begin() + std::min<size_t>(full.size(), 40000));
        TF filter;
        uint32_t detected = filter.detect(in.data(), in.size());
        // Carried into each combination, so that the flags agree with the escape pair detect()
        // picks for this text.
        uint32_t escapes = detected & TF::FlagEscapes;
        for (uint32_t lineEnds : {0u, TF::FlagLF, TF::FlagCR}) {
            // Four bits switch four transforms, and with three line-end settings that makes 48
            // combinations for each file.
            for (uint32_t bits = 0; bits < 16; ++bits) {
                uint32_t flags = escapes | lineEnds | ((bits & 1) ? TF::FlagPermute : 0) |
                                 ((bits & 2) ? TF::FlagCapitals : 0) | ((bits & 4) ? TF::FlagFolded : 0) |
                                 ((bits & 8) ? TF::FlagWords : 0);
                TF enc;
                // Called for its side effect of choosing the escape pair; the flags it returns are
                // not used here.
                enc.detect(in.data(), in.size());
                Coded c = encodeWith(enc, in, flags);
                SCOPED_TRACE(std::string(name) + " flags " + std::to_string(flags));
                if (!c.accepted) continue;
                expectRoundTrip(c, in);
            }
        }
    }
}

TEST(TextFilter, SyntheticTextsRoundTrip) {
    struct Case {
        const char* lineEnd;
        uint32_t width;
        bool capitals;
    } cases[] = {
        {"\n", 60, true}, {"\n", 80, false}, {"\r\n", 60, true}, {"\r\n", 100, true}, {"\r", 70, true},
        {"\n", 30, true},
    };
    uint32_t seed = 20;
    for (const Case& c : cases) {
        // 600 is the shortest length the encoder takes, as EncoderThresholds shows. The running
        // seed gives each case a text of its own.
        for (uint32_t n : {600u, 5000u, 70000u}) {
            TextStyle style{c.lineEnd, c.width, c.capitals};
            Bytes in = toBytes(makeProse(n, seed++, style));
            TF filter;
            Coded coded = encodeText(filter, in);
            SCOPED_TRACE("width " + std::to_string(c.width) + " n " + std::to_string(n));
            if (!coded.accepted) continue;
            expectRoundTrip(coded, in);
        }
    }
}

TEST(TextFilter, HardWrappedTextFolds) {
    for (const char* lineEnd : {"\n", "\r\n", "\r"}) {
        // The listed words average about 4.5 letters, so a 72-column line has roughly 11 spaces,
        // well inside the 7 to 24 that can be folded.
        TextStyle style{lineEnd, 72, true};
        Bytes in = toBytes(makeProse(50000, 31, style));
        TF filter;
        uint32_t flags = filter.detect(in.data(), in.size());
        ASSERT_NE(flags & TF::FlagFolded, 0u) << "fold requested for " << int(lineEnd[0]);
        Coded c = encodeWith(filter, in, flags);
        ASSERT_TRUE(c.accepted);
        EXPECT_NE(c.parameter & TF::FlagFolded, 0u);
        EXPECT_LT(std::count(c.data.begin(), c.data.end(), lineEnd[0]), 10);
        EXPECT_EQ(std::count(c.data.begin(), c.data.end(), '\n') > 0, false);
        expectRoundTrip(c, in);
    }
}

TEST(TextFilter, MixedCrLfIsNotFolded) {
    TextStyle style{"\r\n", 72, true};
    std::string s = makeProse(50000, 32, style);
    for (size_t p = 1000; p < s.size(); p += 4000) {
        size_t crlf = s.find("\r\n", p);
        // Deletes the CR and leaves its LF alone. Each remaining CR still has its LF, so the type
        // stays CR LF, but some lines now end in a bare LF.
        if (crlf != std::string::npos) s.erase(crlf, 1);
    }
    Bytes in = toBytes(s);
    TF filter;
    uint32_t flags = filter.detect(in.data(), in.size());
    EXPECT_EQ(flags & TF::FlagCrLf, TF::FlagCrLf);
    EXPECT_EQ(flags & TF::FlagFolded, 0u);
    // Even when asked to, the encoder leaves such text unfolded.
    Coded c = encodeWith(filter, in, flags | TF::FlagFolded);
    EXPECT_EQ(c.parameter & TF::FlagFolded, 0u);
    expectRoundTrip(c, in);
}

TEST(TextFilter, CrLfWithFinalCrDropsLineEndTreatment) {
    TextStyle style{"\r\n", 60, true};
    // The lone CR at the end has no LF behind it, which the CR LF replacement cannot encode.
    Bytes in = toBytes(makeProse(20000, 33, style) + "\r");
    TF filter;
    filter.detect(in.data(), in.size());
    Coded c = encodeWith(filter, in, TF::FlagPermute | TF::FlagCrLf);
    ASSERT_TRUE(c.accepted);
    // The line-end bits must be gone from the parameter, or the decoder would undo a step that was
    // never done.
    EXPECT_EQ(c.parameter & 0xFF, TF::FlagPermute);
    expectRoundTrip(c, in);
}

TEST(TextFilter, CapitalsTheBecomesEscapeAndLowerCase) {
    // Without sentence capitals the added tail holds the sole upper-case letters. It ends with a
    // full stop because a final capital would make the transform decline.
    std::string s = makeProse(3000, 34, {"\n", 60, false}) + " The THE end.";
    Bytes in = toBytes(s);
    TF filter;
    filter.detect(in.data(), in.size());
    Coded c = encodeWith(filter, in, TF::FlagCapitals);
    ASSERT_TRUE(c.accepted);
    std::string out(c.data.begin(), c.data.end());
    EXPECT_NE(out.find(std::string("\xFF") + "the THE end."), std::string::npos);
    expectRoundTrip(c, in);
}

TEST(TextFilter, EncoderThresholds) {
    // The leading "The " gives the capitals transform something to escape in otherwise lower-case
    // prose.
    Bytes prose = toBytes("The " + makeProse(4000, 35, {"\n", 60, false}));
    TF filter;
    Bytes n599(prose.begin(), prose.begin() + 599), n600(prose.begin(), prose.begin() + 600);
    filter.detect(n600.data(), n600.size());
    // One byte less than the shortest accepted length, cut from the same prose as the 600 bytes
    // accepted next.
    EXPECT_FALSE(encodeWith(filter, n599, TF::FlagPermute).accepted);
    expectRoundTrip(encodeWith(filter, n600, TF::FlagPermute), n600);
    // Only escapes, or only LF: nothing to do. CR LF alone is worth it.
    EXPECT_FALSE(encodeWith(filter, n600, TF::FlagEscapes).accepted);
    EXPECT_FALSE(encodeWith(filter, n600, TF::FlagLF | TF::FlagEscapes).accepted);
    // Capitals need room for n + n/512 bytes.
    uint32_t n = static_cast<uint32_t>(prose.size());
    filter.detect(prose.data(), prose.size());
    // n is a little over 4000, so n / 512 is 7 and the boundary runs between room for n + 6 and n
    // + 7 bytes. With one byte too few the capitals are dropped and the permutation still goes
    // ahead.
    Coded tight = encodeWith(filter, prose, TF::FlagCapitals | TF::FlagPermute, n + n / 512 - 1);
    ASSERT_TRUE(tight.accepted);
    EXPECT_EQ(tight.parameter & TF::FlagCapitals, 0u);
    expectRoundTrip(tight, prose);
    // With capitals as the sole request, dropping them leaves nothing to do, so the encoder
    // declines the whole block.
    EXPECT_FALSE(encodeWith(filter, prose, TF::FlagCapitals, n + n / 512 - 1).accepted);
    Coded roomy = encodeWith(filter, prose, TF::FlagCapitals | TF::FlagPermute, n + n / 512);
    EXPECT_EQ(roomy.parameter & TF::FlagCapitals, TF::FlagCapitals);
    expectRoundTrip(roomy, prose);
}

// Output room below the input length: every stage stays inside it.
TEST(TextFilter, EncoderStaysInsideSmallRoom) {
    Bytes in = toBytes(makeProse(20000, 49, {"\r\n", 60, true}));
    const uint32_t n = static_cast<uint32_t>(in.size());
    TF filter;
    const uint32_t flags = filter.detect(in.data(), in.size()) | TF::FlagPermute;
    // One byte short, half, and a room far below the text size. The encoder may decline or drop
    // transforms, but whatever it returns has to fit.
    for (uint32_t capacity : {n - 1, n / 2, 700u}) {
        Coded c = encodeWith(filter, in, flags, capacity);
        EXPECT_LE(c.data.size(), capacity);
        if (c.accepted) expectRoundTrip(c, in);
    }
}

TEST(TextFilter, FoldThatDoesNotPayRestoresTheSideStream) {
    TextStyle style{"\n", 72, true};
    Bytes in = toBytes(makeProse(30000, 36, style));
    TF filter;
    uint32_t flags = filter.detect(in.data(), in.size());
    ASSERT_NE(flags & TF::FlagFolded, 0u);
    Coded folded = encodeWith(filter, in, flags);
    ASSERT_NE(folded.parameter & TF::FlagFolded, 0u);
    // A side stream limited to 3 bytes is at its limit after the flush.
    Coded limited = encodeWith(filter, in, flags, 0, 3);
    EXPECT_EQ(limited.parameter & TF::FlagFolded, 0u);
    // The 5 bits of the first marker were still pending when the encoder began. Undoing the fold
    // must therefore bring back unwritten bits as well as the byte position, or the marker would
    // be lost or padded.
    EXPECT_EQ(limited.side.size(), 1u) << "only the 8 marker bits remain";
    expectRoundTrip(limited, in);
    // No room for output + side bytes + 8.
    Coded tight = encodeWith(filter, in, flags, static_cast<uint32_t>(in.size() + 8));
    EXPECT_EQ(tight.parameter & TF::FlagFolded, 0u);
    EXPECT_EQ(tight.side.size(), 1u);
    if (tight.accepted) expectRoundTrip(tight, in);
}

TEST(TextFilter, ChessScoresRoundTrip) {
    Bytes in = toBytes(makeChess(40, 37));
    TF filter;
    uint32_t flags = filter.detect(in.data(), in.size());
    ASSERT_EQ(flags, TF::FlagChess);
    Coded c = encodeWith(filter, in, flags);
    ASSERT_TRUE(c.accepted);
    // Chess coding stands alone: no text flag and no escape bytes may appear in the parameter.
    EXPECT_EQ(c.parameter, TF::FlagChess);
    EXPECT_LT(c.data.size(), in.size() * 3 / 4);
    expectRoundTrip(c, in);
}

TEST(TextFilter, EscapePairTravelsInTheParameter) {
    Bytes in = toBytes(makeProse(30000, 38));
    in[500] = 0xFF;
    in[900] = 0x7F;
    TF filter;
    uint32_t flags = filter.detect(in.data(), in.size());
    ASSERT_NE(flags & TF::FlagEscapes, 0u);
    EXPECT_EQ(filter.capitalsEscape(), 0xFE);
    // 0x7F now occurs in the text, so the word escape moves one further down than in the detection
    // test.
    EXPECT_EQ(filter.wordEscape(), 0x7E);
    Coded c = encodeWith(filter, in, flags | TF::FlagCapitals | TF::FlagWords);
    ASSERT_TRUE(c.accepted);
    // The second byte holds the complement of the capitals escape, here 0x01. The default 0xFF
    // would give 0.
    EXPECT_EQ((c.parameter >> 8) & 0xFF, static_cast<uint32_t>(~0xFE & 0xFF));
    // The third byte holds the distance between the two escapes less one: 0xFE - 0x7E - 1 = 0x7F.
    // The default pair 0xFF and 0xFE gives 0.
    EXPECT_EQ((c.parameter >> 16) & 0xFF, static_cast<uint32_t>((0xFE - 0x7E - 1) & 0xFF));
    expectRoundTrip(c, in);
}

// Random compositions of the sub-transforms over text-like bytes that leave
// the default escapes free.
TEST(TextFilter, RandomFlagsOverRandomTextRoundTrip) {
    std::mt19937 rng(48);
    // The mix aims at the special cases: letter groups split over two pieces, runs of spaces, each
    // kind of line end, and 0x90 and 0xFD, which are letter-group codes and need an escape.
    const char* pieces[] = {"the ", "The ", "what", "ever ", "  ", "       ", "\n", "\r", "\r\n", "\n ",
                            "Ab",   "x",    "1. e4 ", "]",   "\x90", "\xFD", "\x01", "tion", "wh", "Q"};
    uint32_t accepted = 0;
    for (int round = 0; round < 300; ++round) {
        std::string s;
        const uint32_t n = 600 + rng() % 6000;
        const bool strictCrLf = round % 3 == 0;
        while (s.size() < n) {
            std::string piece = pieces[rng() % std::size(pieces)];
            // In every third round bare line ends become CR LF, so that each CR has its LF and the
            // CR LF treatment can apply. In other rounds a stray CR usually rules it out.
            if (strictCrLf && (piece == "\n" || piece == "\r" || piece == "\n ")) piece = "\r\n";
            s += piece;
        }
        Bytes in = toBytes(s);
        const uint32_t lineEnds[] = {0, TF::FlagLF, TF::FlagCR, TF::FlagCrLf};
        uint32_t flags = lineEnds[rng() % 4] | (rng() % 2 ? TF::FlagPermute : 0) | (rng() % 2 ? TF::FlagCapitals : 0) |
                         (rng() % 2 ? TF::FlagFolded : 0) | (rng() % 2 ? TF::FlagWords : 0);
        TF filter;  // default escapes 0xFF and 0xFE, absent from the text
        // The room lies between n and 2n + 63 bytes, so some rounds run out of space for growing
        // transforms and others have plenty.
        Coded c = encodeWith(filter, in, flags, static_cast<uint32_t>(in.size() * (1 + rng() % 2) + rng() % 64));
        if (!c.accepted) continue;
        ++accepted;
        SCOPED_TRACE("round " + std::to_string(round) + " flags " + std::to_string(flags));
        expectRoundTrip(c, in);
    }
    // Declined rounds are skipped without a check, so this makes sure that most of the 300 were
    // really tested.
    EXPECT_GT(accepted, 200u);
}

// The decoders copy and expand many bytes per step while the room allows
// and go byte by byte near its end: exactly the decoded length fits (in a
// buffer of just that size), one byte less fails, and so does an escape as
// the last coded byte.
TEST(TextTransforms, SubDecodersFitTheirRoomExactly) {
    using Encode = uint32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t);
    using Decode = int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t);
    struct Case {
        const char* name;
        Encode encode;
        Decode decode;
        uint8_t key;  // escape byte or line end
        bool escapes;
    } cases[] = {
        {"capitals", TT::encodeCapitals, TT::decodeCapitals, 0xFF, true},
        {"words", TT::encodeWords, TT::decodeWords, 0xFE, true},
        {"spacing", TT::encodeLineSpacing, TT::decodeLineSpacing, TT::LF, false},
    };
    std::string text = makeProse(5000, 48, {"\n", 40, true});
    // Puts two escaped capitals close to the end, where the decoders have to leave their wide
    // steps.
    text += "The End.";
    const Bytes in = toBytes(text);
    for (const Case& c : cases) {
        Bytes coded(in.size() * 2);
        const uint32_t len = c.encode(in.data(), in.size(), coded.data(), coded.size(), c.key);
        ASSERT_NE(len, 0u) << c.name;
        coded.resize(len);
        // Walks the room from 40 bytes too few to 40 too many, so the change from wide steps to
        // single bytes falls at different points of the text.
        for (uint32_t room = static_cast<uint32_t>(in.size()) - 40; room <= in.size() + 40; ++room) {
            Bytes out(room);
            const int32_t r = c.decode(coded.data(), len, out.data(), room, c.key);
            if (room < in.size()) {
                EXPECT_EQ(r, -1) << c.name << " room " << room;
            } else {
                ASSERT_EQ(r, static_cast<int32_t>(in.size())) << c.name << " room " << room;
                EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << c.name << " room " << room;
            }
        }
        if (c.escapes) {
            Bytes damaged = coded;
            damaged.push_back(c.key);
            // Four times the input size rules out lack of room, so the failure can come only from
            // the escape with nothing behind it.
            Bytes out(in.size() * 4);
            EXPECT_EQ(c.decode(damaged.data(), damaged.size(), out.data(), out.size(), c.key), -1) << c.name;
        }
    }
}

// ---- damaged input --------------------------------------------------------

TEST(TextFilter, DecoderRespectsOutputRoom) {
    Bytes in = toBytes(makeProse(20000, 39));
    TF filter;
    Coded c = encodeText(filter, in);
    ASSERT_TRUE(c.accepted);
    Bytes out;
    EXPECT_EQ(decodeInto(c, out, static_cast<uint32_t>(in.size())), static_cast<int32_t>(in.size()));
    // One byte short has to fail as a whole; no shortened text is returned.
    EXPECT_EQ(decodeInto(c, out, static_cast<uint32_t>(in.size() - 1), false), -1);
    EXPECT_EQ(decodeInto(c, out, 100, false), -1);
    // An empty segment without transforms decodes to nothing.
    Bytes room(16);
    // With length 0 and no flags set, neither the source nor the side reader is needed, so both
    // may be null.
    EXPECT_EQ(filter.decode(nullptr, room.data(), 0, 16, 0, room.data(), room.data(), 0, nullptr), 0);
}

// Capitals escapes make the text longer until the last decoding stage; the
// work buffers need no more room than the encoder had.
TEST(TextFilter, CapitalisedTextDecodesIntoExactRoom) {
    std::mt19937 rng(46);
    std::string s;
    // Each step adds three bytes, one of them a capital before a lower-case letter. The 30000
    // bytes hold 10000 capitals and grow to about 40000 once escaped.
    while (s.size() < 30000) {
        s += static_cast<char>('A' + rng() % 26);
        s += static_cast<char>('a' + rng() % 26);
        s += rng() % 8 ? ' ' : '\n';
    }
    Bytes in = toBytes(s);
    TF filter;
    uint32_t n = static_cast<uint32_t>(in.size());
    // n + n / 2 is 45000 bytes, enough for the 40000 of the escaped text. The final output is then
    // given exactly n.
    Coded c = encodeWith(filter, in, TF::FlagCapitals | TF::FlagWords | TF::FlagPermute | TF::FlagLF, n + n / 2);
    ASSERT_NE(c.parameter & TF::FlagCapitals, 0u);
    Bytes out;
    ASSERT_EQ(decodeInto(c, out, n), static_cast<int32_t>(n));
    EXPECT_EQ(out, in);
}

// Folded CR LF text: the decoder's intermediate results stay within the
// encoder's room even when the capitals only just fitted.
TEST(TextFilter, FoldedCrLfCapitalsDecodeInTheEncodersRoom) {
    std::mt19937 rng(47);
    std::string s;
    uint32_t column = 0;
    while (s.size() < 40000) {
        std::string w = kWords[rng() % std::size(kWords)];
        // Each word gets a capital, so the escapes make the text grow as much as this vocabulary
        // allows.
        w[0] = static_cast<char>(w[0] - 32);
        if (column + w.size() > 72) {
            s += "\r\n";
            column = 0;
        } else if (column > 0) {
            s += ' ';
            ++column;
        }
        s += w;
        column += static_cast<uint32_t>(w.size());
    }
    Bytes in = toBytes(s);
    const uint32_t n = static_cast<uint32_t>(in.size());
    const uint32_t flags = TF::FlagCrLf | TF::FlagFolded | TF::FlagCapitals | TF::FlagPermute;
    uint32_t tightest = 0;
    // Narrows the room by 16 bytes at a time until the encoder drops one of the requested
    // transforms. tightest keeps the last room where all were applied, and 0 means that not even
    // the first was enough.
    for (uint32_t capacity = n + n / 4; capacity > n; capacity -= 16) {
        TF filter;
        Coded c = encodeWith(filter, in, flags, capacity);
        if ((c.parameter & flags) != flags) break;
        tightest = capacity;
    }
    ASSERT_NE(tightest, 0u);
    TF filter;
    // Encodes once more with that room, since the loop kept the number and not the result. The
    // same input and flags give the same parameter.
    Coded c = encodeWith(filter, in, flags, tightest);
    ASSERT_EQ(c.parameter & flags, flags);
    Bytes out;
    ASSERT_EQ(decodeInto(c, out, n), static_cast<int32_t>(n));
    EXPECT_EQ(out, in);
}

TEST(TextFilter, DamagedInputFailsCleanly) {
    std::vector<Coded> samples;
    {
        TF filter;
        Bytes folded = toBytes(makeProse(20000, 40, {"\n", 72, true}));
        samples.push_back(encodeText(filter, folded));
        Bytes crlf = toBytes(makeProse(20000, 41, {"\r\n", 72, true}));
        samples.push_back(encodeText(filter, crlf));
        Bytes chess = toBytes(makeChess(10, 42));
        samples.push_back(encodeText(filter, chess));
        Bytes plain = readCorpus("alice29.txt");
        plain.resize(30000);
        // Run for the escape pair alone; the flags come from the constant in the next call,
        // whatever was detected.
        filter.detect(plain.data(), plain.size());
        samples.push_back(encodeWith(filter, plain, 0x7F));
    }
    std::mt19937 rng(43);
    for (const Coded& good : samples) {
        ASSERT_TRUE(good.accepted);
        // Twice the coded size plus 1000 leaves the decoder space to go on after the damage, so it
        // can get past the first few bytes.
        const uint32_t room = static_cast<uint32_t>(good.data.size() * 2 + 1000);
        for (int round = 0; round < 150; ++round) {
            Coded bad = good;
            switch (round % 4) {
            case 0:  // side stream bytes
                // XOR with 1 to 255 cannot leave a byte as it was, so each step changes the byte
                // it hits.
                for (int k = 0; k < 4 && !bad.side.empty(); ++k) bad.side[rng() % bad.side.size()] ^= 1 + rng() % 255;
                break;
            case 1:  // coded text bytes
                for (int k = 0; k < 8; ++k) bad.data[rng() % bad.data.size()] = static_cast<uint8_t>(rng());
                break;
            case 2:  // truncated side stream
                // The remainder is smaller than the size, so at least one byte is cut off and the
                // whole stream may go.
                bad.side.resize(bad.side.empty() ? 0 : rng() % bad.side.size());
                break;
            case 3:  // any parameter
                // 24 random bits cover the flag byte and both escape bytes.
                bad.parameter = rng() & 0xFFFFFF;
                break;
            }
            Bytes out;
            int32_t r = decodeInto(bad, out, room, false);
            // Damage need not be noticed: a wrong text is accepted here as long as the result is
            // -1 or a length that fits the room.
            EXPECT_GE(r, -1);
            EXPECT_LE(r, static_cast<int32_t>(room));
        }
    }
}

TEST(TextFilter, RandomBytesUnderEveryParameter) {
    std::mt19937 rng(44);
    Bytes noise(3000);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    // Built by hand without an encoder. capacity stays 0, so decodeInto() sizes the work buffers
    // by the room of 5000.
    Coded c;
    c.data = noise;
    c.accepted = true;
    for (int k = 0; k < 16; ++k) c.side.push_back(static_cast<uint8_t>(rng()));
    for (uint32_t f = 0; f < 256; ++f) {
        // Goes through all 256 flag bytes, combinations the encoder would not produce included,
        // each with random escape bytes.
        c.parameter = f | (rng() & 0xFFFF00);
        Bytes out;
        int32_t r = decodeInto(c, out, 5000, false);
        EXPECT_GE(r, -1);
    }
}

}  // namespace
