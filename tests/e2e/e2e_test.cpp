// Round trips through the kyt binary: create, then list, info, test, verify
// and extract, comparing the extracted tree with the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "crypto/Cipher.h"
#include "crypto/KeySetup.h"
#include "support.h"

using namespace e2e;

namespace {

// Binds one test's runs to its temporary folder. The folder is held by reference, so the TempDir
// must be declared before the Archive and outlive it.
struct Archive {
    explicit Archive(const TempDir& d) : dir(d) {}
    // The input is all that kyt can read as answers or passwords. With the empty default a
    // question meets ended input, which several tests use to stand for "no".
    RunResult kyt(const std::vector<std::string>& args, const std::string& input = "") {
        return run(dir.path(), args, input);
    }
    const TempDir& dir;
};

// A macro, so that a failure is reported at the line of the test that used it, together with what
// kyt printed.
#define EXPECT_RUN(result, expectedStatus) \
    EXPECT_EQ((result).status, expectedStatus) << (result).output

// Ciphers 1..6 whose one-byte password check the password passes for this
// archive's salt. With a hidden cipher the reader takes the first such
// cipher of its random trial order, so a test wants exactly the right one.
std::vector<int> ciphersPassingCheck(const fs::path& archive, const std::string& password) {
    // The bytes are read from fixed offsets: 5 leading bytes, then 16 of salt, then 16 of check
    // block, 37 in all. A shorter file gives an empty list, which no caller takes for a usable
    // archive when it expects one cipher.
    auto bytes = readFile(archive);
    std::vector<int> passing;
    if (bytes.size() < 37) return passing;
    EncryptionHeader header;
    std::copy_n(bytes.begin() + 5, 16, header.salt);
    std::copy_n(bytes.begin() + 21, 16, header.checkBlock);
    // The position in this loop is the cipher number that the hidden cases of OptionRoundTrip
    // name: 1 is AES and 6 is Twofish.
    for (int c = 1; c <= 6; ++c) {
        // Starts as null so that the delete below is valid whether or not a cipher object was
        // handed back. A returned object belongs to this loop and must be freed on each turn, also
        // when the password passed.
        Cipher* cipher = nullptr;
        if (tryPassword(password.c_str(), header, c, cipher) == 0) passing.push_back(c);
        delete cipher;
    }
    return passing;
}

// Creates an encrypted archive until only `cipher` passes the check for
// `password` and none for each of `wrong`. The arguments must hold -y, as a
// retry replaces the archive made before.
RunResult createUnambiguous(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& archive,
                            const std::string& input, const std::string& password, int cipher,
                            const std::vector<std::string>& wrong = {}) {
    RunResult r;
    // With one check byte a wrong cipher passes about once in 256 tries. For five other ciphers
    // and one wrong password tried on six, that spoils roughly 11 in 256 attempts, so 20 spoiled
    // in a row are not to be expected.
    for (int attempt = 0; attempt < 20; ++attempt) {
        r = run(cwd, args, input);
        // A run that fails is handed back at once with its own status and output, so the caller
        // reports the real cause and not the ambiguity message below.
        if (r.status != 0) return r;
        // Comparing whole lists demands the right cipher and no other: {5} is accepted for cipher
        // 5, while {2, 5} and an empty list lead to another attempt.
        bool clean = ciphersPassingCheck(archive, password) == std::vector<int>{cipher};
        for (const std::string& w : wrong) clean = clean && ciphersPassingCheck(archive, w).empty();
        if (clean) return r;
    }
    // Any status other than 0 makes the caller's check fail, and the text explains why, since the
    // last run itself succeeded.
    r.status = -3;
    r.output = "no archive without an ambiguous password check in 20 attempts";
    return r;
}

TEST(RoundTrip, CorpusThroughEveryReadingCommand) {
    TempDir d;
    copyCorpus(d / "src");
    Archive a(d);
    // The archive is named without its extension here. The next check shows that .KYT is added,
    // and the reading commands below accept the name either way.
    auto c = a.kyt({"c", "corpus", "src"});
    EXPECT_RUN(c, 0);
    ASSERT_TRUE(fs::exists(d / "corpus.KYT"));
    auto l = a.kyt({"l", "corpus"});
    EXPECT_RUN(l, 0);
    EXPECT_NE(l.output.find("src/alice29.txt"), std::string::npos) << l.output;
    EXPECT_NE(l.output.find("2,810,784"), std::string::npos) << l.output;
    auto i = a.kyt({"i", "corpus.KYT"});
    EXPECT_RUN(i, 0);
    // The info command prints the format version with a leading zero and point. It is the same
    // version that HandOff writes as the number 969.
    EXPECT_NE(i.output.find("0.969"), std::string::npos) << i.output;
    EXPECT_RUN(a.kyt({"t", "corpus"}), 0);
    EXPECT_RUN(a.kyt({"v", "corpus"}), 0);
    // The target is joined to its option, so -tout means the folder "out". It does not exist yet,
    // and -y answers the question about creating it.
    EXPECT_RUN(a.kyt({"x", "corpus", "-tout", "-y"}), 0);
    // Stored names begin with src/, so the tree comes back as out/src. compareTrees returns a
    // description of the differences, and an empty string means there are none.
    EXPECT_EQ(compareTrees(d / "src", d / "out" / "src"), "");
}

TEST(RoundTrip, ExtractRestoresTimesAndReadOnly) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "m", "src"}), 0);
    EXPECT_RUN(a.kyt({"x", "m", "-tout", "-y"}), 0);
    EXPECT_EQ(compareTrees(d / "src", d / "out" / "src"), "");
    // The read-only state and one known time are also checked directly, so this test does not
    // depend on how much compareTrees looks at.
    EXPECT_TRUE(isReadOnly(d / "out" / "src" / "ro.txt"));
    EXPECT_EQ(modifiedTime(d / "out" / "src" / "bin" / "zeros.dat"), 1600000030);
}

