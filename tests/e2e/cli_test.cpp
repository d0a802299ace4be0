// The program as a command-line tool: which stream gets what, quiet runs,
// archive names, scripted input, help and version, and the install tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace e2e;

// The search resumes one character after each match begins, so overlapping matches count: "aa"
// occurs twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// A wrong status is reported together with the output text, and the test goes on, because
// EXPECT_EQ is not fatal.
#define EXPECT_RUN(result, expectedStatus) EXPECT_EQ((result).status, expectedStatus) << (result).output

// A folder with a small tree and its archive a.KYT.
class Packed : public testing::Test {
protected:
    // Runs before every test of the fixture, so each one starts with its own tree and a.KYT and
    // may rename or overwrite them. If packing fails, the fatal assertion keeps the test body from
    // running.
    void SetUp() override {
        writeFile(d / "src" / "one.txt", std::string("first file\n"));
        writeFile(d / "src" / "sub" / "two.bin", randomBytes(200000, 3));
        ASSERT_EQ(kyt({"c", "a", "src"}).status, 0);
    }
    // Names in the arguments are relative to the temporary folder; input is what the program reads
    // in place of typed answers.
    RunResult kyt(const std::vector<std::string>& args, const std::string& input = "") {
        return run(d.path(), args, input);
    }
    TempDir d;
};

TEST_F(Packed, ResultsOnStandardOutputEverythingElseOnStandardError) {
    // Even with -v, creating has no result to print, so standard output must stay empty.
    RunResult c = kyt({"c", "b", "src", "-v"});
    EXPECT_RUN(c, 0);
    EXPECT_EQ(c.out, "");
    for (const char* s : {"<<KYT archiver", "Creating b.KYT", "Added src/one.txt", "bytes in"})
        EXPECT_NE(c.err.find(s), std::string::npos) << s << "\n" << c.err;

    RunResult l = kyt({"l", "a"});
    EXPECT_RUN(l, 0);
    EXPECT_NE(l.out.find("src/sub/two.bin"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("2 files"), std::string::npos) << l.out;
    // The listing is checked in both directions: entries must be missing from standard error,
    // while the banner must be there.
    EXPECT_EQ(l.err.find("two.bin"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("<<KYT archiver"), std::string::npos) << l.err;

    RunResult i = kyt({"i", "a"});
    EXPECT_RUN(i, 0);
    EXPECT_NE(i.out.find("Method:"), std::string::npos) << i.out;
    EXPECT_EQ(i.err.find("Method:"), std::string::npos) << i.err;

    RunResult missing = kyt({"x", "nothing"});
    EXPECT_RUN(missing, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("nothing.KYT does not exist"), std::string::npos) << missing.err;

    // The overwrite question is asked on standard error, with its answer.
    RunResult x = kyt({"x", "a"}, "nn");
    // Both files of the tree still exist, so each n declines one of them. Declining is not an
    // error: the status stays 0.
    EXPECT_RUN(x, 0);
    EXPECT_EQ(x.out, "");
    EXPECT_NE(x.err.find("src/one.txt exists. Replace it?"), std::string::npos) << x.err;
    // The question ends with the answer and a newline although the input is piped, so a captured
    // log stays readable.
    EXPECT_NE(x.err.find("skip all existing: n\n"), std::string::npos) << x.err;
}

TEST_F(Packed, NoCarriageReturnOffATerminal) {
    // 3145728 random bytes are more than three blocks of at most 1048575 bytes, so -b1 gives at
    // least four blocks on which progress could be reported.
    writeFile(d / "big.bin", randomBytes(3 << 20, 4));
    // The order matters: the first command creates big.KYT, which the later ones read.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"c", "big", "big.bin", "-b1", "-m1"}, {"t", "big"}, {"v", "big"}, {"x", "big", "-tout", "-y"},
             {"l", "big"}}) {
        RunResult r = kyt(args);
        EXPECT_RUN(r, 0);
        EXPECT_EQ(r.output.find('\r'), std::string::npos) << args[0] << "\n" << r.output;
        EXPECT_EQ(r.output.find("Block "), std::string::npos) << args[0] << "\n" << r.output;   // no progress
        // The size limit also catches repeated progress text that contains neither a carriage
        // return nor "Block ".
        EXPECT_LT(r.err.size(), 1500u) << args[0] << "\n" << r.err;
    }
}

