// File order and solid group marks for every solid mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive/FileOrder.h"
#include "common/corpus.h"

namespace {

using Names = std::vector<std::string>;
using Flags = std::vector<uint8_t>;

// The trailing slash matters: paths are built by plain concatenation with a file name, and
// corpusNames() cuts off exactly this many characters to get the name back.
const std::string Corpus = kyttest::testDataPath("canterbury/").string();

// ------------------------------------------------------------- sorting

TEST(RadixSortDescending, PermutationStepsAreExact) {
    // Four buckets on the low two bits; traced by hand: the cycle placement
    // puts item 4 before item 1 although both have key 3.
    uint32_t keys[] = {1, 3, 1, 0, 3};
    // Items start as 0 to 4, so the array after the sort spells out the permutation. Key 3 fills
    // slots 0 and 1, key 1 slots 2 and 3, key 0 slot 4; the order inside a bucket is part of the
    // expectation, so a stable sort would fail here.
    uint32_t items[] = {0, 1, 2, 3, 4};
    RadixSortDescending(keys, items, 5, 2, 0);
    EXPECT_EQ(std::vector<uint32_t>(keys, keys + 5), (std::vector<uint32_t>{3, 3, 1, 1, 0}));
    EXPECT_EQ(std::vector<uint32_t>(items, items + 5), (std::vector<uint32_t>{4, 1, 0, 2, 3}));
}

TEST(RadixSortDescending, SortsEveryShapeAndKeepsPairs) {
    std::mt19937 random(1);
    // In each row bits + shift covers the highest bit of keyMask, because the check below compares
    // whole keys and not just the top digit. With 8 bits the insertion sort threshold is 256 / 8 =
    // 32, which is why 32 and 33 items stand side by side. A shift of 8 or 24 needs further passes
    // on the lower digits.
    struct Shape {
        uint32_t count, bits, shift, keyMask;
    } shapes[] = {{0, 8, 0, 255},      {1, 8, 24, 0xFFFFFFFF}, {16, 8, 0, 3},     {17, 8, 0, 3},
                  {32, 8, 0, 255},     {33, 8, 0, 255},        {300, 8, 24, ~0u}, {5000, 8, 8, 0xFFFF},
                  {5000, 3, 0, 7},     {2000, 8, 24, 0x0F0F0F0F}, {64, 2, 6, 0xFF}, {100, 1, 0, 1}};
    for (const Shape& s : shapes) {
        std::vector<uint32_t> keys(s.count), items(s.count);
        for (uint32_t i = 0; i < s.count; ++i) {
            keys[i] = random() & s.keyMask;
            items[i] = i;
        }
        // The pairs are kept from before the sort and compared as sorted lists afterwards. This
        // catches a key that moved without its item, or an entry lost or doubled, without fixing
        // the order of equal keys.
        std::vector<std::pair<uint32_t, uint32_t>> before;
        for (uint32_t i = 0; i < s.count; ++i) before.emplace_back(keys[i], items[i]);
        RadixSortDescending(keys.data(), items.data(), s.count, s.bits, s.shift);
        // Ascending when read backwards means descending when read forwards; equal neighbours are
        // allowed.
        EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend())) << s.count << " " << s.bits;
        std::vector<std::pair<uint32_t, uint32_t>> after;
        for (uint32_t i = 0; i < s.count; ++i) after.emplace_back(keys[i], items[i]);
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after);
        // Below the radix threshold the insertion sort keeps equal keys in order.
        if (s.count <= (1u << s.bits) / 8) {
            // Items were numbered in input order, so a stable result has rising items within a run
            // of equal keys. Starting at 1 also makes the loop do nothing for an empty array.
            for (uint32_t i = 1; i < s.count; ++i) {
                if (keys[i] == keys[i - 1]) {
                    EXPECT_LT(items[i - 1], items[i]);
                }
            }
        }
    }
}

TEST(ExtensionKey, LastComponentFourCharactersLowerCase) {
    // The first extension character goes into the top byte and short extensions are filled with
    // zeros below, so ".txt" gives 74 78 74 00. "tiff2" is cut to "tiff". A dot before the last
    // slash or backslash does not count, and bytes outside ASCII pass through unchanged.
    struct Case {
        const char* name;
        uint32_t key;
    } cases[] = {
        {"a.TXT", 0x74787400},     {"b.txt", 0x74787400}, {"readme", 0},
        {"dir.d/readme", 0},       {"dir.d\\readme", 0},  {"x.tiff2", 0x74696666},
        {"a.b.c", 0x63000000},     {"dir\\x.C", 0x63000000}, {".bashrc", 0x62617368},
        {"trailing.", 0},          {"\xC3\x89.\xC3\x89", 0xC3890000},
    };
    for (const Case& c : cases) EXPECT_EQ(ExtensionKey(c.name), c.key) << c.name;
}

// ------------------------------------------------------------ fixtures

class ScratchFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the unique suffix into this buffer, so it has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kyt-ordering-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // root ends in a slash because file() appends names directly and bare() strips root.size()
        // characters.
        root = std::string(pattern) + "/";
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string file(const std::string& name, const std::string& content) {
        // The stream is a temporary that is destroyed at the end of this statement, so the content
        // is flushed and the file closed before the path is handed to the code under test.
        std::ofstream(root + name, std::ios::binary) << content;
        return root + name;
    }
    // Fills a file with one repeated character, for tests where only the size or the name matters.
    // A literal 0 as second argument also lands here, as an integer conversion beats building a
    // string.
    std::string file(const std::string& name, size_t size, char fill = 'x') {
        return file(name, std::string(size, fill));
    }
    // Each path must start with root, as those returned by file() do; the prefix is cut by length
    // and not compared.
    Names bare(const Names& paths) const {
        Names out;
        for (const std::string& p : paths) out.push_back(p.substr(root.size()));
        return out;
    }
    std::string root;
};

