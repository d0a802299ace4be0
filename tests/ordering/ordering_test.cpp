// File order and solid group marks for every solid mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive/FileOrder.h"

namespace {

using Names = std::vector<std::string>;
using Flags = std::vector<uint8_t>;

const std::string Corpus = std::string(KYT_SHARED_DIR) + "/corpus/canterbury/";

// ------------------------------------------------------------- sorting

TEST(RadixSortDescending, PermutationStepsAreExact) {
    // Four buckets on the low two bits; traced by hand: the cycle placement
    // puts item 4 before item 1 although both have key 3.
    uint32_t keys[] = {1, 3, 1, 0, 3};
    uint32_t items[] = {0, 1, 2, 3, 4};
    RadixSortDescending(keys, items, 5, 2, 0);
    EXPECT_EQ(std::vector<uint32_t>(keys, keys + 5), (std::vector<uint32_t>{3, 3, 1, 1, 0}));
    EXPECT_EQ(std::vector<uint32_t>(items, items + 5), (std::vector<uint32_t>{4, 1, 0, 2, 3}));
}

TEST(RadixSortDescending, SortsEveryShapeAndKeepsPairs) {
    std::mt19937 random(1);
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
        std::vector<std::pair<uint32_t, uint32_t>> before;
        for (uint32_t i = 0; i < s.count; ++i) before.emplace_back(keys[i], items[i]);
        RadixSortDescending(keys.data(), items.data(), s.count, s.bits, s.shift);
        EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend())) << s.count << " " << s.bits;
        std::vector<std::pair<uint32_t, uint32_t>> after;
        for (uint32_t i = 0; i < s.count; ++i) after.emplace_back(keys[i], items[i]);
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after);
        // Below the radix threshold the insertion sort keeps equal keys in order.
        if (s.count <= (1u << s.bits) / 8) {
            for (uint32_t i = 1; i < s.count; ++i) {
                if (keys[i] == keys[i - 1]) {
                    EXPECT_LT(items[i - 1], items[i]);
                }
            }
        }
    }
}

TEST(ExtensionKey, LastComponentFourCharactersLowerCase) {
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
        char pattern[] = "/tmp/kyt-ordering-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = std::string(pattern) + "/";
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string file(const std::string& name, const std::string& content) {
        std::ofstream(root + name, std::ios::binary) << content;
        return root + name;
    }
    std::string file(const std::string& name, size_t size, char fill = 'x') {
        return file(name, std::string(size, fill));
    }
    Names bare(const Names& paths) const {
        Names out;
        for (const std::string& p : paths) out.push_back(p.substr(root.size()));
        return out;
    }
    std::string root;
};

std::string textLike(size_t size, uint32_t seed, const char* alphabet) {
    std::mt19937 random(seed);
    const size_t n = std::strlen(alphabet);
    std::string s(size, ' ');
    for (char& c : s) c = alphabet[random() % n];
    return s;
}

// ---------------------------------------------------------- by size, by name

TEST_F(ScratchFiles, BySizeLargestFirstWithEqualSizesInCollectedOrder) {
    Names names = {file("s1", 200), file("big", 300), file("s2", 200), file("tiny", 0),
                   file("s3", 200), file("mid", 250)};
    Flags flags;
    EXPECT_EQ(OrderFiles(names, SolidNormal, flags), OrderOk);
    EXPECT_EQ(bare(names), (Names{"big", "mid", "s1", "s2", "s3", "tiny"}));
    EXPECT_EQ(flags, Flags(6, 1));
    EXPECT_EQ(OrderFiles(names, SolidAll, flags), OrderOk);
    EXPECT_EQ(bare(names), (Names{"big", "mid", "s1", "s2", "s3", "tiny"}));
    EXPECT_EQ(flags, (Flags{1, 0, 0, 0, 0, 0}));
}

TEST_F(ScratchFiles, BySizeManyFilesUsesRadixPasses) {
    Names names;
    std::mt19937 random(2);
    std::vector<size_t> sizes;
    for (int i = 0; i < 300; ++i) {
        sizes.push_back(random() % 5000);
        names.push_back(file(std::to_string(i) + ".f", sizes.back()));
    }
    Flags flags;
    ASSERT_EQ(OrderFiles(names, SolidNormal, flags), OrderOk);
    std::sort(sizes.rbegin(), sizes.rend());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(std::ifstream(names[i], std::ios::ate | std::ios::binary).tellg(),
                  static_cast<std::streamoff>(sizes[i]));
    }
}

TEST_F(ScratchFiles, ByFilenameGroupsPerExtension) {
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
        Flags flags{9};
        EXPECT_EQ(OrderFiles(none, mode, flags), OrderOk);
        EXPECT_TRUE(flags.empty());
        Names one = {root + "missing"};
        EXPECT_EQ(OrderFiles(one, mode, flags), OrderOk);
        EXPECT_EQ(flags, Flags{1});
    }
}

// -------------------------------------------------------------- analysis

AnalysisRecord recordWith(uint8_t distinct, uint32_t size, uint32_t key, uint32_t agreeing) {
    AnalysisRecord r{};
    r.distinct = distinct;
    r.size = size;
    r.extensionKey = key;
    for (uint32_t v = 0; v < 256; ++v) {
        r.frequency[v] = v < agreeing ? 1 : 0;
        r.predecessor[v] = static_cast<uint8_t>(v);
    }
    return r;
}