TEST_F(Packed, QuietShowsOnlyResultsWarningsAndErrors) {
    // This run also creates the archive that the rest of the test reads.
    EXPECT_EQ(kyt({"c", "q", "src", "-q"}).output, "");
    EXPECT_EQ(kyt({"t", "q", "-q"}).output, "");
    EXPECT_EQ(kyt({"x", "q", "-tout", "-q", "-y"}).output, "");
    RunResult l = kyt({"l", "q", "-q"});
    EXPECT_RUN(l, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_NE(l.out.find("src/one.txt"), std::string::npos);
    // Errors stay: one line.
    RunResult bad = kyt({"t", "none", "-q"});
    EXPECT_RUN(bad, 1);
    EXPECT_NE(bad.err.find("none.KYT"), std::string::npos) << bad.err;
    // Exactly one newline means that no banner or summary accompanies the error.
    EXPECT_EQ(count(bad.err, "\n"), 1u) << bad.err;
    // Questions and warnings stay too.
    RunResult x = kyt({"x", "q", "-q"}, "e");
    EXPECT_RUN(x, 0);
    // With position 0, rfind can only match at the very start, so a result of 0 proves that
    // nothing, not even the banner, comes before the question. The 200000-byte file is asked about
    // before the 11-byte one.
    EXPECT_EQ(x.err.rfind("src/sub/two.bin exists. Replace it? (y)es (n)o (a)ll (q)uit (r)ename (e) skip all existing: e\n", 0), 0u) << x.err;
    // The single e also settles the second file: it is reported as skipped without a question of
    // its own.
    EXPECT_NE(x.err.find("Skipped src/one.txt\n"), std::string::npos) << x.err;
    EXPECT_EQ(x.err.find("Extracting"), std::string::npos) << x.err;
}

TEST_F(Packed, AnExistingNameWithoutAnExtensionIsUsedAsItIs) {
    // Without a.KYT or mybackup.KYT in the folder, the commands can only succeed by opening the
    // bare name.
    fs::rename(d / "a.KYT", d / "mybackup");
    RunResult l = kyt({"l", "mybackup"});
    EXPECT_RUN(l, 0);
    EXPECT_NE(l.out.find("src/one.txt"), std::string::npos) << l.output;
    EXPECT_RUN(kyt({"t", "mybackup"}), 0);
    // Creating over that name replaces the archive; a file that is not an
    // archive is never taken for one.
    EXPECT_RUN(kyt({"c", "mybackup", "src/one.txt", "-y"}), 0);
    EXPECT_FALSE(fs::exists(d / "mybackup.KYT"));
    writeFile(d / "notes", std::string("plain text"));
    EXPECT_RUN(kyt({"c", "notes", "notes"}), 0);
    // Here notes is both the input and the archive name given. Its 10 bytes, the length of "plain
    // text", must survive while the archive goes to notes.KYT.
    EXPECT_EQ(readFile(d / "notes").size(), 10u);
    EXPECT_TRUE(fs::exists(d / "notes.KYT"));
    // A shell completes "no" to "notes." when notes and notes.KYT exist.
    RunResult dot = kyt({"l", "notes."});
    EXPECT_RUN(dot, 0);
    EXPECT_EQ(dot.output.find("notes..KYT"), std::string::npos) << dot.output;
    EXPECT_NE(dot.out.find("notes"), std::string::npos) << dot.output;
}

TEST_F(Packed, ScriptedInput) {
    // Passwords without a final newline count as given; the count of
    // characters is shown once per entry.
    RunResult c = kyt({"c", "e", "src", "-ca"}, "Secret\nSecret");
    EXPECT_RUN(c, 0);
    // Creating asks for the password twice, and the second entry ends with the input instead of a
    // newline. Each entry shows its count of 6, but the password itself must not appear in any
    // output.
    EXPECT_EQ(count(c.err, "(6 characters typed)"), 2u) << c.err;
    EXPECT_EQ(c.output.find("Secret"), std::string::npos);
    RunResult x = kyt({"x", "e", "-tout", "-y"}, "Secret");
    EXPECT_RUN(x, 0);
    // Extracting needs no confirmation, so one entry and one count are enough.
    EXPECT_EQ(count(x.err, "characters typed"), 1u) << x.err;
    EXPECT_EQ(readFile(d / "out" / "src" / "one.txt").size(), 11u);
    EXPECT_RUN(kyt({"x", "e", "-tout2", "-y"}), 1);   // no input: no password
    // A piped name replaces the offered one, also without a final newline.
    RunResult r = kyt({"x", "a", "src/one.txt"}, "rsrc/renamed.txt");
    // The first r answers the overwrite question with rename, and the remaining "src/renamed.txt"
    // is read as the new name.
    EXPECT_RUN(r, 0);
    EXPECT_EQ(readFile(d / "src" / "renamed.txt").size(), 11u);
}

TEST(Program, HelpAndVersion) {
    TempDir d;
    RunResult version = run(d.path(), {"--version"});
    EXPECT_RUN(version, 0);
    EXPECT_EQ(version.out, "kyt 0.970 (archive format 0.969)\n");
    EXPECT_EQ(version.err, "");
    RunResult help = run(d.path(), {"--help"});
    EXPECT_RUN(help, 0);
    EXPECT_EQ(help.err, "");
    for (const char* s : {"Usage: kyt", "-q ", "Exit status", "255", ".kytdefs"})
        EXPECT_NE(help.out.find(s), std::string::npos) << s;
    // The expected path is built from the folder of the program, since the help must name the
    // defaults file beside the binary that runs.
    const std::string defaults = (fs::path(KYT_BINARY).parent_path() / ".kytdefs").string();
    RunResult longHelp = run(d.path(), {"help"});
    EXPECT_RUN(longHelp, 0);
    EXPECT_NE(longHelp.out.find("The defaults file read by -@@ is " + defaults + "."), std::string::npos) << longHelp.out;
    EXPECT_NE(longHelp.out.find("2    command-line error"), std::string::npos) << longHelp.out;
    // An option that merely begins like a known one must be refused with status 2, the
    // command-line error listed in the long help.
    EXPECT_RUN(run(d.path(), {"--versions"}), 2);
}

// cmake --install into a fresh prefix: the program, its manual page and
// the bash completion.
TEST(Install, TreeHoldsProgramManualAndCompletion) {
    TempDir prefix;
    // cmake --install takes a build folder, here the one that holds the tested binary.
    const std::string build = fs::path(KYT_BINARY).parent_path().string();
    const std::string command = "cmake --install '" + build + "' --prefix '" + prefix.path().string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const fs::path bin = prefix / "bin" / "kyt";
    const fs::path man = prefix / "share" / "man" / "man1" / "kyt.1";
    const fs::path completion = prefix / "share" / "bash-completion" / "completions" / "kyt";
    for (const fs::path& p : {bin, man, completion}) EXPECT_TRUE(fs::is_regular_file(p)) << p;
    // This starts the copy under the prefix, which shows that the program also runs from its
    // installed place.
    RunResult version = run(prefix.path(), {"--version"}, "", 60000, bin.string());
    EXPECT_EQ(version.out, "kyt 0.970 (archive format 0.969)\n");

    // The page renders without warnings and names every option of the help.
    const std::string rendered = (prefix / "man.txt").string();
    // MANWIDTH fixes the line width whatever the terminal, and col -b removes the overstriking
    // that would break plain text searches. Warnings from man go to a separate file.
    const std::string render = "MANWIDTH=80 man -l '" + man.string() + "' 2>'" + rendered + ".err' | col -b > '" + rendered + "'";
    // Machines without man or col skip the page check; the rest of the test still runs.
    if (std::system("command -v man >/dev/null 2>&1 && command -v col >/dev/null 2>&1") == 0) {
        ASSERT_EQ(std::system(render.c_str()), 0);
        const auto page = readFile(rendered);
        const std::string text(page.begin(), page.end());
        for (const char* s : {"NAME", "SYNOPSIS", "EXIT STATUS", "-m1", "-b", "-ad", "-on", "-h", "-c", "-s", "-u",
                              "-r", "-x", "-pn", "-fa", "-fl", "-t", "-y", "-ic", "-ub", "-d", "-v", "-ns", "-@", "-q"})
            EXPECT_NE(text.find(s), std::string::npos) << s;
        // The status of a pipeline is that of its last command, col, so trouble in man has to be
        // detected by this file not being empty.
        EXPECT_EQ(readFile(rendered + ".err").size(), 0u);
    }

    // The completion offers the commands, then the options.
    const std::string script = "source '" + completion.string() + "'; "
                               "COMP_WORDS=(kyt ''); COMP_CWORD=1; _kyt; echo \"${COMPREPLY[*]}\"; "
                               "COMP_WORDS=(kyt x -t); COMP_CWORD=2; _kyt; echo \"${COMPREPLY[*]}\"";
    const std::string out = (prefix / "completion.txt").string();
    // The quoted EOS keeps the outer shell from expanding the dollar signs, so the script reaches
    // bash unchanged as a single argument. bash is named explicitly because the script uses
    // arrays.
    ASSERT_EQ(std::system(("bash -c " + std::string("\"") + "$(cat <<'EOS'\n" + script + "\nEOS\n)\" > '" + out + "'").c_str()), 0);
    const auto replies = readFile(out);
    const std::string text(replies.begin(), replies.end());
    // Matching the commands as one string also fixes their order.
    EXPECT_NE(text.find("c x l i t v help"), std::string::npos) << text;
    EXPECT_NE(text.find("-t"), std::string::npos) << text;
}

}  // namespace