// The same seed gives the same text on each platform, since the output of mt19937 is fixed by the
// standard and the modulo is taken by hand. The alphabet ends at its first NUL, so it cannot
// contain that byte.
std::string textLike(size_t size, uint32_t seed, const char* alphabet) {
    std::mt19937 random(seed);
    const size_t n = std::strlen(alphabet);
    std::string s(size, ' ');
    for (char& c : s) c = alphabet[random() % n];
    return s;
}

// ---------------------------------------------------------- by size, by name

TEST_F(ScratchFiles, BySizeLargestFirstWithEqualSizesInCollectedOrder) {
    // The three files of 200 bytes are separated by larger and smaller ones, so their order s1,
    // s2, s3 in the result shows that ties keep the collected order.
    Names names = {file("s1", 200), file("big", 300), file("s2", 200), file("tiny", 0),
                   file("s3", 200), file("mid", 250)};
    Flags flags;
    EXPECT_EQ(OrderFiles(names, SolidNormal, flags), OrderOk);
    EXPECT_EQ(bare(names), (Names{"big", "mid", "s1", "s2", "s3", "tiny"}));
    // In SolidNormal each file opens its own group. SolidAll below yields the same order but a
    // single group, so only the first flag is set; it also has to replace the six flags left from
    // this call.
    EXPECT_EQ(flags, Flags(6, 1));
    EXPECT_EQ(OrderFiles(names, SolidAll, flags), OrderOk);
    EXPECT_EQ(bare(names), (Names{"big", "mid", "s1", "s2", "s3", "tiny"}));
    EXPECT_EQ(flags, (Flags{1, 0, 0, 0, 0, 0}));
}

TEST_F(ScratchFiles, BySizeManyFilesUsesRadixPasses) {
    Names names;
    std::mt19937 random(2);
    // Sizes below 5000 need more than one byte, and 300 draws make equal sizes likely.
    std::vector<size_t> sizes;
    for (int i = 0; i < 300; ++i) {
        sizes.push_back(random() % 5000);
        names.push_back(file(std::to_string(i) + ".f", sizes.back()));
    }
    Flags flags;
    ASSERT_EQ(OrderFiles(names, SolidNormal, flags), OrderOk);
    std::sort(sizes.rbegin(), sizes.rend());
    // Only the sizes are compared, not the names, so this test says nothing about the order of
    // files of equal size. Opening at the end makes tellg() return the file size.
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(std::ifstream(names[i], std::ios::ate | std::ios::binary).tellg(),
                  static_cast<std::streamoff>(sizes[i]));
    }
}

TEST_F(ScratchFiles, ByFilenameGroupsPerExtension) {
    // Groups come out by ascending extension key: no extension (0), then c, h and txt. Case is
    // ignored, so x.c and y.C share a group, and within a group the collected order stays. A flag
    // is set where the key differs from the previous file's.
    Names names = {file("x.c", 10), file("a.TXT", 10), file("readme", 10), file("b.txt", 10),
                   file("y.C", 10), file("z.h", 10), file("notes", 10)};
    Flags flags;
    ASSERT_EQ(OrderFiles(names, SolidByName, flags), OrderOk);
    EXPECT_EQ(bare(names), (Names{"readme", "notes", "x.c", "y.C", "z.h", "a.TXT", "b.txt"}));
    EXPECT_EQ(flags, (Flags{1, 0, 1, 0, 1, 1, 0}));
}

TEST_F(ScratchFiles, FewerThanTwoFilesStayAsTheyAre) {
    for (int mode = 0; mode <= 4; ++mode) {
        Names none;
        // The stale 9 shows that the flags are replaced, not appended to, even when there are no
        // files.
        Flags flags{9};
        EXPECT_EQ(OrderFiles(none, mode, flags), OrderOk);
        EXPECT_TRUE(flags.empty());
        // The path does not exist, yet the result is OrderOk in each mode: a single file is
        // accepted without having to be readable.
        Names one = {root + "missing"};
        EXPECT_EQ(OrderFiles(one, mode, flags), OrderOk);
        EXPECT_EQ(flags, Flags{1});
    }
}

// -------------------------------------------------------------- analysis

AnalysisRecord recordWith(uint8_t distinct, uint32_t size, uint32_t key, uint32_t agreeing) {
    // Zeroing the record first leaves name, mark and typicality at 0 for all records built here.
    AnalysisRecord r{};
    r.distinct = distinct;
    r.size = size;
    r.extensionKey = key;
    // Values below `agreeing` are present and each has itself as predecessor. Two such records
    // therefore agree on as many values as the smaller of their two arguments: 100 against 40
    // gives 40.
    for (uint32_t v = 0; v < 256; ++v) {
        r.frequency[v] = v < agreeing ? 1 : 0;
        r.predecessor[v] = static_cast<uint8_t>(v);
    }
    return r;
}