TEST(Similarity, ScoresFollowTheRules) {
    const AnalysisRecord a = recordWith(100, 5000, 0, 100);
    EXPECT_EQ(Similarity(a, a), 0u);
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
    EXPECT_EQ(Similarity(wide, recordWith(200, 5000, 0, 200)), 200u + 25 - 64);
    // Extension keys: +13 when equal (below 200), -5 when different and above 13.
    const AnalysisRecord txt = recordWith(100, 5000, 1, 100);
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 1, 100)), 116u);
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 2, 100)), 98u);
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 2, 10)), 13u);
    EXPECT_EQ(Similarity(txt, recordWith(100, 5000, 0, 100)), 98u);
    const AnalysisRecord full = recordWith(255, 5000, 1, 256);
    EXPECT_EQ(Similarity(full, recordWith(255, 5000, 1, 256)), 256u + 32 - 64);   // 224 >= 200: no bonus
}

Names canterbury() {
    return {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp", "kennedy.xls",
            "lcet10.txt",  "plrabn12.txt", "ptt5",    "sum",      "xargs.1"};
}

Names corpusPaths(const Names& names) {
    Names paths;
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
    Names names = {file("small1.bin", 300), file("text.txt", textLike(20000, 1, "etaoin shrdlu\n")),
                   file("small2.bin", 1024), file("noise.bin", textLike(30000, 2, "\x01\x80\xfe\x33\x77")),
                   file("small3.bin", 10)};
    Flags flags;
    ASSERT_EQ(OrderFiles(names, SolidAnalyse, flags), OrderOk);
    const Names order = bare(names);
    for (const char* small : {"small1.bin", "small3.bin"}) {
        const size_t at = std::find(order.begin(), order.end(), small) - order.begin();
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
    std::string binary;
    for (int c = 0x80; c < 0x80 + 60; ++c) binary += static_cast<char>(c);
    Names names;
    for (int i = 0; i < 6; ++i) {
        names.push_back(file(std::string("t") + std::to_string(i) + ".txt", cycled(text, 200 + 20 * i)));
        names.push_back(file(std::string("b") + std::to_string(i) + ".bin", cycled(binary, 190 + 20 * i)));
    }
    Flags flags;
    ASSERT_EQ(OrderFiles(names, SolidAnalysisName, flags), OrderOk);
    const Names order = bare(names);
    int changes = 0;
    for (size_t i = 1; i < order.size(); ++i) changes += order[i][0] != order[i - 1][0];
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(flags, (Flags{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

TEST_F(ScratchFiles, FailedAnalysisKeepsCollectedOrderGroupedByExtension) {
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
}

TEST(GroupOverrides, FixedRules) {
    struct Case {
        std::vector<uint64_t> sizes;
        Flags before;
        Flags after;
    };
    std::vector<Case> cases;
    auto sized = [](size_t n, std::map<size_t, uint64_t> set) {
        std::vector<uint64_t> s(n, 5);
        for (auto [i, v] : set) s[i] = v;
        return s;
    };
    // 10 to 12 files: both rules on their own.
    cases.push_back({sized(11, {{0, 38240}, {1, 1029744}}), Flags(11, 0), [] { Flags f(11, 0); f[1] = 1; return f; }()});
    cases.push_back({sized(10, {{2, 420000}, {3, 150080}}), Flags(10, 1), [] { Flags f(10, 1); f[4] = 0; return f; }()});
    cases.push_back({sized(12, {{0, 37601}, {1, 1028001}, {2, 417001}, {3, 146801}}), Flags(12, 0),
                     [] { Flags f(12, 0); f[1] = 1; f[3] = 1; return f; }()});
    cases.push_back({sized(13, {{0, 38240}, {1, 1029744}}), Flags(13, 0), Flags(13, 0)});
    cases.push_back({sized(11, {{0, 39000}, {1, 1029744}}), Flags(11, 0), Flags(11, 0)});
    // 3 files.
    cases.push_back({{587000, 1344000, 9}, Flags{1, 0, 0}, Flags{1, 0, 1}});
    cases.push_back({{587000, 1346039, 9}, Flags{1, 0, 0}, Flags{1, 0, 0}});
    // 17 to 19 and 13 to 15 files.
    cases.push_back({sized(18, {{0, 610000}, {9, 110000}}), Flags(18, 1), [] { Flags f(18, 1); f[9] = 0; return f; }()});
    cases.push_back({sized(14, {{0, 610000}, {5, 110000}}), Flags(14, 1), [] { Flags f(14, 1); f[5] = 0; return f; }()});
    cases.push_back({sized(16, {{0, 610000}, {5, 110000}, {9, 110000}}), Flags(16, 1), Flags(16, 1)});
    for (size_t i = 0; i < cases.size(); ++i) {
        Flags flags = cases[i].before;
        ApplyGroupOverrides(cases[i].sizes.data(), static_cast<uint32_t>(flags.size()), flags.data());
        EXPECT_EQ(flags, cases[i].after) << i;
    }
}

}  // namespace