// Extracted files get the permissions their folder gives new files, owner
// write added unless read-only, where a folder's defaults differ from its
// parent's too (a folder that was there, and one the run makes in it), with
// one worker and with workers.
TEST(RoundTrip, ExtractedFilesTakeTheirFolderPermissions) {
    TempDir d;
    writeFile(d / "src" / "big" / "random", randomBytes(3 << 20, 5));   // several blocks: workers
    // "plain" takes the ordinary defaults, "acl" exists with its own defaults before the run, and
    // "acl/sub" is made by the run and inherits them from "acl".
    const char* folders[] = {"plain", "acl", "acl/sub"};
    for (const char* folder : folders) {
        writeFile(d / "src" / folder / "ro", std::string("read-only in ") + folder);
        // The content has to be written first, as a read-only file could not normally be opened
        // for writing afterwards.
        setReadOnly(d / "src" / folder / "ro", true);
        writeFile(d / "src" / folder / "w", std::string("writable in ") + folder);
    }
    ASSERT_EQ(run(d.path(), {"c", "m", "src", "-m1", "-b1"}).status, 0);
    // The process mask can only be read by setting it, so it is set to 0 for a moment and put back
    // at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Default permissions read-only for all: new files there get 0444.
    const uint32_t acl[] = {2, 0x00040001, 0xffffffff, 0x00040004, 0xffffffff, 0x00040020, 0xffffffff};
    for (const char* workers : {"-j1", "-j8"}) {
        SCOPED_TRACE(workers);
        // Each round starts from an empty target. Files left by the round before would raise the
        // replace question and could keep their old permissions.
        fs::remove_all(d / "out");
        // Only "acl" is made in advance. Default permissions act on what is created later, so they
        // must be set before kyt runs.
        fs::create_directories(d / "out" / "src" / "acl");
        if (::setxattr((d / "out" / "src" / "acl").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
            GTEST_SKIP() << "no default permissions on this file system";
        EXPECT_RUN(run(d.path(), {"x", "m", "-tout", "-y", workers}), 0);
        for (const char* folder : folders) {
            // Where a folder has default permissions the process mask is not applied, hence the
            // fixed 0444. Elsewhere the mask counts: 022 leaves 0644, and 077 leaves 0600.
            const unsigned created = std::string(folder) == "plain" ? 0644 & ~mask : 0444;
            const auto mode = [&](const char* name) {
                return static_cast<unsigned>(fs::status(d / "out" / "src" / folder / name).permissions());
            };
            // With a mask of 022, "ro" in "plain" goes from 0644 to 0444 and "w" stays 0644. In
            // the other two folders "ro" stays 0444 and "w" gains owner write, again 0644.
            EXPECT_EQ(mode("ro"), created & ~0222u) << folder;
            EXPECT_EQ(mode("w"), created | 0200u) << folder;
        }
        EXPECT_EQ(compareTrees(d / "src", d / "out" / "src"), "");
    }
}

// An archive whose only entry has no bytes holds no file content at all, yet testing, verifying
// and extracting must all succeed on it.
TEST(RoundTrip, EmptyFileAlone) {
    TempDir d;
    writeFile(d / "src" / "empty", std::string());
    setTime(d / "src" / "empty", 1234567890);
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "e", "src"}), 0);
    EXPECT_RUN(a.kyt({"t", "e"}), 0);
    EXPECT_RUN(a.kyt({"v", "e"}), 0);
    EXPECT_RUN(a.kyt({"x", "e", "-tout", "-y"}), 0);
    EXPECT_EQ(compareTrees(d / "src", d / "out" / "src"), "");
}

TEST(RoundTrip, PatternMatchingNothingCreatesNoArchive) {
    TempDir d;
    writeFile(d / "a.txt", std::string("x"));
    Archive a(d);
    auto r = a.kyt({"c", "none", "*.nothing"});
    EXPECT_RUN(r, 1);
    EXPECT_FALSE(fs::exists(d / "none.KYT"));
    // The whole folder is listed, not just the archive name, so a leftover temporary file under
    // any name would fail the test as well.
    EXPECT_EQ(listFiles(d.path()), std::vector<std::string>{"a.txt"});
}