TEST(Similarity, ScoresFollowTheRules) {
    const AnalysisRecord a = recordWith(100, 5000, 0, 100);
    // A record scores 0 against itself but 103 against an equal copy in the first case below,
    // although both have name 0. Clustering depends on this: its typicality loop includes the
    // record being scored, which must add nothing to its own average.
    EXPECT_EQ(Similarity(a, a), 0u);
    // The score starts from the number of agreeing values and is then adjusted by distinct, size
    // and extension key. A gap of 14 in distinct gives 50, half of 100 and without the +3. With 40
    // agreeing values the result is 40 + 3 = 43.
    struct Case {
        AnalysisRecord q;
        uint32_t score;
    } cases[] = {
        {recordWith(100, 5000, 0, 100), 103},    // 100 agreeing values, sum of distinct < 250: +3
        {recordWith(114, 5000, 0, 100), 50},     // d = 14 halves
        {recordWith(118, 5000, 0, 100), 0},      // d = 18 scores nothing
        {recordWith(100, 1023, 0, 100), 0},      // too small
        {recordWith(100, 5000, 0, 40), 43},
        {recordWith(200, 5000, 0, 0), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Similarity(a, c.q), c.score);

    // Large sums skip the +3; above 128 the score is stretched.
    const AnalysisRecord wide = recordWith(200, 5000, 0, 200);
    // 200 agreeing values give 200 + 200 / 8 - 64 = 161. The distinct counts add up to 400, so the
    // +3 does not apply.
    EXPECT_EQ(Similarity(wide, recordWith(200, 5000, 0, 200)), 200u + 25 - 64);
    // Extension keys: +13 when equal (below 200), -5 when different and above 13.
    const AnalysisRecord txt = recordWith(100, 5000, 1, 100);
    // Worked through: 100 + 3 + 13 = 116 for equal keys and 100 + 3 - 5 = 98 for different ones,
    // while 10 + 3 = 13 is not above 13 and keeps its value. Key 0 counts as different from 1, but
    // two zero keys earn no bonus, as the 103 above shows.
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 1, 100)), 116u);
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 2, 100)), 98u);
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 2, 10)), 13u);
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 0, 100)), 98u);
    const AnalysisRecord full = recordWith(255, 5000, 1, 256);
    EXPECT_EQ(Similarity(full, recordWith(255, 5000, 1, 256)), 256u + 32 - 64);   // 224 >= 200: no bonus
}

// Must stay in byte order: the permutation check sorts the result and compares it with this list
// directly.
Names canterbury() {
    return {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp", "kennedy.xls",
            "lcet10.txt",  "plrabn12.txt", "ptt5",    "sum",      "xargs.1"};
}

Names corpusPaths(const Names& names) {
    Names paths;
    kyttest::corpusDir();   // throws when the corpus is missing
    for (const std::string& n : names) paths.push_back(Corpus + n);
    return paths;
}

Names corpusNames(const Names& paths) {
    Names names;
    for (const std::string& p : paths) names.push_back(p.substr(Corpus.size()));
    return names;
}

TEST(Analysis, CanterburyOrderIsDeterministic) {
    for (int mode : {SolidAnalyse, SolidAnalysisName}) {
        Names first = corpusPaths(canterbury());
        Flags firstFlags;
        // OrderFiles reorders the vector in place, so each run gets a freshly built list of paths.
        ASSERT_EQ(OrderFiles(first, mode, firstFlags), OrderOk);
        ASSERT_EQ(firstFlags.size(), 11u);
        EXPECT_EQ(firstFlags[0], 1);
        Names sorted = corpusNames(first);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, canterbury());   // a permutation
        // The same collected order gives the same result every time.
        Names again = corpusPaths(canterbury());
        Flags againFlags;
        ASSERT_EQ(OrderFiles(again, mode, againFlags), OrderOk);
        EXPECT_EQ(again, first);
        EXPECT_EQ(againFlags, firstFlags);
    }
}

TEST(Analysis, CanterburyGoldenOrder) {
    // Pins the result of sampling, clustering and the leader order so that
    // archives stay reproducible.
    Names analysed = corpusPaths(canterbury());
    Flags flags;
    ASSERT_EQ(OrderFiles(analysed, SolidAnalyse, flags), OrderOk);
    Names named = corpusPaths(canterbury());
    Flags namedFlags;
    ASSERT_EQ(OrderFiles(named, SolidAnalysisName, namedFlags), OrderOk);
    // Both orders go into one string, with a bar before each file that starts a group, so a
    // mismatch prints the whole layout at once. With names taken into account the four .txt files
    // form one group instead of two, which fits the bonus for equal extension keys.
    std::string shown;
    for (size_t i = 0; i < analysed.size(); ++i) {
        shown += std::string(flags[i] ? " |" : " ") + corpusNames(analysed)[i];
    }
    shown += "\n";
    for (size_t i = 0; i < named.size(); ++i) {
        shown += std::string(namedFlags[i] ? " |" : " ") + corpusNames(named)[i];
    }
    EXPECT_EQ(shown,
              " |sum kennedy.xls |lcet10.txt alice29.txt |plrabn12.txt asyoulik.txt |xargs.1"
              " |cp.html |fields.c |grammar.lsp |ptt5\n"
              " |sum kennedy.xls |alice29.txt lcet10.txt plrabn12.txt asyoulik.txt |xargs.1"
              " |cp.html |fields.c |grammar.lsp |ptt5");
}

