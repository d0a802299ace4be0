/*
 * Checks ParseOptions: what each command letter and option stores, which result code a bad one
 * gives, and which texts the message shows. Most cases are rows of a table run through parse,
 * which captures the output and returns it with the options. Further tests cover the help pages,
 * completing the archive name, and arguments read from response files and the defaults file. The
 * latter use a fixture that gives each test a folder of its own and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TestIO.h"
#include "app/Options.h"

namespace {

// What one parse call produced. The result starts at -1, which is not among the codes 0 to 3
// expected here, so a call that never finished would be noticed.
struct Parsed {
    int result = -1;
    bool help = false;
    Options options;
    std::string output;
};

// Parses args as given, with the command as the first element and no program name before it. argv
// points into the caller's strings, which live until the call is over. An empty defaultsPath
// stands for the tests that do not care about the defaults file.
Parsed parse(const std::vector<std::string>& args, const std::string& defaultsPath = "") {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    Parsed p;
    // With empty input, anything that would wait for a key meets end of input at once instead of
    // blocking the test.
    StdinFeed noKeys("");
    p.output = captureOutput([&] {
        p.result = ParseOptions(int(argv.size()), argv.data(), p.options, defaultsPath.c_str(), &p.help);
    });
    return p;
}

// One row of the option tables. A null check skips the look at the options, as in the rows that
// expect an error, and each text in shown must occur somewhere in the captured output.
struct OptionCase {
    std::vector<std::string> args;
    int result;
    std::function<bool(const Options&)> check;   // on success
    std::vector<std::string> shown;              // texts the message must show
};

class OptionTable : public testing::TestWithParam<OptionCase> {};

// Runs one row. The arguments are joined just for the failure message, since a row is otherwise
// known by its number alone.
TEST_P(OptionTable, Parses) {
    const OptionCase& c = GetParam();
    const Parsed p = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(p.result, c.result) << joined << "\n" << p.output;
    // An empty std::function throws when called, so rows with nullptr must be skipped here.
    if (c.check) {
        EXPECT_TRUE(c.check(p.options)) << joined;
    }
    for (const auto& s : c.shown) EXPECT_NE(p.output.find(s), std::string::npos) << joined << ": " << s << "\n" << p.output;
}

using O = const Options&;

// Commands are numbered by their place in "cxlitv", in either case. Only c and x get the buffer of
// 1048576 bytes. After the command, the first plain argument is the archive and the rest are
// files, with options allowed in between and empty arguments skipped. With no file named, c takes
// "*". A missing archive name, or a file given to t, is result 2, and an unknown command is 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, OptionTable,
    testing::Values(
        OptionCase{{"c", "arc"}, 0, [](O o) { return o.command == 0 && o.bufferSize == 1048576 && o.archiveName == "arc.KYT" && o.files == std::vector<std::string>{"*"} && o.fileCount == 1; }, {}},
        OptionCase{{"X", "arc"}, 0, [](O o) { return o.command == 1 && o.bufferSize == 1048576; }, {}},
        OptionCase{{"l", "arc"}, 0, [](O o) { return o.command == 2 && o.bufferSize == 0; }, {}},
        OptionCase{{"i", "arc"}, 0, [](O o) { return o.command == 3 && o.bufferSize == 0; }, {}},
        OptionCase{{"t", "arc"}, 0, [](O o) { return o.command == 4 && o.bufferSize == 0 && o.files.empty(); }, {}},
        OptionCase{{"V", "arc"}, 0, [](O o) { return o.command == 5 && o.bufferSize == 0; }, {}},
        OptionCase{{"t", "arc", "file.txt"}, 2, nullptr, {"file.txt"}},
        OptionCase{{"cc", "arc"}, 1, nullptr, {"cc"}},
        OptionCase{{"q", "arc"}, 1, nullptr, {"'q'"}},
        OptionCase{{"c"}, 2, nullptr, {}},
        OptionCase{{"x", "-y"}, 2, nullptr, {}},
        OptionCase{{"c", "arc", "a", "b*", "-xc"}, 0, [](O o) { return o.files == std::vector<std::string>{"a", "b*"} && o.fileCount == 2 && o.excludes == std::vector<std::string>{"c"} && o.excludeCount == 1; }, {}},
        OptionCase{{"c", "-r", "arc", "", "f"}, 0, [](O o) { return o.archiveName == "arc.KYT" && o.files == std::vector<std::string>{"f"}; }, {}}));

// Numbers are stored one lower where they are codes: -b63 becomes 62, with a block of 33554431
// bytes, and -m3 becomes 2. With -h the first letter sets both checksums and a second one, with or
// without a colon, just the one for data: -hcm gives 2 and 5. A repeated -t replaces the folder,
// while -x adds to a list. Option letters ignore case, but the value of -o does not: -Oa is valid,
// -oA is not. The last row gives 1, not the 3 of -k, because parsing stops at -b0.
INSTANTIATE_TEST_SUITE_P(
    Values, OptionTable,
    testing::Values(
        OptionCase{{"c", "a", "-ad"}, 0, [](O o) { return o.blockFill == 0; }, {}},
        OptionCase{{"c", "a", "-aB"}, 0, [](O o) { return o.blockFill == 1; }, {}},
        OptionCase{{"c", "a", "-Af"}, 0, [](O o) { return o.blockFill == 2; }, {}},
        OptionCase{{"c", "a", "-a"}, 3, nullptr, {"-a"}},
        OptionCase{{"c", "a", "-ax"}, 1, nullptr, {"'x'"}},
        OptionCase{{"c", "a", "-b1"}, 0, [](O o) { return o.blockSizeCode == 0; }, {}},
        OptionCase{{"c", "a", "-b63"}, 0, [](O o) { return o.blockSizeCode == 62 && blockSizeOfCode(o.blockSizeCode) == 33554431; }, {}},
        OptionCase{{"c", "a"}, 0, [](O o) { return o.blockSizeCode == 4 && blockSizeOfCode(o.blockSizeCode) == 3145727; }, {}},
        OptionCase{{"c", "a", "-b0"}, 1, nullptr, {}},
        OptionCase{{"c", "a", "-b64"}, 1, nullptr, {}},
        OptionCase{{"c", "a", "-b5x"}, 1, nullptr, {}},
        OptionCase{{"c", "a", "-b"}, 1, nullptr, {}},
        OptionCase{{"c", "a", "-b99999999999999999999"}, 1, nullptr, {}},
        OptionCase{{"c", "a"}, 0, [](O o) { return o.workers == 0; }, {}},
        OptionCase{{"x", "a", "-j1"}, 0, [](O o) { return o.workers == 1; }, {}},
        OptionCase{{"c", "a", "-J64"}, 0, [](O o) { return o.workers == 64; }, {}},
        OptionCase{{"c", "a", "-j0"}, 1, nullptr, {"-j1 to -j64"}},
        OptionCase{{"c", "a", "-j65"}, 1, nullptr, {"-j1 to -j64"}},
        OptionCase{{"c", "a", "-j"}, 1, nullptr, {"-j1 to -j64"}},
        OptionCase{{"c", "a", "-c"}, 0, [](O o) { return o.cipher >= 1 && o.cipher <= 6; }, {}},
        OptionCase{{"c", "a", "-ca"}, 0, [](O o) { return o.cipher == 1; }, {}},
        OptionCase{{"c", "a", "-cB"}, 0, [](O o) { return o.cipher == 2; }, {}},
        OptionCase{{"c", "a", "-cc"}, 0, [](O o) { return o.cipher == 3; }, {}},
        OptionCase{{"c", "a", "-cd"}, 0, [](O o) { return o.cipher == 4; }, {}},
        OptionCase{{"c", "a", "-cs"}, 0, [](O o) { return o.cipher == 5; }, {}},
        OptionCase{{"c", "a", "-CT"}, 0, [](O o) { return o.cipher == 6; }, {}},
        OptionCase{{"c", "a", "-cz"}, 1, nullptr, {"'z'"}},
        OptionCase{{"c", "a", "-d"}, 0, [](O o) { return o.bufferSize == 0; }, {}},
        OptionCase{{"c", "a", "-fa"}, 0, [](O o) { return o.nameAlphabet == 2; }, {}},
        OptionCase{{"c", "a", "-fb"}, 0, [](O o) { return o.nameAlphabet == 1; }, {}},
        OptionCase{{"c", "a", "-fC"}, 0, [](O o) { return o.nameAlphabet == 0; }, {}},
        OptionCase{{"c", "a", "-fl"}, 0, [](O o) { return o.nameCase == 1; }, {}},
        OptionCase{{"c", "a", "-fu"}, 0, [](O o) { return o.nameCase == 2; }, {}},
        OptionCase{{"c", "a", "-f"}, 3, nullptr, {"-f"}},
        OptionCase{{"c", "a", "-fq"}, 3, nullptr, {"-fq"}},
        OptionCase{{"c", "a", "-hc"}, 0, [](O o) { return o.headerChecksum == 2 && o.dataChecksum == 2; }, {}},
        OptionCase{{"c", "a", "-hcm"}, 0, [](O o) { return o.headerChecksum == 2 && o.dataChecksum == 5; }, {}},
        OptionCase{{"c", "a", "-hc:m"}, 0, [](O o) { return o.headerChecksum == 2 && o.dataChecksum == 5; }, {}},
        OptionCase{{"c", "a", "-hN2"}, 0, [](O o) { return o.headerChecksum == 0 && o.dataChecksum == 7; }, {}},
        OptionCase{{"c", "a", "-hr:1"}, 0, [](O o) { return o.headerChecksum == 1 && o.dataChecksum == 6; }, {}},
        OptionCase{{"c", "a", "-ha"}, 0, [](O o) { return o.headerChecksum == 3 && o.dataChecksum == 3; }, {}},
        OptionCase{{"c", "a", "-hs"}, 0, [](O o) { return o.headerChecksum == 4; }, {}},
        OptionCase{{"c", "a"}, 0, [](O o) { return o.headerChecksum == 1 && o.dataChecksum == 1; }, {}},
        OptionCase{{"c", "a", "-h"}, 3, nullptr, {"-h"}},
        OptionCase{{"c", "a", "-hc:"}, 3, nullptr, {"-hc:"}},
        OptionCase{{"c", "a", "-hx"}, 1, nullptr, {"'x'"}},
        OptionCase{{"c", "a", "-hc:x"}, 1, nullptr, {"'x'"}},
        OptionCase{{"c", "a", "-hcmr"}, 1, nullptr, {"'r'", "-hcmr"}},
        OptionCase{{"x", "a", "-ic"}, 0, [](O o) { return o.continueOnChecksumError == 1; }, {}},
        OptionCase{{"x", "a"}, 0, [](O o) { return o.continueOnChecksumError == 0; }, {}},
        OptionCase{{"x", "a", "-ix"}, 3, nullptr, {"-ix"}},
        OptionCase{{"x", "a", "-i"}, 3, nullptr, {}},
        OptionCase{{"c", "a", "-m1"}, 0, [](O o) { return o.method == 0; }, {}},
        OptionCase{{"c", "a", "-m3"}, 0, [](O o) { return o.method == 2; }, {}},
        OptionCase{{"c", "a"}, 0, [](O o) { return o.method == 1; }, {}},
        OptionCase{{"c", "a", "-m4"}, 1, nullptr, {"'4'"}},
        OptionCase{{"c", "a", "-m"}, 3, nullptr, {}},
        OptionCase{{"x", "a", "-ns"}, 0, [](O o) { return o.versionHandOff == 0; }, {}},
        OptionCase{{"x", "a", "-nx"}, 3, nullptr, {}},
        OptionCase{{"x", "a", "-on"}, 0, [](O o) { return o.solidMode == 0; }, {}},
        OptionCase{{"x", "a", "-Oa"}, 0, [](O o) { return o.solidMode == 1; }, {}},
        OptionCase{{"x", "a", "-of"}, 0, [](O o) { return o.solidMode == 2; }, {}},
        OptionCase{{"x", "a", "-oz"}, 0, [](O o) { return o.solidMode == 3; }, {}},
        OptionCase{{"x", "a", "-os"}, 0, [](O o) { return o.solidMode == 4; }, {}},
        OptionCase{{"x", "a"}, 0, [](O o) { return o.solidMode == 100; }, {}},
        OptionCase{{"x", "a", "-oA"}, 1, nullptr, {"'A'"}},
        OptionCase{{"x", "a", "-OA"}, 1, nullptr, {"'A'"}},
        OptionCase{{"x", "a", "-o"}, 3, nullptr, {}},
        OptionCase{{"c", "a", "-pn"}, 0, [](O o) { return o.pathMode == 0; }, {}},
        OptionCase{{"c", "a", "-PR"}, 0, [](O o) { return o.pathMode == 1; }, {}},
        OptionCase{{"c", "a", "-px"}, 1, nullptr, {"'x'"}},
        OptionCase{{"c", "a", "-p"}, 3, nullptr, {}},
        OptionCase{{"c", "a", "-r", "-s", "-v", "-y"}, 0, [](O o) { return o.recurse && o.hideCipher && o.verbose == 1 && o.assumeYes; }, {}},
        OptionCase{{"c", "a", "-rv"}, 1, nullptr, {"'v'", "-rv"}},
        OptionCase{{"x", "a", "-tout/dir"}, 0, [](O o) { return o.targetDir == "out/dir"; }, {}},
        OptionCase{{"x", "a", "-tone", "-ttwo"}, 0, [](O o) { return o.targetDir == "two"; }, {}},
        OptionCase{{"x", "a", "-t"}, 2, nullptr, {}},
        OptionCase{{"c", "a", "-u64"}, 0, [](O o) { return o.volumeSize == 64; }, {}},
        OptionCase{{"c", "a", "-u1048576"}, 0, [](O o) { return o.volumeSize == 1048576; }, {}},
        OptionCase{{"c", "a", "-u63"}, 1, nullptr, {"64", "1048576"}},
        OptionCase{{"c", "a", "-u1048577"}, 1, nullptr, {"64", "1048576"}},
        OptionCase{{"c", "a", "-u100k"}, 1, nullptr, {"64", "1048576"}},
        OptionCase{{"c", "a", "-u"}, 1, nullptr, {"64"}},
        OptionCase{{"c", "a", "-ub"}, 0, [](O o) { return o.noSpecialDetection == 1 && o.volumeSize == 0; }, {}},
        OptionCase{{"x", "a", "-q"}, 0, [](O o) { return o.quiet == 1; }, {}},
        OptionCase{{"x", "a", "-qq"}, 1, nullptr, {"'q'"}},
        OptionCase{{"c", "a", "-ubx"}, 1, nullptr, {"'x'"}},
        OptionCase{{"c", "a", "-x*.tmp", "-xold"}, 0, [](O o) { return o.excludes == std::vector<std::string>{"*.tmp", "old"}; }, {}},
        OptionCase{{"c", "a", "-x"}, 2, nullptr, {}},
        OptionCase{{"c", "a", "-"}, 3, nullptr, {}},
        OptionCase{{"c", "a", "-k"}, 3, nullptr, {"-k"}},
        OptionCase{{"c", "a", "-b0", "-k"}, 1, nullptr, {}}));   // the first error ends parsing

// Help returns 1 like some errors do, so the help flag is what tells a caller that nothing went
// wrong.
TEST(Options, NoArgumentsShowShortHelp) {
    const Parsed p = parse({});
    EXPECT_EQ(p.result, 1);
    EXPECT_TRUE(p.help);
    EXPECT_NE(p.output.find("kyt <command>"), std::string::npos);
}

TEST(Options, HelpKeywordShowsAllPagesWithoutATerminal) {
    // The plain word is accepted in any case and the form with dashes as written. Input is empty
    // here, so the pages must follow each other without waiting for a key.
    for (const char* keyword : {"help", "HELP", "--help"}) {
        // The path is not opened for this; it is passed so that the help text can name the
        // defaults file in use.
        const Parsed p = parse({keyword}, "/opt/kyt/.kytdefs");
        EXPECT_EQ(p.result, 1);
        EXPECT_TRUE(p.help);
        for (const char* s : {"Commands", "Compression", "-u<n>", "-@@", "-q", "Exit status", "255",
                              "The defaults file read by -@@ is /opt/kyt/.kytdefs."})
            EXPECT_NE(p.output.find(s), std::string::npos) << keyword << ": " << s;
    }
    // An ordinary command line must leave the flag unset, or its result would be taken for a
    // request for help.
    EXPECT_FALSE(parse({"c", "a"}).help);
    const Parsed version = parse({"--version"});
    EXPECT_TRUE(version.help);
    EXPECT_EQ(version.output, "kyt 0.970 (archive format 0.969)\n");
    // HELP is accepted above but --HELP is not, as the forms with dashes are compared exactly.
    EXPECT_FALSE(parse({"--HELP"}).help);   // the long forms are exact
}

TEST(Options, ArchiveNameCompletion) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"arc", "arc.KYT"},       {"arc.old", "arc.old"},   {"dir.x/arc", "dir.x/arc.KYT"},
        {".hidden", ".hidden.KYT"}, {"dir/", "dir/.KYT"},    {"dir\\a.b\\c", "dir\\a.b\\c.KYT"},
        {"a.", "a.KYT"},  {"a..", "a.."},             {"", ".KYT"},             {"x", "x.KYT"},
    };
    for (auto [in, out] : cases) {
        // A copy, because the name is completed in place.
        std::string name = in;
        CompleteArchiveName(name);
        EXPECT_EQ(name, out) << in;
    }
}

// ResolveArchiveName also looks at the disk, unlike plain completion. When reading, an existing
// file keeps its name as typed. When creating, it keeps it only if the content looks like an
// archive; otherwise the extension is added, so that packing "notes" does not write over the input
// file of that name.
TEST(Options, AnExistingNameStandsAsItIs) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kyt_names_" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "notes") << "plain text";
    // The file starts with KYT, and this is enough to keep the name when creating. The one above
    // has other text and gets the extension.
    std::ofstream(dir / "backup") << "KYT and more";
    std::ofstream(dir / "odd.") << "x";
    struct Case { const char* name; bool creating; const char* result; };
    // A folder is not an archive file, so "folder" is completed. The dot at the end decides
    // nothing by itself: "odd." exists and stays, "new." does not and becomes "new.KYT".
    for (const Case& c : {Case{"notes", false, "notes"}, Case{"notes", true, "notes.KYT"},   // never pack over an input
                          Case{"backup", false, "backup"}, Case{"backup", true, "backup"},
                          Case{"missing", false, "missing.KYT"}, Case{"folder", true, "folder.KYT"},
                          Case{"odd.", false, "odd."}, Case{"new.", true, "new.KYT"}}) {
        std::string name = (dir / c.name).string();
        ResolveArchiveName(name, c.creating);
        EXPECT_EQ(name, (dir / c.result).string()) << c.name << " " << c.creating;
    }
    fs::remove_all(dir);
}

// Response files and the defaults file.
class ResponseFiles : public testing::Test {
protected:
    // Runs before each test of the fixture. The name is the same for tests in one process, which
    // works because TearDown removes the folder before the next test starts; the process number
    // separates parallel processes.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("kyt_options_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Writes a file into the test folder, replacing one of the same name, and returns its path.
    // Binary mode keeps \r\n and zero bytes as given, and the temporary stream is closed before
    // the return, so the parser sees the whole content.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path dir;
};

TEST_F(ResponseFiles, OneLineIsOneArgument) {
    // Covers both line ends, a line of blanks, an empty line, blanks inside and after a name, and
    // a last line with no newline. The two empty lines must give no argument, or they would show
    // up among the files.
    const std::string f = write("list", "arc\r\n  \n\nmy file.txt   \n-r\n-v\nlast line without end");
    const Parsed p = parse({"c", "-@" + f});
    ASSERT_EQ(p.result, 0) << p.output;
    EXPECT_EQ(p.options.archiveName, "arc.KYT");
    EXPECT_EQ(p.options.files, std::vector<std::string>{"my file.txt"});   // blanks kept inside, cut at the end
    EXPECT_EQ(p.options.recurse, 1);
    EXPECT_EQ(p.options.verbose, 1);
}

TEST_F(ResponseFiles, NulEndsALine) {
    // The length 7 is needed because the string would otherwise end at its first zero byte. The
    // content is "arc", zero, "-y", zero, which must give two arguments.
    const std::string f = write("nul", std::string("arc\0-y\0", 7));
    const Parsed p = parse({"c", "-@" + f});
    ASSERT_EQ(p.result, 0) << p.output;
    EXPECT_EQ(p.options.assumeYes, 1);
}

TEST_F(ResponseFiles, MixedWithTheCommandLine) {
    const std::string f = write("opts", "-m3\n-hm\n");
    // The arguments of a file take the place of the -@ that names it. Options may come before or
    // between the plain arguments, so arc is still the archive and b the file. Reading the same
    // file twice just sets the same options again.
    const Parsed p = parse({"c", "-@" + f, "arc", "-@" + f, "b"});
    ASSERT_EQ(p.result, 0) << p.output;
    EXPECT_EQ(p.options.method, 2);
    // 5 is the code of m, here for the header too, since a single letter after -h sets both.
    EXPECT_EQ(p.options.headerChecksum, 5);
    EXPECT_EQ(p.options.files, std::vector<std::string>{"b"});
}

TEST_F(ResponseFiles, MissingFileIsReportedAndSkipped) {
    // Neither the missing file nor the -@ without a name ends parsing: the result is 0 and f,
    // which follows both, is still taken as a file.
    const Parsed p = parse({"c", "arc", "-@" + (dir / "none").string(), "-@", "f"});
    EXPECT_EQ(p.result, 0);
    EXPECT_NE(p.output.find((dir / "none").string()), std::string::npos) << p.output;
    EXPECT_EQ(p.options.files, std::vector<std::string>{"f"});
}

TEST_F(ResponseFiles, LongLinesAreSplit) {
    const std::string exact(768, 'a');
    // Two characters over the limit of 768. The line is cut there and the rest, "-y", is read as
    // an argument of its own.
    const std::string longer = std::string(768, 'b') + "-y";
    const std::string f = write("long", "arc\n" + exact + "\n" + longer + "\n");
    const Parsed p = parse({"c", "-@" + f});
    ASSERT_EQ(p.result, 0) << p.output;
    // The long line's first 768 characters do not become a file name; the line that fits exactly
    // does. The output mentions the limit, so the cut is not silent.
    EXPECT_EQ(p.options.files, std::vector<std::string>{exact});   // exactly 768 fits
    EXPECT_EQ(p.options.assumeYes, 1);                             // the rest of the long line
    EXPECT_NE(p.output.find("768"), std::string::npos);
}

TEST_F(ResponseFiles, NestedResponseFileIsIgnoredWithOneNotice) {
    const std::string inner = write("inner", "-y\n");
    // Two nested requests, one by name and one for the defaults file, followed by an option that
    // must still be read.
    const std::string f = write("outer", "arc\n-@" + inner + "\n-@@\n-r\n");
    const Parsed p = parse({"c", "-@" + f});
    ASSERT_EQ(p.result, 0) << p.output;
    // The inner file holds -y, so 0 here proves that it was not read.
    EXPECT_EQ(p.options.assumeYes, 0);
    EXPECT_EQ(p.options.recurse, 1);
    const std::string notice = "-@ inside";
    const size_t first = p.output.find(notice);
    // Must stop the test on failure: npos + 1 is 0, and the next search would start again from the
    // beginning and prove nothing.
    ASSERT_NE(first, std::string::npos) << p.output;
    EXPECT_EQ(p.output.find(notice, first + 1), std::string::npos);
}

TEST_F(ResponseFiles, DefaultsFile) {
    // Both values differ from the built-in defaults, method 1 and checksum 1, so a file that was
    // not read would be noticed.
    const std::string defaults = write("defaults", "-m1\n-hn\n");
    const Parsed p = parse({"c", "-@@", "arc"}, defaults);
    ASSERT_EQ(p.result, 0) << p.output;
    EXPECT_EQ(p.options.method, 0);
    EXPECT_EQ(p.options.headerChecksum, 0);

    const Parsed missing = parse({"c", "-@@", "arc"}, (dir / "nothing").string());
    // A missing defaults file gives a notice and no error, as with other response files, and the
    // rest of the line is still parsed.
    EXPECT_EQ(missing.result, 0);
    EXPECT_NE(missing.output.find("defaults file"), std::string::npos) << missing.output;
    // Without -@@ the defaults file is not read.
    EXPECT_EQ(parse({"c", "arc"}, defaults).options.method, 1);
}

TEST_F(ResponseFiles, DirectoryAndEmptyFileGiveNothing) {
    // Neither source may add an argument. If one did, it would become the archive name in place of
    // arc, which comes after them.
    const std::string empty = write("empty", "");
    const Parsed p = parse({"c", "-@" + empty, "-@" + dir.string(), "arc"});
    EXPECT_EQ(p.result, 0) << p.output;
    EXPECT_EQ(p.options.archiveName, "arc.KYT");
}

TEST_F(ResponseFiles, BinaryJunkIsReadSafely) {
    // A fixed seed makes the 20 files, each up to 2999 bytes, the same in each run.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        std::string junk(rng() % 3000, '\0');
        for (char& c : junk) c = char(rng());
        const std::string f = write("junk", junk);
        // Command and archive name come first, so the junk can supply only files and options. Zero
        // bytes, line ends and overlong lines in it all pass through the line splitter.
        const Parsed p = parse({"c", "arc", "-@" + f});
        // Which code comes back depends on the bytes. What counts is that parsing returns at all,
        // with one of its regular codes.
        EXPECT_GE(p.result, 0);
        EXPECT_LE(p.result, 3);
    }
}

TEST_F(ResponseFiles, CommandFromAFile) {
    // The command itself may come from a file. The lines keep their order, so x is the command and
    // arc the archive, just as if typed.
    const std::string f = write("cmd", "x\narc\n");
    const Parsed p = parse({"-@" + f});
    ASSERT_EQ(p.result, 0) << p.output;
    EXPECT_EQ(p.options.command, 1);
}

}  // namespace