TEST(RoundTrip, NamesOnlyPathModeFlattensTheTree) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "n", "src", "-pn"}), 0);
    auto l = a.kyt({"l", "n"});
    EXPECT_RUN(l, 0);
    // Without folders in the stored names, "src/" may not occur anywhere in the listing.
    EXPECT_EQ(l.output.find("src/"), std::string::npos) << l.output;
    EXPECT_RUN(a.kyt({"x", "n", "-tout", "-y"}), 0);
    std::vector<std::string> flat;
    // The expected list is every file name without its folders. This needs names that are unique
    // in the whole tree, as two equal ones would land on the same target file.
    for (const std::string& rel : listFiles(d / "src")) flat.push_back(fs::path(rel).filename().string());
    // Dropping the folders changes the order, so the list is sorted again: bin/zeros.dat comes
    // before deep/a/b/c/d.txt, but zeros.dat comes after d.txt.
    std::sort(flat.begin(), flat.end());
    EXPECT_EQ(listFiles(d / "out"), flat);
    EXPECT_EQ(readFile(d / "out" / "d.txt"), readFile(d / "src" / "deep" / "a" / "b" / "c" / "d.txt"));
}

TEST(RoundTrip, RelativePathsDropThePatternsDirectoryPart) {
    TempDir d;
    makeMixedTree(d / "top" / "src");
    Archive a(d);
    // "top/src/" searches that folder's top level only; "top/src/deep" a
    // folder named without a separator, recursively.
    EXPECT_RUN(a.kyt({"c", "r", "top/src/", "top/src/deep"}), 0);
    auto l = a.kyt({"l", "r"});
    EXPECT_NE(l.output.find("deep/a/b/c/d.txt"), std::string::npos) << l.output;
    EXPECT_NE(l.output.find("empty.txt"), std::string::npos) << l.output;
    EXPECT_EQ(l.output.find("top/"), std::string::npos) << l.output;
    EXPECT_RUN(a.kyt({"x", "r", "-tout", "-y"}), 0);
    // From both patterns "top/src/" is dropped. The first gives empty.txt and ro.txt without
    // entering subfolders; the second keeps its last part, so its file is stored as
    // deep/a/b/c/d.txt.
    EXPECT_EQ(listFiles(d / "out"), (std::vector<std::string>{"deep/a/b/c/d.txt", "empty.txt", "ro.txt"}));
}

TEST(RoundTrip, LowerCaseOptionChangesStoredNames) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "f", "src/sound", "-fl"}), 0);
    auto l = a.kyt({"l", "f"});
    EXPECT_NE(l.output.find("sound/two.wav"), std::string::npos) << l.output;
    // The option is not repeated when extracting. The lower-case name therefore comes from the
    // archive itself, and only the name has changed: the bytes still equal those of two.WAV.
    EXPECT_RUN(a.kyt({"x", "f", "-tout", "-y"}), 0);
    EXPECT_EQ(readFile(d / "out" / "sound" / "two.wav"), readFile(d / "src" / "sound" / "two.WAV"));
}

TEST(RoundTrip, CompactAlphabetOnReadingReplacesOtherCharacters) {
    TempDir d;
    writeFile(d / "src" / "a#b c.txt", std::string("hash"));
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "x", "src"}), 0);
    EXPECT_RUN(a.kyt({"x", "x", "-tout", "-y", "-fc"}), 0);
    // Only the # becomes an underscore; the space, the dot and the slash between the folders stay.
    EXPECT_EQ(listFiles(d / "out"), std::vector<std::string>{"src/a_b c.txt"});
    // Extracting once more without the option shows that the archive still holds the original name
    // and that the replacement happens only while reading.
    EXPECT_RUN(a.kyt({"x", "x", "-tfull", "-y"}), 0);
    EXPECT_EQ(listFiles(d / "full"), std::vector<std::string>{"src/a#b c.txt"});
}

TEST(RoundTrip, WithoutDirectoryChecksumTestRefusesAndVerifyWorks) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "n", "src", "-hn"}), 0);
    // Even a yes to the question does not help here: testing ends with status 1, while the same
    // answer lets verifying go on below.
    auto t = a.kyt({"t", "n"}, "y");
    EXPECT_RUN(t, 1);
    EXPECT_NE(t.output.find("no directory checksum"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find("cannot be tested"), std::string::npos) << t.output;
    EXPECT_RUN(a.kyt({"v", "n"}, "y"), 0);
    // The question is asked even with -y; an ended input answers no.
    EXPECT_RUN(a.kyt({"x", "n", "-y", "-tout"}), 1);
    // The question comes before any output, so a refusal leaves not even the target folder behind.
    EXPECT_FALSE(fs::exists(d / "out"));
}

TEST(RoundTrip, SelectionExtractsOnlyMatchingEntries) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "s", "src"}), 0);
    // An entry must match *.txt and must not match the pattern after -x. src/ro.txt meets the
    // first but is left out by *ro*. The patterns reach into subfolders too, as
    // src/deep/a/b/c/d.txt shows.
    EXPECT_RUN(a.kyt({"x", "s", "-tout", "-y", "*.txt", "-x*ro*"}), 0);
    EXPECT_EQ(listFiles(d / "out"),
              (std::vector<std::string>{"src/deep/a/b/c/d.txt", "src/empty.txt", "src/text/alice.txt"}));
}

struct OptionCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique among the cases.
    const char* label;
    std::vector<std::string> createOptions;
    std::string createInput;   // password and confirmation
    std::string readInput;     // password, or the answer to the missing-checksum question
    int cipher = 0;            // hidden cipher: its number
};

// GoogleTest finds this function by the type of its argument, so it has to stay in the namespace
// of OptionCase. Without it, failures would print the case as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.label; }

