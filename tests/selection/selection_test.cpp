// File collection, wildcard matching, directory creation, DOS times and
// file metadata.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/FileSelect.h"
#include "platform/FileSystem.h"

namespace {

using Paths = std::vector<std::string>;

// A scratch directory that the test runs inside; removed afterwards.
class ScratchTree : public ::testing::Test {
protected:
    // Each test starts in its own empty directory, so the relative paths in the test bodies
    // resolve below root. The old working directory must be saved before the chdir, since TearDown
    // needs it to get back.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kyt-selection-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override {
        // getcwd gave an absolute path, so this also works for tests that moved on into docs.
        // Leaving comes first, before the directory under the process is deleted.
        ASSERT_EQ(chdir(previous), 0);
        // chmod gives the owner write permission back before rm runs, because entries cannot be
        // removed from a directory that is not writable.
        const std::string command = "chmod -R u+w '" + root + "' && rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Creates the missing parent directories, then the file. The path is split at '/' alone, so a
    // backslash in the last component stays part of the file name. A failed assertion returns from
    // this helper but does not end the calling test.
    static void write(const std::string& path, const std::string& content = "x") {
        const size_t slash = path.find_last_of('/');
        if (slash != std::string::npos) {
            ASSERT_EQ(MakeDirectories(path.substr(0, slash)), 0);
        }
        // The stream is a temporary that is closed at the end of this statement, so the content is
        // on disk before the caller goes on.
        std::ofstream(path, std::ios::binary) << content;
    }
    // The tree most tests collect from.
    static void writeDocs() {
        // Seven files: four directly in docs, two in docs/sub and one in docs/sub/deeper. The
        // counts in the tests below rest on these numbers. The upper-case suffix of the last one
        // and the two-byte UTF-8 letter serve the case and sorting checks.
        write("docs/a.txt");
        write("docs/b.tmp");
        write("docs/with space.txt");
        write("docs/caf\xC3\xA9.txt");
        write("docs/sub/c.txt");
        write("docs/sub/d.tmp");
        write("docs/sub/deeper/e.TXT");
    }
    static Paths collect(const Paths& patterns, const Paths& excludes = {}, bool recurse = false,
                         int expected = CollectOk) {
        // Starts from an empty list on every call, so nothing carries over between collections. A
        // wrong status is reported without stopping, and the paths are still returned for the
        // caller's own comparison.
        Paths paths;
        EXPECT_EQ(CollectFiles(patterns, excludes, recurse, paths), expected);
        return paths;
    }