TEST_F(ScratchFiles, SmallFilesJoinTheGroupBeingBuilt) {
    // The text and the noise file are both larger than 8191 bytes and can lead a group. small2.bin
    // has 1024 bytes, the first size that has to earn its place by score, so only the two smaller
    // files are checked.
    Names names = {file("small1.bin", 300), file("text.txt", textLike(20000, 1, "etaoin shrdlu\n")),
                   file("small2.bin", 1024), file("noise.bin", textLike(30000, 2, "\x01\x80\xfe\x33\x77")),
                   file("small3.bin", 10)};
    Flags flags;
    ASSERT_EQ(OrderFiles(names, SolidAnalyse, flags), OrderOk);
    const Names order = bare(names);
    for (const char* small : {"small1.bin", "small3.bin"}) {
        const size_t at = std::find(order.begin(), order.end(), small) - order.begin();
        // Guards the index below: find() returns the end position when the name was lost.
        ASSERT_LT(at, order.size());
        EXPECT_EQ(flags[at], 0) << small;
    }
}

// Whole repetitions of a fixed cycle, so that every file of a kind has the
// same most frequent predecessors.
std::string cycled(const std::string& cycle, size_t repetitions) {
    std::string s;
    for (size_t i = 0; i < repetitions; ++i) s += cycle;
    return s;
}