class OptionRoundTrip : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionRoundTrip, ExtractsTheSameTree) {
    const OptionCase& oc = GetParam();
    // The source tree is built once and shared by all cases in the process. That works because the
    // cases only read it: archives and extracted files go to each case's own folder.
    static TempDir shared;
    static bool made = false;
    if (!made) {
        makeMixedTree(shared / "src");
        made = true;
    }
    TempDir d;
    // The archive gets a full path because kyt runs in the shared folder here. The source is named
    // relative to that folder, so the stored names begin with src/.
    std::vector<std::string> args = {"c", (d / "a.KYT").string(), "src", "-y"};
    args.insert(args.end(), oc.createOptions.begin(), oc.createOptions.end());
    // Only hidden-cipher cases need the retries. When the cipher is not hidden, other ciphers
    // passing the password check do not matter, and one run is enough.
    auto c = oc.cipher != 0 ? createUnambiguous(shared.path(), args, d / "a.KYT", oc.createInput, "pass word",
                                                oc.cipher)
                            : run(shared.path(), args, oc.createInput);
    ASSERT_EQ(c.status, 0) << c.output;
    // None of the creation options are repeated, so everything needed to read the data must come
    // from the archive. A hidden cipher has to be found by trial.
    auto x = run(d.path(), {"x", "a.KYT", "-tout", "-y"}, oc.readInput);
    EXPECT_EQ(x.status, 0) << x.output;
    EXPECT_EQ(compareTrees(shared / "src", d / "out" / "src"), "");
    // The source tree lies in another folder and this one has no "src" of its own, so verifying
    // has to work from the archive alone.
    auto v = run(d.path(), {"v", "a.KYT", "-y"}, oc.readInput);
    EXPECT_EQ(v.status, 0) << v.output;
}

// Creating asks for the password twice, reading only once. The space inside it must be kept for
// the two sides to agree.
const std::string kPw2 = "pass word\npass word\n";
const std::string kPw = "pass word\n";

// Each row differs from a plain run by its options. sum_header_none has to answer "y" because the
// question about the missing checksum is asked even with -y. For hidden ciphers the last value
// must be the number under which tryPassword knows the cipher chosen by the -c option.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionRoundTrip,
    ::testing::Values(
        OptionCase{"solid_normal", {"-on"}, "", ""}, OptionCase{"solid_analyse", {"-oa"}, "", ""},
        OptionCase{"solid_filename", {"-of"}, "", ""}, OptionCase{"solid_analysis_name", {"-oz"}, "", ""},
        OptionCase{"solid_all", {"-os"}, "", ""}, OptionCase{"fill_plain", {"-ad", "-os"}, "", ""},
        OptionCase{"fill_adaptive", {"-ab"}, "", ""}, OptionCase{"fill_media", {"-af", "-of"}, "", ""},
        OptionCase{"block_1", {"-b1"}, "", ""}, OptionCase{"block_63", {"-b63"}, "", ""},
        OptionCase{"sum_crc16", {"-hr"}, "", ""}, OptionCase{"sum_crc32", {"-hc"}, "", ""},
        OptionCase{"sum_adler", {"-ha"}, "", ""}, OptionCase{"sum_sum32", {"-hs"}, "", ""},
        OptionCase{"sum_md5", {"-hm"}, "", ""}, OptionCase{"sum_sha1", {"-h1"}, "", ""},
        OptionCase{"sum_sha256", {"-h2"}, "", ""}, OptionCase{"sum_mixed", {"-hc:m"}, "", ""},
        OptionCase{"sum_data_none", {"-h2n"}, "", ""}, OptionCase{"sum_header_none", {"-hnc"}, "", "y"},
        OptionCase{"method_basic", {"-m1"}, "", ""}, OptionCase{"method_improved", {"-m2"}, "", ""},
        OptionCase{"method_advanced", {"-m3"}, "", ""}, OptionCase{"no_detection", {"-ub"}, "", ""},
        OptionCase{"no_buffer", {"-d"}, "", ""},
        OptionCase{"aes", {"-ca"}, kPw2, kPw}, OptionCase{"blowfish", {"-cb"}, kPw2, kPw},
        OptionCase{"cast", {"-cc"}, kPw2, kPw}, OptionCase{"des3", {"-cd"}, kPw2, kPw},
        OptionCase{"serpent", {"-cs"}, kPw2, kPw}, OptionCase{"twofish", {"-ct"}, kPw2, kPw},
        OptionCase{"aes_hidden", {"-ca", "-s"}, kPw2, kPw, 1}, OptionCase{"blowfish_hidden", {"-cb", "-s"}, kPw2, kPw, 2},
        OptionCase{"cast_hidden", {"-cc", "-s"}, kPw2, kPw, 3}, OptionCase{"des3_hidden", {"-cd", "-s"}, kPw2, kPw, 4},
        OptionCase{"serpent_hidden", {"-cs", "-s"}, kPw2, kPw, 5},
        OptionCase{"twofish_hidden", {"-ct", "-s"}, kPw2, kPw, 6},
        OptionCase{"volumes_encrypted", {"-u64", "-ct"}, kPw2, kPw}),
    [](const ::testing::TestParamInfo<OptionCase>& p) { return std::string(p.param.label); });