    std::string root;
    char previous[4096];
};

// ------------------------------------------------------------ matching

TEST(WildcardMatch, Cases) {
    // The pairs to keep apart are "abc" with "a*.*", which matches, and "abc" with "abc.*", which
    // does not: a final ".*" may stand for a missing dot when a '*' comes right before it. A '*'
    // also runs across slashes, as "sub/b.tmp" with "*.tmp" shows.
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"abc", "a*.*", true},       {"abc.d", "a*.*", true},     {"abc", "abc.*", false},
        {"abc.d", "abc.*", true},    {"", "*", true},             {"", "*.*", true},
        {"sub/b.tmp", "*.tmp", true}, {"a.tmp.x", "*.tmp", false}, {"ab", "a?", true},
        {"a", "a?", false},          {"abc", "*c", true},         {"abd", "*c", false},
        {"x/y/z.txt", "x/*/z.txt", true}, {"x/z.txt", "x/*/z.txt", false},
        {"a.b.c", "a*.*", true},     {"aXbXc", "a*b*c", true},    {"abcbd", "a*b?", true},
        {"abc", "abc", true},        {"abc", "ab", false},        {"ab", "abc", false},
        {"a.", "a*.*", true},        {"b", "a*.*", false},        {"x.c", "?.c", true},
        {"docs/a", "docs/*.*", true}, {"abc", "ab*.*", true},     {"ab.c", "ab*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    }
}

// The matching rules written as plain recursion, to check the iterative
// matcher against on random texts.
bool referenceMatch(const std::string& name, size_t n, const std::string& pattern, size_t p) {
    // A final ".*" directly after a '*' accepts a rest of the name without a dot. For "abc" and
    // "a*.*", the star at p = 1 tries k = 1 and calls with p = 2, where ".*" is left and "bc" has
    // no dot, so it matches. For "abc.*" the character before the dot is 'c', the rule does not
    // apply, and the missing dot makes the match fail.
    if (p > 0 && pattern[p - 1] == '*' && pattern.compare(p, std::string::npos, ".*") == 0 &&
        name.find('.', n) == std::string::npos) {
        return true;
    }
    if (p == pattern.size()) return n == name.size();
    if (pattern[p] == '*') {
        // The star tries every length, from nothing (k == n) to the whole rest of the name (k ==
        // name.size()), hence the <= in the loop.
        for (size_t k = n; k <= name.size(); ++k) {
            if (referenceMatch(name, k, pattern, p + 1)) return true;
        }
        return false;
    }
    // This check has to follow the star, which may still match nothing at the end of the name.
    // Without it a '?' would match beyond the last character.
    if (n == name.size()) return false;
    if (pattern[p] != '?' && pattern[p] != name[n]) return false;
    return referenceMatch(name, n + 1, pattern, p + 1);
}

TEST(WildcardMatch, AgreesWithPlainRecursion) {
    // The fixed seed gives the same texts in every run. Names have up to 6 characters and patterns
    // up to 5, from very small alphabets, which makes real matches and repeated dots and stars
    // frequent and keeps the recursion cheap.
    std::mt19937 random(4);
    const char names[] = "ab./";
    const char patterns[] = "ab./*?";
    for (int trial = 0; trial < 200000; ++trial) {
        std::string name(random() % 7, ' '), pattern(random() % 6, ' ');
        for (char& c : name) c = names[random() % 4];
        for (char& c : pattern) c = patterns[random() % 6];
        const bool expected = pattern == "*" || pattern == "*.*" || referenceMatch(name, 0, pattern, 0);
        ASSERT_EQ(WildcardMatch(name, pattern), expected) << name << " ~ " << pattern;
    }
}

// Either side may use either separator, even both in one path, and a '*' runs across them. The
// last pair differs by 0x20 in its second byte (0x89 and 0xA9), the same distance as between ASCII
// upper and lower case, but must stay distinct.
TEST(MatchPath, FoldsCaseAndBothSeparators) {
    EXPECT_TRUE(MatchPath("Dir\\Sub\\A.TMP", "dir/sub/*.tmp"));
    EXPECT_TRUE(MatchPath("dir/sub/a.tmp", "DIR\\SUB\\*.TMP"));
    EXPECT_TRUE(MatchPath("Dir\\Sub/a.tmp", "*.TMP"));
    EXPECT_FALSE(MatchPath("dir/sub/a.tmpx", "*.tmp"));
    // Only ASCII letters fold.
    EXPECT_FALSE(MatchPath("\xC3\x89", "\xC3\xA9"));
}

// ---------------------------------------------------------- collection

TEST_F(ScratchTree, PatternPreparation) {
    // The tree has to exist first, because the result depends on what is on disk: "docs" is split
    // as a directory, while "missing" stays a plain name pattern.
    writeDocs();
    // A directory named without a separator gets one and the name "*.*", and recursion is turned
    // on even if the caller did not ask for it. With a trailing separator the caller's flag
    // decides. The directory part keeps the separators it was written with.
    struct Case {
        const char* pattern;
        bool recurse;
        bool hasDirectory;
        const char* directory;
        const char* name;
        bool recursing;
    } cases[] = {
        {"docs", false, true, "docs/", "*.*", true},
        {"docs/", false, true, "docs/", "*.*", false},
        {"docs\\", false, true, "docs\\", "*.*", false},
        {"docs/", true, true, "docs/", "*.*", true},
        {"docs/*.txt", false, true, "docs/", "*.txt", false},
        {"docs\\sub\\c.txt", true, true, "docs\\sub\\", "c.txt", true},
        {"*.txt", false, false, "", "*.txt", false},
        {"docs/a.txt", false, true, "docs/", "a.txt", false},
        {"missing", false, false, "", "missing", false},
    };
    for (const Case& c : cases) {
        const PreparedPattern p = PreparePattern(c.pattern, c.recurse);
        EXPECT_EQ(p.hasDirectory, c.hasDirectory) << c.pattern;
        EXPECT_EQ(p.directory, c.directory) << c.pattern;
        EXPECT_EQ(p.name, c.name) << c.pattern;
        EXPECT_EQ(p.recurse, c.recursing) << c.pattern;
    }
}

TEST_F(ScratchTree, DirectoryNamedWithOrWithoutSeparator) {
    writeDocs();
    // Files of a directory come before those of its subdirectories, and names are in byte order,
    // so the 0xC3 byte needs no special treatment. Recursion is off in this call, yet the bare
    // name reaches all seven files.
    EXPECT_EQ(collect({"docs"}),
              (Paths{"docs/a.txt", "docs/b.tmp", "docs/caf\xC3\xA9.txt", "docs/with space.txt",
                     "docs/sub/c.txt", "docs/sub/d.tmp", "docs/sub/deeper/e.TXT"}));
    EXPECT_EQ(collect({"docs/"}),
              (Paths{"docs/a.txt", "docs/b.tmp", "docs/caf\xC3\xA9.txt", "docs/with space.txt"}));
    EXPECT_EQ(collect({"docs\\"}), (Paths{"docs\\a.txt", "docs\\b.tmp", "docs\\caf\xC3\xA9.txt",
                                          "docs\\with space.txt"}));
    EXPECT_EQ(collect({"docs/"}, {}, true).size(), 7u);
    // The pattern's own backslashes are kept in the results, while levels found during the walk
    // are joined with '/', which gives mixed paths such as docs\sub\deeper/e.TXT.
    EXPECT_EQ(collect({"docs\\sub\\"}, {}, true),
              (Paths{"docs\\sub\\c.txt", "docs\\sub\\d.tmp", "docs\\sub\\deeper/e.TXT"}));
}

TEST_F(ScratchTree, WildcardsAndCaseInNamePatterns) {
    writeDocs();
    // Case folds in both directions: an upper-case pattern finds the lower-case files here, and
    // the lower-case one below finds e.TXT. With recursion the name pattern is applied again at
    // every level.
    EXPECT_EQ(collect({"docs/*.TXT"}),
              (Paths{"docs/a.txt", "docs/caf\xC3\xA9.txt", "docs/with space.txt"}));
    EXPECT_EQ(collect({"docs/*.txt"}, {}, true),
              (Paths{"docs/a.txt", "docs/caf\xC3\xA9.txt", "docs/with space.txt", "docs/sub/c.txt",
                     "docs/sub/deeper/e.TXT"}));
    EXPECT_EQ(collect({"docs/with space.txt"}), (Paths{"docs/with space.txt"}));
    ASSERT_EQ(chdir("docs"), 0);
    // Without a directory part the search runs in the current directory and the results carry no
    // prefix. The '?' stands for exactly one character, so "with space.txt" is not among them.
    EXPECT_EQ(collect({"?.t*"}), (Paths{"a.txt", "b.tmp"}));
}

// With "*.tmp" excluded, e.TXT, the last of the seven, ends up second in the place of b.tmp, and
// the other survivors keep their order. The expected lists are therefore not sorted, and comparing
// them in order is intended.
TEST_F(ScratchTree, ExclusionsApplyToWholePathsAndReorderTheBatch) {
    writeDocs();
    // Each excluded path is replaced by the batch's last one.
    EXPECT_EQ(collect({"docs"}, {"*.tmp"}),
              (Paths{"docs/a.txt", "docs/sub/deeper/e.TXT", "docs/caf\xC3\xA9.txt",
                     "docs/with space.txt", "docs/sub/c.txt"}));
    // Seven files less b.tmp and d.tmp, both caught by the first exclusion because its '*' crosses
    // the directory level, and less "with space.txt" leave four.
    EXPECT_EQ(collect({"docs\\"}, {"docs/*.TMP", "*space*"}, true).size(), 4u);
    EXPECT_EQ(collect({"docs"}, {"DOCS\\SUB\\*"}),
              (Paths{"docs/a.txt", "docs/b.tmp", "docs/caf\xC3\xA9.txt", "docs/with space.txt"}));
    // Files were found here but none survived the exclusions, which gives the same status as a
    // search without any match.
    collect({"docs"}, {"*"}, false, CollectNothingFound);
}

// The statuses the walk keeps must stay beside their paths through the
// exclusions' reordering, overlapping patterns and links.
TEST_F(ScratchTree, CollectedStatusesStayBesideTheirPaths) {
    const Paths files = {"docs/a.txt", "docs/b.tmp", "docs/.hidden", "docs/sub/c.txt", "docs/sub/d.tmp",
                         "docs/sub/deeper/e.TXT", "docs/z.txt"};
    // The sizes are 1, 11, 21 and so on up to 61, all different, so a status that ended up beside
    // another file's path shows in the size comparison.
    for (size_t i = 0; i < files.size(); ++i) write(files[i], std::string(10 * i + 1, 'x'));
    ASSERT_EQ(chmod("docs/sub/c.txt", 0444), 0);
    // A link target is resolved from the directory of the link, so this points to
    // docs/sub/deeper/e.TXT.
    ASSERT_EQ(symlink("sub/deeper/e.TXT", "docs/link.txt"), 0);
    // The third case collects the .txt files twice, through both patterns, and then excludes some
    // of them, so duplicates and reordering happen in one batch.
    const struct {
        Paths patterns, excludes;
    } cases[] = {{{"docs"}, {}}, {{"docs"}, {"*.tmp"}}, {{"docs/*.txt", "docs"}, {"*/a.txt", "*/sub/c*"}}};
    for (const auto& c : cases) {
        Paths paths;
        std::vector<platform::FileStatus> statuses;
        ASSERT_EQ(CollectFiles(c.patterns, c.excludes, true, paths, nullptr, nullptr, &statuses), CollectOk);
        // The loop below indexes both lists with one counter, so unequal lengths have to end the
        // test here.
        ASSERT_EQ(statuses.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            platform::FileStatus expected;
            ASSERT_TRUE(platform::fileStatus(paths[i], expected)) << paths[i];
            EXPECT_EQ(statuses[i].size, expected.size) << paths[i];
            EXPECT_EQ(statuses[i].modified, expected.modified) << paths[i];
            EXPECT_EQ(statuses[i].attributes, expected.attributes) << paths[i];
        }
    }
}

TEST_F(ScratchTree, PatternsAreCollectedInTurnAndMayOverlap) {
    writeDocs();
    // The lists of the patterns are appended without removing duplicates, so docs/a.txt appears
    // twice. A pattern without matches is no error as long as another one finds something.
    EXPECT_EQ(collect({"docs/a.txt", "missing*", "docs/*.txt"}),
              (Paths{"docs/a.txt", "docs/a.txt", "docs/caf\xC3\xA9.txt", "docs/with space.txt"}));
    collect({"nothing*", "docs/*.none"}, {}, true, CollectNothingFound);
}

TEST_F(ScratchTree, OnlyRegularFilesAndNoLinkedDirectories) {
    writeDocs();
    // This directory lies beside docs, so its file can turn up in a search of docs through the
    // link alone.
    write("outside/secret.txt");
    ASSERT_EQ(symlink("../outside", "docs/link-to-dir"), 0);
    ASSERT_EQ(symlink("a.txt", "docs/link-to-file"), 0);
    ASSERT_EQ(symlink("nowhere", "docs/dangling"), 0);
    ASSERT_EQ(mkfifo("docs/fifo", 0600), 0);
    const Paths top = collect({"docs/"});
    // The link to a regular file is collected under its own name, while the dangling link, the
    // link to a directory and the FIFO are left out.
    EXPECT_EQ(top, (Paths{"docs/a.txt", "docs/b.tmp", "docs/caf\xC3\xA9.txt", "docs/link-to-file",
                          "docs/with space.txt"}));
    for (const std::string& p : collect({"docs"})) EXPECT_EQ(p.find("secret"), std::string::npos) << p;
    // A link to a directory named on its own is not searched either.
    collect({"docs/link-to-dir"}, {}, true, CollectNothingFound);
}

TEST_F(ScratchTree, NamesHoldingABackslashAreSkipped) {
    // Such names cannot be written in the archive's own path syntax: a file
    // "a\b.txt" would be looked for as a/b.txt, and the directory "x\y" would
    // be searched as x/y, collecting x/y/other.txt a second time.
    write("docs/ok.txt");
    write("docs/a\\b.txt");
    // This directory has to be made with mkdir. MakeDirectories takes the backslash as a
    // separator, so the write below creates docs/x/y, and its stream could not open a file in a
    // directory literally named "x\y" if that did not exist yet.
    ASSERT_EQ(mkdir("docs/x\\y", 0700), 0);
    write("docs/x\\y/in.txt");
    write("docs/x/y/other.txt");
    EXPECT_EQ(collect({"docs"}), (Paths{"docs/ok.txt", "docs/x/y/other.txt"}));
    EXPECT_EQ(collect({"docs/*.txt"}), (Paths{"docs/ok.txt"}));
    ASSERT_EQ(chdir("docs"), 0);
    // Inside docs the one name starting with 'a' is "a\b.txt", so skipping it leaves nothing to
    // collect.
    collect({"a*"}, {}, true, CollectNothingFound);
}

TEST_F(ScratchTree, TwoThousandFilesInADeepTree) {
    std::string directory = "deep";
    // 40 levels with 50 files each make the 2000. The modulo keeps every level name at one digit,
    // so each level adds exactly 7 characters ("/level0"), which the length check on the last path
    // counts on.
    for (int level = 0; level < 40; ++level) {
        directory += std::string("/level") + std::to_string(level % 10);
        ASSERT_EQ(MakeDirectories(directory), 0);
        for (int i = 0; i < 50; ++i) {
            std::ofstream(directory + std::string("/f") + std::to_string(i) + ".dat") << level;
        }
    }
    const Paths paths = collect({"deep"});
    ASSERT_EQ(paths.size(), 2000u);
    EXPECT_EQ(paths.front(), "deep/level0/f0.dat");
    EXPECT_EQ(paths[1], "deep/level0/f1.dat");   // names sorted within each directory
    EXPECT_EQ(paths[2], "deep/level0/f10.dat");
    EXPECT_EQ(paths.back().size(), std::string("deep").size() + 40 * 7 + 7);   // ".../f9.dat"
    // The '?' needs one more character, so f10 to f19 go at each level and f1.dat stays: 2000 -
    // 400 = 1600.
    EXPECT_EQ(collect({"deep"}, {"*/f1?.dat"}).size(), 2000u - 40 * 10);
}

TEST_F(ScratchTree, FindMatchingCountsAndStopsAtTheLimit) {
    writeDocs();
    const std::string docs = "docs/";
    // A result up to the limit is the exact count, with or without a list to fill. When the search
    // stops early the result lies above the limit: 7 files with a limit of 3 give 5. Exactly 4
    // files with a limit of 4 still count as complete.
    EXPECT_EQ(FindMatching(&docs, "*.*", nullptr, true, 100), 7u);
    EXPECT_EQ(FindMatching(&docs, "*.*", nullptr, false, 100), 4u);
    Paths out;
    EXPECT_EQ(FindMatching(&docs, "*.*", &out, true, 3), 5u);   // limit + 2
    EXPECT_EQ(FindMatching(&docs, "*.*", nullptr, false, 4), 4u);
    EXPECT_EQ(FindMatching(nullptr, "docs", nullptr, true, 10), 0u);   // directories are not files
    const std::string missing = "missing/";
    EXPECT_EQ(FindMatching(&missing, "*", nullptr, true, 10), 0u);
}

// -------------------------------------------------- paths and files

TEST_F(ScratchTree, MakeDirectoriesCreatesEveryMissingLevel) {
    EXPECT_EQ(MakeDirectories("a/b/c"), 0);
    EXPECT_TRUE(IsDirectory("a/b/c"));
    // Levels that exist already count as success, so the call can be repeated.
    EXPECT_EQ(MakeDirectories("a/b/c"), 0);
    // A leading "./", a backslash as separator and a trailing slash are all accepted. The next
    // call adds an absolute path with a doubled separator; its result is visible as abs/z because
    // the test runs inside root.
    EXPECT_EQ(MakeDirectories("./x\\y/"), 0);
    EXPECT_TRUE(IsDirectory("x/y"));
    EXPECT_EQ(MakeDirectories(root + "/abs//z"), 0);
    EXPECT_TRUE(IsDirectory("abs/z"));
    write("file", "12345");
    // A file in the way fails, but the walk goes on.
    EXPECT_NE(MakeDirectories("file/inner"), 0);
}

TEST_F(ScratchTree, KindsAndSizes) {
    write("five", "12345");
    write("dir/empty", "");
    EXPECT_TRUE(IsFile("five"));
    EXPECT_FALSE(IsDirectory("five"));
    EXPECT_TRUE(IsDirectory("dir"));
    EXPECT_FALSE(IsFile("dir"));
    EXPECT_FALSE(IsFile("none"));
    EXPECT_FALSE(IsDirectory(""));
    // A size of 0 is ambiguous: an empty file, a missing one and a directory all give it, so
    // callers need IsFile to tell them apart.
    EXPECT_EQ(FileSize("five"), 5u);
    EXPECT_EQ(FileSize("dir\\empty"), 0u);
    EXPECT_EQ(FileSize("none"), 0u);
    EXPECT_EQ(FileSize("dir"), 0u);
}

// ------------------------------------------------------- DOS date-time

constexpr uint32_t dos(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                       uint32_t second) {
    // Packs the date into the upper 16 bits and the time into the lower 16, with seconds in units
    // of two: 1 January 1980, 00:00:00 becomes 1 << 21 | 1 << 16 = 0x210000. Years end at 2107,
    // where the 7-bit field is 127. Nothing is checked, so the tests can build times with month 13
    // or hour 24.
    return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
}

TEST(DosTime, AddAndSubtractHoursAcrossBoundaries) {
    // The February rows cover the century rule: 2000 and 2096 have a 29th, 2100 does not. In the
    // rows with damaged months a result of 0 means failure. Going back from day 1 of month 13
    // works, because month 12 has a known length, but from month 14 it would need the length of
    // month 13.
    struct Case {
        uint32_t from;
        int hours;   // positive: AddHours, negative: SubtractHours
        uint32_t to;
    } cases[] = {
        {dos(2026, 1, 31, 23, 30, 0), 2, dos(2026, 2, 1, 1, 30, 0)},
        {dos(2004, 3, 1, 0, 30, 0), -1, dos(2004, 2, 29, 23, 30, 0)},
        {dos(2003, 3, 1, 0, 30, 0), -1, dos(2003, 2, 28, 23, 30, 0)},
        {dos(2000, 2, 28, 23, 0, 10), 1, dos(2000, 2, 29, 0, 0, 10)},
        {dos(2100, 2, 28, 23, 0, 0), 1, dos(2100, 3, 1, 0, 0, 0)},
        {dos(2096, 2, 28, 23, 0, 0), 1, dos(2096, 2, 29, 0, 0, 0)},
        {dos(2000, 2, 29, 22, 59, 58), 3, dos(2000, 3, 1, 1, 59, 58)},
        {dos(2025, 12, 31, 23, 0, 0), 2, dos(2026, 1, 1, 1, 0, 0)},
        {dos(2026, 1, 1, 0, 30, 0), -1, dos(2025, 12, 31, 23, 30, 0)},
        {dos(2026, 5, 1, 3, 0, 0), -5, dos(2026, 4, 30, 22, 0, 0)},
        {dos(2026, 4, 30, 22, 0, 0), 5, dos(2026, 5, 1, 3, 0, 0)},
        {dos(2026, 4, 29, 22, 0, 0), 5, dos(2026, 4, 30, 3, 0, 0)},
        {dos(2026, 6, 15, 10, 0, 0), 13, dos(2026, 6, 15, 23, 0, 0)},
        {dos(2026, 6, 15, 10, 0, 0), -10, dos(2026, 6, 15, 0, 0, 0)},
        {dos(2026, 6, 15, 10, 0, 0), 0, dos(2026, 6, 15, 10, 0, 0)},
        {dos(1980, 1, 1, 0, 30, 0), -1, dos(1980, 1, 1, 0, 0, 0)},       // clamped
        {dos(2107, 12, 31, 23, 0, 0), 2, dos(2107, 12, 31, 23, 59, 58)}, // clamped
        // Month fields outside 1..12 (damaged stored times): only a day
        // change that needs the month's length or successor fails.
        {0, 24, 0},
        {dos(2026, 13, 5, 10, 0, 0), 2, dos(2026, 13, 5, 12, 0, 0)},
        {dos(2026, 13, 5, 23, 0, 0), 2, 0},
        {dos(2026, 13, 5, 1, 0, 0), -2, dos(2026, 13, 4, 23, 0, 0)},
        {dos(2026, 13, 1, 1, 0, 0), -2, dos(2026, 12, 31, 23, 0, 0)},
        {dos(2026, 14, 1, 1, 0, 0), -2, 0},
        {dos(2026, 1, 1, 1, 0, 0) & ~(15u << 21), -2, 0},
    };
    for (const Case& c : cases) {
        // Both functions take an unsigned number of hours, so the sign selects the function and is
        // removed before the cast. Zero goes to AddHours.
        const uint32_t got = c.hours >= 0 ? AddHours(c.from, static_cast<uint32_t>(c.hours))
                                          : SubtractHours(c.from, static_cast<uint32_t>(-c.hours));
        EXPECT_EQ(got, c.to) << std::hex << c.from << " " << std::dec << c.hours;
    }
}

TEST(DosTime, ConversionFromSecondsClampsAndTruncates) {
    // 315532800 is the start of 1980 in UTC, and 4354819199 is the last second of 2107. Times
    // outside are moved to the nearest end, and odd seconds are rounded down: 3 seconds into 1980
    // becomes :02.
    EXPECT_EQ(SecondsToDosTime(0), dos(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(SecondsToDosTime(315532799), dos(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(SecondsToDosTime(315532800 + 3), dos(1980, 1, 1, 0, 0, 2));
    EXPECT_EQ(SecondsToDosTime(951782400), dos(2000, 2, 29, 0, 0, 0));
    EXPECT_EQ(SecondsToDosTime(1767225599), dos(2025, 12, 31, 23, 59, 58));
    EXPECT_EQ(SecondsToDosTime(4354819199), dos(2107, 12, 31, 23, 59, 58));
    EXPECT_EQ(SecondsToDosTime(4354819200 + 86400 * 400LL), dos(2107, 12, 31, 23, 59, 58));
    int64_t seconds = 0;
    EXPECT_TRUE(DosTimeToSeconds(dos(2000, 2, 29, 0, 0, 0), seconds));
    EXPECT_EQ(seconds, 951782400);
    EXPECT_TRUE(DosTimeToSeconds(dos(2107, 12, 31, 23, 59, 58), seconds));
    EXPECT_EQ(seconds, 4354819198);
    // The way back is strict where the other one clamps: 29 February in a common year, a zero
    // month and day, and hour 24 are refused.
    EXPECT_FALSE(DosTimeToSeconds(dos(2001, 2, 29, 0, 0, 0), seconds));
    EXPECT_FALSE(DosTimeToSeconds(0, seconds));
    EXPECT_FALSE(DosTimeToSeconds(dos(2001, 1, 1, 24, 0, 0), seconds));
    // The step is 37 days less 36 seconds, so the time of day drifts along with the date across
    // the whole range.
    for (int64_t s = 315532800; s < 4354819199; s += 86399 * 37 + 1) {
        ASSERT_TRUE(DosTimeToSeconds(SecondsToDosTime(s), seconds));
        // A minute has an even number of seconds, so losing the odd second in the DOS format is
        // the same as clearing the lowest bit.
        EXPECT_EQ(seconds, s & ~int64_t{1});
    }
}

// ------------------------------------------------------------- metadata

int64_t modifiedSeconds(const std::string& path) {
    struct stat info;
    // EXPECT is needed here, because a failed ASSERT returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mtime;
}

TEST_F(ScratchTree, ZoneShiftOfTheTwoWorkedExamples) {
    write("east");
    write("west");
    // The first number is the hours and the second the direction: 1 adds them when a file's time
    // is read, 2 subtracts them, and setting a time does the reverse. So for east, 23:30 is read
    // as 01:30 on the next day, and setting that subtracts the two hours again.
    const ZoneOffset utc{0, 0}, east{2, 1}, west{1, 2};
    // 23:30 UTC on 31 January, two hours east: stored as 01:30 on 1 February.
    SetFileInfo("east", dos(2026, 1, 31, 23, 30, 0), 0, utc);
    FileInfo info;
    ASSERT_TRUE(GetFileInfo("east", info, east));
    EXPECT_EQ(info.time, dos(2026, 2, 1, 1, 30, 0));
    SetFileInfo("east", info.time, 0, east);
    EXPECT_EQ(modifiedSeconds("east"), 1769902200);   // 2026-01-31 23:30:00 UTC
    // 00:30 UTC on 1 March 2004, one hour west: stored as 23:30 on 29 February.
    SetFileInfo("west", dos(2004, 3, 1, 0, 30, 0), 0, utc);
    ASSERT_TRUE(GetFileInfo("west", info, west));
    EXPECT_EQ(info.time, dos(2004, 2, 29, 23, 30, 0));
    SetFileInfo("west", info.time, 0, west);
    EXPECT_EQ(modifiedSeconds("west"), 1078101000);   // 2004-03-01 00:30:00 UTC
}

TEST_F(ScratchTree, TimesAndAttributesSurviveGetThenSet) {
    // The zones shift by up to 14 hours, and 8 hours backwards. The earliest moments therefore lie
    // one day after the start of 1980: a shift that ran into the limit would be clamped and could
    // not be undone.
    const ZoneOffset zones[] = {{0, 0}, {5, 1}, {8, 2}, {14, 1}};
    // Away from the clamps at both ends of the DOS range.
    const int64_t moments[] = {315532800 + 86400, 315532801 + 86400, 951868799, 1700000001,
                               4102444799};
    for (const ZoneOffset zone : zones) {
        for (const int64_t moment : moments) {
            write("source", "abc");
            // The new target carries the current time, so finding the old moment in it later
            // proves that SetFileInfo stored it.
            write("target", "abc");
            ASSERT_TRUE(platform::setFileTime("source", moment));
            FileInfo info;
            ASSERT_TRUE(GetFileInfo("source", info, zone));
            EXPECT_EQ(info.size, 3u);
            SetFileInfo("target", info.time, info.attributes, zone);
            // The odd moments come back one second earlier, 1700000001 as 1700000000, because the
            // time passed through the two-second DOS format.
            EXPECT_EQ(modifiedSeconds("target"), moment & ~int64_t{1}) << moment;
        }
    }
}

TEST_F(ScratchTree, AttributesMapToPermissionsAndNames) {
    write("plain");
    write(".hidden");
    write("dir/.also");
    FileInfo info;
    ASSERT_TRUE(GetFileInfo("plain", info));
    EXPECT_EQ(info.attributes, 0);
    ASSERT_TRUE(GetFileInfo(".hidden", info));
    // Bit 1, hidden, comes from the leading dot of the last path component, and bit 0, read-only,
    // from the permissions.
    EXPECT_EQ(info.attributes, 2);
    ASSERT_TRUE(GetFileInfo("dir\\.also", info));
    EXPECT_EQ(info.attributes, 2);
    // All eight combinations of the low three bits are set in turn on one file, so every even
    // value also has to remove the read-only state the odd value before it left. Value 6 reads
    // back as 0 and value 7 as 1.
    for (uint8_t attributes = 0; attributes < 8; ++attributes) {
        SetFileInfo("plain", dos(2020, 5, 6, 7, 8, 10), attributes);
        ASSERT_TRUE(GetFileInfo("plain", info));
        EXPECT_EQ(info.attributes, attributes & 1) << int(attributes);   // hidden, system: no-op
    }
    SetFileInfo("plain", dos(2020, 5, 6, 7, 8, 10), 1);
    struct stat st;
    ASSERT_EQ(stat("plain", &st), 0);
    // Read-only has to clear the write permission of owner, group and others alike.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // Directories are refused just like missing paths, so file information is given for files
    // alone.
    EXPECT_FALSE(GetFileInfo("dir", info));
    EXPECT_FALSE(GetFileInfo("missing", info));
    SetFileInfo("missing", dos(2020, 1, 1, 0, 0, 0), 1);   // silently nothing
    SetFileInfo("dir", dos(2020, 1, 1, 0, 0, 0), 1);
    EXPECT_TRUE(IsDirectory("dir"));
}

TEST_F(ScratchTree, InvalidStoredTimeLeavesTheFileTime) {
    write("f");
    // A known old time is set first, so a change to the current time or to some day in 2021 would
    // show. 30 February fits into the packed fields but is no date.
    ASSERT_TRUE(platform::setFileTime("f", 1600000000));
    SetFileInfo("f", dos(2021, 2, 30, 0, 0, 0), 0, ZoneOffset{});
    EXPECT_EQ(modifiedSeconds("f"), 1600000000);
}

}  // namespace