TEST_F(ScratchFiles, SimilarContentIsGroupedTogether) {
    const std::string text = "the quick brown fox jumps over the lazy dog 0123456789\n";
    // 60 byte values from 0x80 on, none of which occurs in the ASCII text, so a text and a binary
    // file have no common values that could agree.
    std::string binary;
    for (int c = 0x80; c < 0x80 + 60; ++c) binary += static_cast<char>(c);
    Names names;
    // Text and binary files alternate in collected order and also by size (17400, 16500, 16200,
    // 15400 and so on), so neither order could produce the grouping by itself. The smallest has
    // 11000 bytes, above the 8191 limit for leaders.
    for (int i = 0; i < 6; ++i) {
        names.push_back(file(std::string("t") + std::to_string(i) + ".txt", cycled(text, 200 + 20 * i)));
        names.push_back(file(std::string("b") + std::to_string(i) + ".bin", cycled(binary, 190 + 20 * i)));
    }
    Flags flags;
    ASSERT_EQ(OrderFiles(names, SolidAnalysisName, flags), OrderOk);
    const Names order = bare(names);
    int changes = 0;
    // Exactly one change of first letter means two unbroken runs, whichever kind comes first.
    for (size_t i = 1; i < order.size(); ++i) changes += order[i][0] != order[i - 1][0];
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(flags, (Flags{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

TEST_F(ScratchFiles, FailedAnalysisKeepsCollectedOrderGroupedByExtension) {
    // The missing file sits in the middle, with readable files on both sides. The expected flags 1
    // 0 0 1 1 compare neighbours only: d.txt opens a new group although .txt appeared before,
    // since nothing is moved. The unreadable file still counts by its extension.
    Names names = {file("a.txt", 5000), file("b.txt", 3000), root + "gone.txt", file("c.bin", 4000),
                   file("d.txt", 2000)};
    const Names collected = names;
    for (int mode : {SolidAnalyse, SolidAnalysisName}) {
        names = collected;
        Flags flags;
        std::string failed;
        EXPECT_EQ(OrderFiles(names, mode, flags, &failed), OrderUnreadable);
        EXPECT_EQ(failed, root + "gone.txt");
        EXPECT_EQ(names, collected);
        EXPECT_EQ(flags, (Flags{1, 0, 0, 1, 1}));
    }
    // Sampled on threads, the first unreadable file in collected order is named.
    Names many;
    // Two files are missing, far apart, so that different threads may meet them. The one reported
    // must be index 40, regardless of which thread fails first. The others have 1100 bytes, enough
    // to be sampled.
    for (int i = 0; i < 300; ++i) {
        many.push_back(i == 40 || i == 250 ? root + "gone" + std::to_string(i) : file(std::to_string(i) + ".m", 1100));
    }
    Flags flags;
    std::string failed;
    EXPECT_EQ(OrderFiles(many, SolidAnalyse, flags, &failed, 4), OrderUnreadable);
    EXPECT_EQ(failed, root + "gone40");
}

// A literal, unoptimised transcription of the analysis ordering, to check
// the real one (symmetric window scoring, vector compares, in-place moves)
// against on many files.
struct ReferenceOrder {
    std::vector<AnalysisRecord> records;
    // Indexed by previous byte * 256 + current byte. Both tables are members and live across calls
    // of analyse(), which matters for the file sizes described there.
    std::vector<uint32_t> pairs = std::vector<uint32_t>(65536, 0);
    uint32_t counts[256] = {};

    AnalysisRecord analyse(const std::string& path, uint32_t index, bool withExtensions) {
        AnalysisRecord r{};
        // The name field holds the collected position; cluster() writes it out as the final order.
        r.name = index;
        r.extensionKey = withExtensions ? ExtensionKey(path) : 0;
        std::ifstream in(path, std::ios::binary);
        std::string sample(262144, '\0');
        in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
        // Reading a shorter file sets the fail state, but gcount() still tells how many bytes
        // arrived, so the sample is cut to the real length.
        sample.resize(static_cast<size_t>(in.gcount()));
        const size_t firstPiece = std::min<size_t>(sample.size(), 65536);
        // The tables are cleared and filled only from 1025 bytes up. A file of exactly 1024 bytes
        // still passes the size test further down and then uses the tables left by an earlier
        // file, so files have to be analysed in collected order.
        if (firstPiece >= 1025) {
            std::fill(pairs.begin(), pairs.end(), 0u);
            std::fill(std::begin(counts), std::end(counts), 0u);
            // The first byte has no predecessor and is counted outside the loop, without raising
            // distinct. The field is thus one less than the number of different values: "aab"
            // gives 1, and all 256 values give 255, which still fits in a byte.
            counts[static_cast<uint8_t>(sample[0])] = 1;
            for (size_t i = 1; i < sample.size(); ++i) {
                const uint8_t p = static_cast<uint8_t>(sample[i - 1]), c = static_cast<uint8_t>(sample[i]);
                pairs[p * 256 + c] += 1;
                if (counts[c]++ == 0) r.distinct += 1;
            }
        }
        uint64_t size = sample.size();
        // Only a completely filled sample can belong to a longer file, so just then the real size
        // is asked for. It is capped to fit 32 bits.
        if (size == 262144) size = std::ifstream(path, std::ios::ate | std::ios::binary).tellg();
        r.size = static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
        if (r.size > 1023) {
            for (int v = 255; v >= 0; --v) {
                // Counts are scaled by the sampled length. For 20000 bytes the divisor is 20000 /
                // 4096 + 1 = 5, so a value seen 4 times drops to 0 and counts as absent, and one
                // seen 1000 times becomes 200. The divisor stops growing at the sample size of
                // 262144.
                r.frequency[v] = static_cast<uint8_t>(std::min<uint32_t>(counts[v] / (std::min<uint32_t>(r.size, 262144) / 4096 + 1), 255));
                if (r.frequency[v] == 0) continue;
                // The search runs downwards from 255 and replaces only on a strictly larger count,
                // so among equally frequent predecessors the highest byte value wins. Reversing
                // the loop would change scores.
                int best = 255;
                for (int m = 255; m >= 0; --m) {
                    if (pairs[m * 256 + v] > pairs[best * 256 + v]) best = m;
                }
                r.predecessor[v] = static_cast<uint8_t>(best);
            }
        }
        return r;
    }

    void run(const Names& names, bool withExtensions, Names& order, Flags& flags) {
        // Records are appended and never cleared, so an object serves for one run.
        for (uint32_t i = 0; i < names.size(); ++i) records.push_back(analyse(names[i], i, withExtensions));
        std::vector<uint32_t> positions;
        cluster(positions, flags);
        for (uint32_t p : positions) order.push_back(names[p]);
    }

    // Clusters `records` (collected order, `name` = position) and writes the
    // final order as positions.
    void cluster(std::vector<uint32_t>& order, Flags& flags) {
        // Holds record indexes and is what gets rearranged; the records stay in place. Sorting is
        // by insertion, largest first, and the >= in the search puts equal sizes behind those
        // already there, keeping collected order. At least one record is required, as list[0] is
        // read without a check.
        std::vector<uint32_t> list;
        for (uint32_t i = 0; i < records.size(); ++i) {
            size_t at = 0;
            while (at < list.size() && records[list[at]].size >= records[i].size) ++at;
            list.insert(list.begin() + static_cast<long>(at), i);
        }
        const uint32_t count = static_cast<uint32_t>(list.size());
        auto rec = [&](uint32_t position) -> AnalysisRecord& { return records[list[position]]; };
        // Removes one entry and inserts it further forward, so those in between shift back by one
        // and keep their relative order. A swap would disturb later ties. Callers pass from >= to.
        auto move = [&](uint32_t from, uint32_t to) {
            const uint32_t item = list[from];
            list.erase(list.begin() + from);
            list.insert(list.begin() + to, item);
        };
        // current is the position last settled, budget the number of positions still covered by
        // the last scoring window, and windowsLeft the number of group ends until typicality is
        // computed afresh. The leader is held as a record index, because positions shift with each
        // move.
        uint32_t current = 0, budget = 0, windowsLeft = 0, lastScore = 0;
        int step = 1;
        uint32_t leader = 0;
        while (true) {
            if (step == 1) {
                // Step 1 gives up to 1500 records a typicality: the average of their scores above
                // 27 against all remaining records, not just those in the window. With 160 records
                // remaining, windowsLeft becomes 160 / 40 + 1 = 5.
                const uint32_t start = current, rem = count - start, width = std::min(rem, 1500u);
                windowsLeft = rem / 40 + 1;
                for (uint32_t k = start; k < start + width; ++k) {
                    uint64_t sum = 0, n = 0;
                    for (uint32_t j = start; j < count; ++j) {
                        const uint32_t score = Similarity(rec(k), rec(j));
                        if (score > 27) { sum += score; ++n; }
                    }
                    rec(k).typicality = n ? static_cast<uint32_t>(sum / n) : 0;
                }
                // When the last window reached the end of the list, budget shrinks in step with
                // the remaining count, so a later rescoring finds them equal and keeps the present
                // order. Shell sort is not stable, so the gap sequence decides how equal values
                // end up and is part of the result.
                if (rem != budget) {   // Shell sort, ascending typicality
                    const uint32_t gaps[] = {1, 3, 7, 21, 48, 112, 336, 861, 1968};
                    for (int g = 8; g >= 0; --g) {
                        if (gaps[g] >= width) continue;
                        for (uint32_t i = gaps[g]; i < width; ++i) {
                            for (uint32_t j = i; j >= gaps[g] && rec(start + j - gaps[g]).typicality > rec(start + j).typicality; j -= gaps[g]) {
                                std::swap(list[start + j], list[start + j - gaps[g]]);
                            }
                        }
                    }
                }
                budget = width;
                step = 2;
            }
            if (step == 2) {
                // Step 2 picks the record with the highest typicality among those over 8191 bytes
                // inside the window; the earliest wins a tie. If none qualifies, the record
                // already at current becomes the leader.
                uint32_t chosen = current, best = 0;
                for (uint32_t i = current; i < std::min(count, current + budget); ++i) {
                    if (rec(i).size > 8191 && rec(i).typicality > best) { best = rec(i).typicality; chosen = i; }
                }
                move(chosen, current);
                // Mark 1 starts a group, 0 belongs to the group before it, and 2 is set once a
                // group has been written out.
                rec(current).mark = 1;
                leader = list[current];
                step = 3;
            }
            // Stands before step 3 so that it is reached both after choosing a leader and after
            // adding a member; step 3 needs at least one record behind current.
            if (current + 1 >= count) break;
            // step 3
            if (budget > 0) --budget;
            // Finds the best match for the leader, the first one on equal scores. The scan may
            // stop after 129 records, but only once a score above 31 was found; otherwise it runs
            // to the end. Without a match, chosen stays at the next record and best at 0.
            uint32_t best = 0, chosen = current + 1, examined = 0;
            for (uint32_t j = current + 1; j < count; ++j) {
                const uint32_t score = Similarity(records[leader], rec(j));
                if (score > 27 && score > best) { best = score; chosen = j; }
                if (++examined >= 129 && best > 31) break;
            }
            move(chosen, current + 1);
            lastScore = best;
            ++current;   // step 4
            // Records under 1024 bytes join whatever group is open, even with score 0. The step
            // stays 3, so the next round compares against the same leader.
            if (lastScore > 27 || rec(current).size < 1024) {
                rec(current).mark = 0;
                continue;
            }
            // The record at current did not fit. It stays unsettled there, and step 1 or 2 chooses
            // the next leader from this position on, possibly the same record.
            windowsLeft -= 1;   // step 5
            if (windowsLeft == 0) step = 1;
            else step = (budget >= count - current || budget > 374) ? 2 : 1;
        }
        // Final order.
        auto emit = [&](uint32_t position) {
            order.push_back(rec(position).name);
            flags.push_back(rec(position).mark == 1);
            rec(position).mark = 2;
            for (uint32_t i = position + 1; i < count && rec(i).mark == 0; ++i) {
                order.push_back(rec(i).name);
                flags.push_back(0);
            }
        };
        // The group at the head of the list always comes first. After that each step takes the
        // unwritten leader most similar to the leader written last.
        emit(0);
        uint32_t last = list[0];
        while (true) {
            int chosen = -1;
            uint32_t best = 0;
            for (uint32_t i = 1; i < count; ++i) {
                if (rec(i).mark != 1) continue;
                const uint32_t score = Similarity(records[last], rec(i));
                // The first open leader is accepted even with score 0, so that unrelated groups
                // are still written; later ones need a strictly higher score, which leaves ties to
                // the lowest position.
                if (chosen < 0 || score > best) { chosen = static_cast<int>(i); best = score; }
            }
            if (chosen < 0) break;
            last = list[static_cast<uint32_t>(chosen)];
            emit(static_cast<uint32_t>(chosen));
        }
    }
};

// Files of several content families with noise.
Names writeFamilies(uint32_t count, uint32_t seed, uint32_t maxSize,
                    const std::function<std::string(const std::string&, const std::string&)>& file) {
    std::mt19937 random(seed);
    std::string bytes;
    for (int c = 0x90; c < 0xD0; c += 2) bytes += static_cast<char>(c);
    const std::string families[] = {
        "The Quick Brown Fox Jumps Over The Lazy Dog; 0123456789 pack my box!\n",
        "int main(void) { return x[i] + y * 3 - f(q, w, e, r, t, z, u, o, p); }\n", bytes,
        "\x10\x20\x30\x40\x50\x60\x70"};
    // The sizes sit on both sides of the limits used in the analysis: 1024 and 1025 for filling
    // the tables, 8191 and 8192 for leaders, and 300000 for files longer than the sample.
    const uint32_t sizes[] = {0, 500, 1023, 1024, 1025, 4000, 8191, 8192, 20000, 70000, 300000};
    const char* extensions[] = {".txt", ".c", ".bin", ".html", ""};
    Names names;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string& family = families[random() % 4];
        // About a third of the files take a listed size, the rest 1000 to 30999 bytes. maxSize is
        // applied afterwards, so larger choices collapse onto that one value and create ties.
        uint32_t size = random() % 3 == 0 ? sizes[random() % std::size(sizes)] : 1000 + random() % 30000;
        size = std::min(size, maxSize);
        std::string content;
        while (content.size() < size) {
            content += family;
            // A random byte after roughly every fourth repetition breaks the pattern, so files of
            // one family resemble each other without having identical statistics.
            if (random() % 4 == 0) content += static_cast<char>(random());
        }
        content.resize(size);
        names.push_back(file(std::to_string(i) + extensions[random() % 5], content));
    }
    return names;
}

void expectLikeReference(const Names& names, const std::string& root) {
    for (int mode : {SolidAnalyse, SolidAnalysisName}) {
        Names expected;
        Flags expectedFlags;
        // A temporary object per mode starts with empty records and zeroed tables.
        ReferenceOrder().run(names, mode == SolidAnalysisName, expected, expectedFlags);
        Names got = names;
        Flags flags;
        ASSERT_EQ(OrderFiles(got, mode, flags), OrderOk);
        EXPECT_EQ(got, expected) << mode << " " << root;
        EXPECT_EQ(flags, expectedFlags) << mode;
        // Sampling and scoring on threads give the same.
        got = names;
        ASSERT_EQ(OrderFiles(got, mode, flags, nullptr, 4), OrderOk);
        EXPECT_EQ(got, expected) << mode << " on threads";
        EXPECT_EQ(flags, expectedFlags) << mode << " on threads";
        // Both long groups and many group changes were exercised.
        EXPECT_GT(std::count(flags.begin(), flags.end(), 1), 20);
        EXPECT_GT(std::count(flags.begin(), flags.end(), 0), 40);
    }
}

TEST_F(ScratchFiles, AnalysisMatchesALiteralTranscription) {
    const auto make = [this](const std::string& name, const std::string& content) { return file(name, content); };
    // The limit of 300000 keeps the longest listed size, so some files can exceed the 262144 byte
    // sample.
    expectLikeReference(writeFamilies(160, 9, 300000, make), root);
}

TEST_F(ScratchFiles, AnalysisMatchesALiteralTranscriptionBeyondOneWindow) {
    // More than 1500 records: several windows and the budget rules.
    const auto make = [this](const std::string& name, const std::string& content) { return file(name, content); };
    // At most 12000 bytes still leaves files above the 8191 limit that can lead groups.
    expectLikeReference(writeFamilies(1700, 10, 12000, make), root);
}

// Synthetic records in families: a family shares most frequent
// predecessors over a set of byte values; members differ from it in a
// random number of values (from near copies to strangers), so that scores
// fall on both sides of every threshold: 27 (member), 31 (early stop), the
// distinct gaps 13 and 17, the sum 250 and the stretch above 128. Sizes
// cover the unscored (< 1024), the leader limit 8191 and many ties.
std::vector<AnalysisRecord> syntheticRecords(uint32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    // n must not be 0. The generator is shared by all draws in this function, so adding or
    // reordering a call changes each record after it and thereby what a seed stands for.
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    struct Family {
        uint8_t predecessor[256];
        uint8_t present[256];
        uint32_t distinct;
    };
    std::vector<Family> families(2 + below(14));
    const uint32_t alphabet = 2 + below(254);   // small alphabets agree by chance
    for (Family& f : families) {
        const uint32_t presentShare = 1 + below(100);
        for (uint32_t v = 0; v < 256; ++v) {
            f.predecessor[v] = static_cast<uint8_t>(below(alphabet));
            f.present[v] = below(100) < presentShare;
        }
        f.distinct = below(256);
    }
    const uint32_t sizes[] = {0, 200, 1023, 1024, 1025, 5000, 8191, 8192, 9000, 70000};
    const uint32_t changeScale = 1 + below(256);
    std::vector<AnalysisRecord> records(count);
    for (uint32_t i = 0; i < count; ++i) {
        AnalysisRecord& r = records[i];
        const Family& f = families[below(static_cast<uint32_t>(families.size()))];
        r.name = i;
        r.size = below(3) == 0 ? sizes[below(10)] : 1024 + below(20000);
        // Up to 20 either way around the family value, so two members can be as much as 40 apart,
        // enough to cross the gaps of 13 and 17. The sum is clamped in signed arithmetic before it
        // is narrowed to a byte.
        r.distinct = static_cast<uint8_t>(std::clamp<int>(static_cast<int>(f.distinct) + static_cast<int>(below(41)) - 20, 0, 255));
        // Four keys, including 0, which earns no bonus when equal.
        r.extensionKey = below(4);
        const uint32_t changes = below(changeScale);
        for (uint32_t v = 0; v < 256; ++v) {
            r.predecessor[v] = f.predecessor[v];
            r.frequency[v] = f.present[v] ? static_cast<uint8_t>(1 + below(255)) : 0;
        }
        for (uint32_t c = 0; c < changes; ++c) {
            const uint32_t v = below(256);
            // A quarter of the changes toggle whether a value is present; the others give it a new
            // predecessor, which may by chance be the old one.
            if (below(4) == 0) r.frequency[v] = r.frequency[v] ? 0 : 1;
            else r.predecessor[v] = static_cast<uint8_t>(below(alphabet));
        }
        if (i > 0 && below(10) == 0) {   // a copy: equal scores and typicality
            // The source is an earlier record. Name and extension key are not copied, and the size
            // only half of the time, so some copies tie on content but not on size.
            const AnalysisRecord& other = records[below(i)];
            std::copy(std::begin(other.predecessor), std::end(other.predecessor), r.predecessor);
            std::copy(std::begin(other.frequency), std::end(other.frequency), r.frequency);
            r.distinct = other.distinct;
            if (below(2) == 0) r.size = other.size;
        }
    }
    return records;
}

TEST(Analysis, ClusteringMatchesTheTranscriptionOnRandomRecords) {
    uint64_t groups = 0, members = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        // Seed 1 gives 9 records and seed 10 gives 1650. Only the multiples of ten exceed the
        // window of 1500 and reach the budget rules for partial windows.
        const uint32_t count = seed % 10 == 0 ? 1600 + seed * 5 : 2 + seed * 7 % 400;
        std::vector<AnalysisRecord> records = syntheticRecords(count, seed);
        ReferenceOrder reference;
        // Clustering writes typicality and marks into its records, so the reference, the plain run
        // and the threaded run each work on their own copy.
        reference.records = records;
        std::vector<uint32_t> expected, got;
        Flags expectedFlags, flags;
        reference.cluster(expected, expectedFlags);
        std::vector<AnalysisRecord> again = records;
        ClusterRecords(records, got, flags);
        ASSERT_EQ(got, expected) << "seed " << seed;
        ASSERT_EQ(flags, expectedFlags) << "seed " << seed;
        if (count > 1500) {   // windows large enough to be scored on threads
            ClusterRecords(again, got, flags, 4);
            ASSERT_EQ(got, expected) << "seed " << seed << " on threads";
            ASSERT_EQ(flags, expectedFlags) << "seed " << seed << " on threads";
        }
        groups += std::count(flags.begin(), flags.end(), 1);
        members += std::count(flags.begin(), flags.end(), 0);
    }
    // Guards against input so uniform that the comparison would pass without group changes or
    // without members.
    EXPECT_GT(groups, 1000u);
    EXPECT_GT(members, 1000u);
}

TEST(GroupOverrides, FixedRules) {
    struct Case {
        std::vector<uint64_t> sizes;
        Flags before;
        Flags after;
    };
    std::vector<Case> cases;
    // Gives each file 5 bytes, then sets the listed positions, so a case names only the sizes that
    // matter to it.
    auto sized = [](size_t n, std::map<size_t, uint64_t> set) {
        std::vector<uint64_t> s(n, 5);
        for (auto [i, v] : set) s[i] = v;
        return s;
    };
    // 10 to 12 files: both rules on their own.
    cases.push_back({sized(11, {{0, 38240}, {1, 1029744}}), Flags(11, 0), [] { Flags f(11, 0); f[1] = 1; return f; }()});
    // Starting from all ones exposes the flags a rule clears, and starting from all zeros those it
    // sets. The next case is one byte larger at index 3 (150081 instead of 150080) and must change
    // nothing.
    cases.push_back({sized(10, {{2, 420000}, {3, 150080}}), Flags(10, 1), [] { Flags f(10, 1); f[4] = 0; return f; }()});
    cases.push_back({sized(10, {{2, 420000}, {3, 150081}}), Flags(10, 1), Flags(10, 1)});
    cases.push_back({sized(12, {{0, 37601}, {1, 1028001}, {2, 417001}, {3, 146801}}), Flags(12, 0),
                     [] { Flags f(12, 0); f[1] = 1; f[3] = 1; return f; }()});
    // The same sizes that trigger the rule with 11 files have no effect with 13: the number of
    // files is part of the condition.
    cases.push_back({sized(13, {{0, 38240}, {1, 1029744}}), Flags(13, 0), Flags(13, 0)});
    cases.push_back({sized(11, {{0, 39000}, {1, 1029744}}), Flags(11, 0), Flags(11, 0)});
    // 3, 17 to 19 and 13 to 15 files: only the first file's size counts.
    cases.push_back({{587000, 1344000, 9}, Flags{1, 0, 0}, Flags{1, 0, 1}});
    cases.push_back({{587000, 100000, 500}, Flags{1, 0, 0}, Flags{1, 0, 1}});
    cases.push_back({{585001, 5, 5}, Flags{1, 0, 0}, Flags{1, 0, 1}});
    // 589500 bytes is too large for the rule with three files, while 587000 and 585001 above are
    // accepted.
    cases.push_back({{589500, 1344000, 9}, Flags{1, 0, 0}, Flags{1, 0, 0}});
    cases.push_back({sized(18, {{0, 610000}, {9, 110000}}), Flags(18, 1), [] { Flags f(18, 1); f[9] = 0; return f; }()});
    cases.push_back({sized(17, {{0, 612059}}), Flags(17, 1), [] { Flags f(17, 1); f[9] = 0; return f; }()});
    // With 19 files a first size of 608056 changes nothing; with 15 files, 608057 is already
    // enough.
    cases.push_back({sized(19, {{0, 608056}, {9, 110000}}), Flags(19, 1), Flags(19, 1)});
    cases.push_back({sized(14, {{0, 610000}, {5, 110000}}), Flags(14, 1), [] { Flags f(14, 1); f[5] = 0; return f; }()});
    cases.push_back({sized(15, {{0, 608057}, {5, 9}}), Flags(15, 1), [] { Flags f(15, 1); f[5] = 0; return f; }()});
    // 16 files lie between the two ranges, so neither index 5 nor index 9 is cleared although the
    // first size would qualify.
    cases.push_back({sized(16, {{0, 610000}, {5, 110000}, {9, 110000}}), Flags(16, 1), Flags(16, 1)});
    for (size_t i = 0; i < cases.size(); ++i) {
        // Works on a copy because the overrides are applied in place; the case index in the
        // message tells which row failed.
        Flags flags = cases[i].before;
        ApplyGroupOverrides(cases[i].sizes.data(), static_cast<uint32_t>(flags.size()), flags.data());
        EXPECT_EQ(flags, cases[i].after) << i;
    }
}

}  // namespace