TEST(Create, ReplacingNeedsAYesAndKeepsTheOldArchiveOtherwise) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "a", "src/text"}), 0);
    // Taken as whole bytes, so the checks below would notice even a rewrite that leaves the
    // archive valid.
    auto before = readFile(d / "a.KYT");
    // No answer (input ended) keeps the archive.
    auto kept = a.kyt({"c", "a", "src"});
    EXPECT_RUN(kept, 1);
    EXPECT_EQ(readFile(d / "a.KYT"), before);
    auto no = a.kyt({"c", "a", "src"}, "n");
    EXPECT_RUN(no, 1);
    EXPECT_EQ(readFile(d / "a.KYT"), before);
    EXPECT_RUN(a.kyt({"c", "a", "src"}, "y"), 0);
    EXPECT_NE(readFile(d / "a.KYT"), before);
    auto replaced = readFile(d / "a.KYT");
    // Here the input is empty, so -y alone must answer the replace question.
    EXPECT_RUN(a.kyt({"c", "a", "src/bin", "-y"}), 0);
    EXPECT_NE(readFile(d / "a.KYT"), replaced);
    // The folder should hold the source files and a.KYT. One more file, whatever its name, would
    // make the count too large.
    EXPECT_EQ(listFiles(d.path()).size(), listFiles(d / "src").size() + 1) << "no temporary file left";
}

TEST(Create, FailedPasswordConfirmationLeavesNoArchive) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    // The two passwords differ, and in the next run the input ends before the first one. Both must
    // fail before an archive appears.
    EXPECT_RUN(a.kyt({"c", "p", "src", "-ca"}, "one\ntwo\n"), 1);
    EXPECT_RUN(a.kyt({"c", "p", "src", "-ca"}, ""), 1);
    // rfind with position 0 matches only at the start of the name, so this demands that every
    // remaining file lies under src/. A partial archive or a temporary file beside it would be
    // listed here.
    for (const std::string& f : listFiles(d.path())) EXPECT_EQ(f.rfind("src/", 0), 0u) << f;
    // A failure keeps an existing archive as it was.
    EXPECT_RUN(a.kyt({"c", "p", "src/text"}), 0);
    auto before = readFile(d / "p.KYT");
    // -y gets past the replace question, so the run fails at the confirmation, at a point where
    // replacing has already been agreed to.
    EXPECT_RUN(a.kyt({"c", "p", "src", "-ca", "-y"}, "one\ntwo\n"), 1);
    EXPECT_EQ(readFile(d / "p.KYT"), before);
}

TEST(Create, InterruptLeavesTheOldArchiveAndNoTemporaryFile) {
    TempDir d;
    writeFile(d / "small.txt", std::string("small"));
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "a", "small.txt"}), 0);
    auto before = readFile(d / "a.KYT");
    // Two files of 6 MiB of random bytes give the run enough work for the interrupt to arrive
    // while it is compressing. A small input could be finished first.
    writeFile(d / "big" / "r1.bin", randomBytes(6 << 20, 1));
    writeFile(d / "big" / "r2.bin", randomBytes(6 << 20, 2));
    // Interrupted while compressing.
    RunResult r = runAndInterrupt(d.path(), {"c", "a", "big", "-y", "-b1", "-m3", "-on"}, "Compressing...");
    // An interrupted run is told apart from an ordinary failure, which ends with status 1.
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_EQ(readFile(d / "a.KYT"), before);
    std::vector<std::string> expected = {"a.KYT", "big/r1.bin", "big/r2.bin", "small.txt"};
    // The exact list shows that the unfinished output has been removed and the sources are
    // untouched.
    EXPECT_EQ(listFiles(d.path()), expected);
}

TEST(Create, SmallInputLowersTheBlockSize) {
    TempDir d;
    // The input is 102,400 bytes, far less than one block. The info command then shows 1.00 MiB,
    // so the size is lowered to that step and not to the size of the input.
    writeFile(d / "f.bin", randomBytes(100 * 1024, 5));
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "s", "f.bin"}), 0);
    auto i = a.kyt({"i", "s"});
    EXPECT_RUN(i, 0);
    EXPECT_NE(i.output.find("1.00 MiB"), std::string::npos) << i.output;
}

TEST(Create, WrongPasswordIsReported) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    // "not it" must pass the check for none of the six ciphers. If it passed one by chance, kyt
    // would go on reading with a wrong key and the message expected below might not appear.
    EXPECT_RUN(createUnambiguous(d.path(), {"c", "w", "src", "-cs", "-s", "-y"}, d / "w.KYT", kPw2, "pass word", 5,
                                 {"not it"}),
               0);
    auto t = a.kyt({"t", "w"}, "not it\n");
    EXPECT_RUN(t, 1);
    EXPECT_NE(t.output.find("Wrong password"), std::string::npos) << t.output;
    // The cipher is hidden, so the report has to name all six: each was tried before the password
    // was called wrong.
    for (const char* name : {"AES", "Blowfish", "CAST", "DES", "Serpent", "Twofish"})
        EXPECT_NE(t.output.find(name), std::string::npos) << name;
    // With the right cipher given, the first trial succeeds and the others are not reached.
    auto given = a.kyt({"t", "w", "-cs"}, kPw);
    EXPECT_RUN(given, 0);
    EXPECT_EQ(given.output.find("Twofish"), std::string::npos) << "the -c cipher is tried first";
}

TEST(Volumes, SplitAtSixtyFourKiBAndJoinAgain) {
    TempDir d;
    // Random bytes do not compress, which makes the sizes below predictable.
    writeFile(d / "r.bin", randomBytes(200000, 9));
    Archive a(d);
    auto c = a.kyt({"c", "data", "r.bin", "-u64", "-y"});
    EXPECT_RUN(c, 0);
    EXPECT_EQ(fs::file_size(d / "data.KYT"), 65536u);
    EXPECT_EQ(fs::file_size(d / "data.000"), 65536u);
    EXPECT_EQ(fs::file_size(d / "data.001"), 65536u);
    // Three full volumes take 196,608 bytes, which leaves 3,392 of the 200,000. The limits
    // therefore allow between 21 and 419 bytes for everything the archive adds to the data.
    uint64_t last = fs::file_size(d / "data.002");
    EXPECT_GT(last, 3412u);
    EXPECT_LT(last, 3412u + 400u);
    EXPECT_FALSE(fs::exists(d / "data.003"));

    EXPECT_RUN(a.kyt({"x", "data", "-tout", "-y"}), 0);
    EXPECT_EQ(readFile(d / "out" / "r.bin"), readFile(d / "r.bin"));
    EXPECT_RUN(a.kyt({"t", "data", "-y"}), 0);
    // Without -y every volume is asked for; an ended input declines.
    auto declined = a.kyt({"t", "data"});
    EXPECT_RUN(declined, 1);
    EXPECT_NE(declined.output.find("data.000"), std::string::npos) << declined.output;
    // One answer for each volume after the first: data.000, data.001 and data.002. In the next run
    // a single "a" covers them all.
    EXPECT_RUN(a.kyt({"t", "data"}, "yyy"), 0);
    EXPECT_RUN(a.kyt({"t", "data"}, "a"), 0);

    fs::rename(d / "data.001", d / "keep");
    auto missing = a.kyt({"t", "data", "-y"});
    EXPECT_RUN(missing, 1);
    EXPECT_NE(missing.output.find("data.001"), std::string::npos) << missing.output;
    // The file set aside as "keep" frees the name data.001, so the two volumes change places
    // without either being overwritten.
    fs::rename(d / "data.000", d / "data.001");
    fs::rename(d / "keep", d / "data.000");
    // Both volumes are whole and have the right size; only their order is wrong. Success would
    // mean that kyt trusts the file names.
    auto swapped = a.kyt({"x", "data", "-tswap", "-y"});
    EXPECT_RUN(swapped, 1);
    EXPECT_NE(swapped.output.find("data."), std::string::npos) << swapped.output;
}

TEST(Volumes, ExistingLongerVolumeFilesAreOverwrittenWhole) {
    TempDir d;
    writeFile(d / "r.bin", randomBytes(100000, 10));
    writeFile(d / "data.000", randomBytes(300000, 1));
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "data", "r.bin", "-u64", "-y"}), 0);
    // The second volume needs 34,464 bytes plus a little overhead. If the old file were only
    // written over from its start, it would still be 300,000 bytes long.
    EXPECT_LT(fs::file_size(d / "data.000"), 65536u);
    EXPECT_RUN(a.kyt({"x", "data", "-tout", "-y"}), 0);
    EXPECT_EQ(readFile(d / "out" / "r.bin"), readFile(d / "r.bin"));
}

TEST(Extract, TargetDirectoryRules) {
    TempDir d;
    makeMixedTree(d / "src");
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "a", "src/text/fields.c"}), 0);
    // A missing target is created only after a yes.
    EXPECT_RUN(a.kyt({"x", "a", "-tnew/dir/"}), 1);
    EXPECT_FALSE(fs::exists(d / "new"));
    // One yes is enough for both missing levels, "new" and "dir".
    EXPECT_RUN(a.kyt({"x", "a", "-tnew/dir/"}, "y"), 0);
    EXPECT_TRUE(fs::exists(d / "new" / "dir" / "fields.c"));
    // A backslash separates directories as a slash does, in the target and
    // in the archive name.
    EXPECT_RUN(a.kyt({"c", "new\\b", "src\\text\\fields.c"}), 0);
    EXPECT_TRUE(fs::exists(d / "new" / "b.KYT"));
    EXPECT_RUN(a.kyt({"x", "new\\b", "-tback\\slash", "-y"}), 0);
    EXPECT_TRUE(fs::exists(d / "back" / "slash" / "fields.c"));
    // ".." is used as it stands.
    fs::create_directories(d / "sub");
    EXPECT_RUN(run(d / "sub", {"x", "../a", "-t..", "-y", "-pn"}), 0);
    // The run started in "sub", so the file must appear one level up, beside the archive.
    EXPECT_TRUE(fs::exists(d / "fields.c"));
}

TEST(Extract, ExistingFilesAreAskedAbout) {
    TempDir d;
    // Normal solid mode stores the larger file first: "big", then "small".
    writeFile(d / "src" / "big", std::string("new big file"));
    writeFile(d / "src" / "small", std::string("new"));
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "a", "src", "-on"}), 0);
    // Moves the sources away, so that src/big and src/small are only ever what reset or an
    // extraction has put there.
    fs::rename(d / "src", d / "orig");
    // Gives both files content that differs from the archive's, so that each case can tell a
    // skipped file from a replaced one.
    auto reset = [&] {
        writeFile(d / "src" / "big", std::string("old"));
        writeFile(d / "src" / "small", std::string("old"));
    };
    auto text = [&](const char* name) {
        auto v = readFile(d / "src" / name);
        return std::string(v.begin(), v.end());
    };
    struct Case {
        const char* answers;
        int status;
        const char* big;
        const char* small;
    };
    // Each answer is a single key without a line end, and the keys are used up in the stored
    // order: in "ny" the n belongs to "big" and the y to "small".
    const Case cases[] = {
        {"ny", 0, "old", "new"},            // skip, replace
        {"yn", 0, "new big file", "old"},   // replace, skip
        {"e", 0, "old", "old"},             // skip every existing file
        {"a", 0, "new big file", "new"},    // replace every existing file
        {"q", 1, "old", "old"},             // stop
        {"", 1, "old", "old"},              // input ended: no, and the run fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        reset();
        EXPECT_RUN(a.kyt({"x", "a"}, c.answers), c.status);
        EXPECT_EQ(text("big"), c.big);
        EXPECT_EQ(text("small"), c.small);
    }
    // r renames; a new name that exists too is asked about again.
    reset();
    // A piped name replaces the offered one; the echo shows each answer.
    auto renamed = a.kyt({"x", "a"}, "rsrc/small\nrsrc/third\nn");
    // The input is read as: r, src/small, which exists, so the question comes again; r, src/third,
    // which is free; then n for the entry "small". Only "third" is new afterwards.
    EXPECT_NE(renamed.output.find("New name: src/third"), std::string::npos) << renamed.output;
    EXPECT_NE(renamed.output.find("skip all existing: r\n"), std::string::npos) << renamed.output;
    EXPECT_RUN(renamed, 0);
    EXPECT_EQ(text("third"), "new big file");
    EXPECT_EQ(text("big"), "old");
    EXPECT_EQ(text("small"), "old");
}

// In a folder the run made, a file appears only through the run itself:
// here an earlier entry renamed to a later one's name. The later one is
// still asked about, with one worker and with workers.
TEST(Extract, FileAppearingInAFolderTheRunMadeIsAskedAbout) {
    TempDir d;
    // Larger files first: "a/1", then "b", then "c/2".
    writeFile(d / "src" / "a" / "1", std::string("one one one one one one one one\n"));
    writeFile(d / "src" / "b", std::string("two two two two two\n"));
    writeFile(d / "src" / "c" / "2", std::string("three\n"));
    // Runs inside "src", so the names are stored without that folder and extraction puts a, b and
    // c directly into "out".
    ASSERT_EQ(run(d / "src", {"c", "../a", "a", "b", "c"}).status, 0);
    struct Case {
        const char* answer;
        const char* made;   // what c/2 holds afterwards
        uint64_t written;
    };
    // The sizes are 32, 20 and 6 bytes. Answering n writes a/1 and the renamed b, 32 + 20 = 52.
    // Answering y also writes the real c/2, giving 58, although it replaces 20 bytes written
    // earlier.
    const Case cases[] = {{"n", "two two two two two\n", 52}, {"y", "three\n", 58}};
    for (const char* workers : {"-j1", "-j4"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(workers) + " " + c.answer);
            fs::remove_all(d / "out");
            // This file makes kyt ask about entry "b", and the answer renames that entry to c/2.
            // It also creates "out", which the run needs as its working folder.
            writeFile(d / "out" / "b", std::string("old\n"));
            const RunResult r = run(d / "out", {"x", "../a", workers}, std::string("rc/2\n") + c.answer);
            EXPECT_RUN(r, 0);
            EXPECT_NE(r.output.find("c/2 exists. Replace it?"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(std::to_string(c.written) + " bytes written"), std::string::npos) << r.output;
            auto made = readFile(d / "out" / "c" / "2");
            EXPECT_EQ(std::string(made.begin(), made.end()), c.made);
            auto b = readFile(d / "out" / "b");
            EXPECT_EQ(std::string(b.begin(), b.end()), "old\n");
            // a/1, the old b and c/2: the rename may neither add a fourth file nor lose one.
            EXPECT_EQ(listFiles(d / "out").size(), 3u);
        }
    }
}

// An existing file that cannot be deleted for replacing is reported, then
// skipped like any entry not written, and the run fails; the others are
// still extracted.
TEST(Extract, UndeletableExistingFileIsReportedAndSkipped) {
    TempDir d;
    writeFile(d / "src" / "big", std::string("new big file"));
    writeFile(d / "src" / "small", std::string("new"));
    Archive a(d);
    EXPECT_RUN(a.kyt({"c", "a", "src", "-on"}), 0);
    fs::remove_all(d / "src");
    // A folder with something in it now has the name of the entry, so it cannot be removed like a
    // file.
    writeFile(d / "src" / "big" / "inside", std::string("a directory in the way"));
    // One answer is enough: it is for "big". "small" no longer exists, so it is extracted without
    // a question.
    auto x = a.kyt({"x", "a"}, "y");
    EXPECT_RUN(x, 1);
    const size_t reported = x.output.find("Cannot delete the existing file src/big");
    ASSERT_NE(reported, std::string::npos) << x.output;
    // The search starts at the first message, so the skip must be reported after the failure to
    // delete.
    EXPECT_NE(x.output.find("Skipped src/big", reported), std::string::npos) << x.output;
    auto small = readFile(d / "src" / "small");
    EXPECT_EQ(std::string(small.begin(), small.end()), "new");
}

// An archive claiming another format version goes to the sibling program
// kyt<version digits> beside the running executable.
class HandOff : public ::testing::Test {
protected:
    // kyt looks for siblings beside itself, so it is copied into a private folder where the tests
    // can add scripts. The archive is made once, and its bytes are kept as the starting point for
    // every version.
    void SetUp() override {
        fs::create_directories(d / "bin");
        fs::copy_file(KYT_BINARY, d / "bin" / "kyt");
        writeFile(d / "f.txt", std::string("data"));
        ASSERT_EQ(run(d.path(), {"c", "a", "f.txt"}).status, 0);
        archive = readFile(d / "a.KYT");
    }
    // Puts the version into the upper 13 bits of a 16-bit word, high byte first, and clears the
    // low three. For 940 the word is 7520, so bytes 3 and 4 become 0x1D and 0x60. It starts from
    // the kept bytes, so calls do not build on each other.
    void setVersion(uint16_t version) {
        std::vector<uint8_t> bytes = archive;
        uint16_t word = static_cast<uint16_t>(version << 3);
        bytes[3] = static_cast<uint8_t>(word >> 8);
        bytes[4] = static_cast<uint8_t>(word);
        writeFile(d / "a.KYT", bytes);
    }
    // Makes a shell script that writes its arguments to args.txt in its own folder and exits with
    // the given status. The bar after each argument shows where it ends, so "-tsome dir" can be
    // seen to arrive as one. It must be made executable to be started.
    void makeSibling(const std::string& name, int status) {
        fs::path script = d / "bin" / name;
        writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\nexit " +
                              std::to_string(status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    RunResult kyt(const std::vector<std::string>& args, const std::string& input = "") {
        return run(d.path(), args, input, 20000, (d / "bin" / "kyt").string());
    }
    // Reads the record and deletes it, so that a later check sees only a later run. If args.txt is
    // absent, no sibling has been started since.
    std::string siblingArgs() {
        auto v = readFile(d / "bin" / "args.txt");
        fs::remove(d / "bin" / "args.txt");
        return std::string(v.begin(), v.end());
    }

    TempDir d;
    std::vector<uint8_t> archive;
};

TEST_F(HandOff, StartsTheSiblingWithTheSameArguments) {
    setVersion(940);
    makeSibling("kyt0940", 0);
    EXPECT_RUN(kyt({"x", "a", "-y", "-tsome dir"}), 0);
    // The arguments arrive unchanged and in order, with -ns added at the end. That flag makes the
    // receiver read the header itself and not hand the archive on again.
    EXPECT_EQ(siblingArgs(), "x|a|-y|-tsome dir|-ns|");
    // Without -y it asks first.
    EXPECT_RUN(kyt({"t", "a"}, "y"), 0);
    EXPECT_EQ(siblingArgs(), "t|a|-ns|");
    EXPECT_RUN(kyt({"t", "a"}, "n"), 1);
    EXPECT_RUN(kyt({"t", "a"}), 1);
    // siblingArgs removed the earlier record, so its absence shows that neither the "n" nor the
    // ended input started the sibling.
    EXPECT_FALSE(fs::exists(d / "bin" / "args.txt"));
}

TEST_F(HandOff, NoHandOffFlagBeforeVersion911) {
    // 910 and 911 lie on either side of the limit, so the two runs fix exactly where the added
    // flag begins.
    setVersion(910);
    makeSibling("kyt0910", 0);
    EXPECT_RUN(kyt({"l", "a", "-y"}), 0);
    EXPECT_EQ(siblingArgs(), "l|a|-y|");
    setVersion(911);
    makeSibling("kyt0911", 0);
    EXPECT_RUN(kyt({"l", "a", "-y"}), 0);
    EXPECT_EQ(siblingArgs(), "l|a|-y|-ns|");
}

TEST_F(HandOff, FailuresAndTheReadersOwnReport) {
    setVersion(940);
    makeSibling("kyt0940", 3);
    // The sibling's status 3 is not passed on: kyt reports its own failure status, 1. The record
    // still shows that the sibling ran.
    EXPECT_RUN(kyt({"t", "a", "-y"}), 1);
    EXPECT_EQ(siblingArgs(), "t|a|-y|-ns|");
    // There is no sibling for 941, so the message must name the program that was looked for.
    setVersion(941);
    auto missing = kyt({"t", "a", "-y"});
    EXPECT_RUN(missing, 1);
    EXPECT_NE(missing.output.find("kyt0941"), std::string::npos) << missing.output;
    // -ns and the info command read the header themselves.
    auto own = kyt({"t", "a", "-ns"});
    EXPECT_RUN(own, 1);
    EXPECT_NE(own.output.find("0.941"), std::string::npos) << own.output;
    auto info = kyt({"i", "a"});
    EXPECT_RUN(info, 1);
    EXPECT_NE(info.output.find("0.941"), std::string::npos) << info.output;
    EXPECT_FALSE(fs::exists(d / "bin" / "args.txt"));
    // The format version of this program is read directly.
    setVersion(969);
    // There is neither -y nor any input here, so success also shows that no question was asked.
    EXPECT_RUN(kyt({"t", "a"}), 0);
}

}  // namespace
