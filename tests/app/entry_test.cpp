/*
 * Checks how the program starts, parses a command line, dispatches it and reports its exit status,
 * along with a few platform helpers. The Entry tests call runCommand in this process with fake
 * runners installed by setCommandRunners, which stay in force until replaced. The Program tests
 * start the built binary through a shell and look at its status and its merged output. The
 * Platform tests cover running programs, file checks, the executable's own path and the tick
 * counter.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestIO.h"
#include "app/Entry.h"
#include "app/Options.h"
#include "platform/Clock.h"
#include "platform/ExePath.h"
#include "platform/Process.h"
#include "platform/TimeZone.h"

namespace {

TEST(Entry, VersionString) {
    EXPECT_STREQ(VersionString(970), "0.970");
    EXPECT_STREQ(VersionString(969), "0.969");
    // The low 12 bits hold the version in thousandths and bit 12 adds " beta": 4096 + 970 gives
    // "0.970 beta". 4095 is the largest number without that bit. 0x2000 sets only bit 13, which is
    // ignored, so 5 remains.
    EXPECT_STREQ(VersionString(4096 + 970), "0.970 beta");
    EXPECT_STREQ(VersionString(4095), "4.095");
    EXPECT_STREQ(VersionString(0x2000 + 5), "0.005");   // bits above 12 ignored
}

TEST(Entry, BannerLayout) {
    const Captured c = captureStreams([] { PrintBanner("0.970"); });
    EXPECT_EQ(c.out, "");
    const std::string& out = c.err;
    const std::string rule(79, '-');
    ASSERT_EQ(out.rfind(rule + "\n<<", 0), 0u) << out;
    // The last 80 characters are the closing rule, 79 dashes, and its newline, so nothing may
    // follow the banner.
    EXPECT_EQ(out.substr(out.size() - 80), rule + "\n");
    const size_t version = out.find("0.970 ");
    ASSERT_NE(version, std::string::npos);
    const size_t end = out.find(">>\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end + 2 - (rule.size() + 2), 79u);   // the banner line fits the rule
}

// Records which fake runner ran last: 0 for create, otherwise the command number. Tests set it to
// -1 to see that no runner was called.
int lastRunner = -1;
// Returning the method shows that the parsed options reach the runner: -m3 is stored as 2, and 2
// comes back.
int fakeCreate(Options& o) { lastRunner = 0; return o.method; }
// Returns -2 for most commands, the same value runCommand gives for a parse failure, so that only
// the outcome can tell the two apart.
int fakeRead(Options& o) { lastRunner = o.command; return o.command == 2 ? 0 : -2; }

// Calls runCommand with args as the whole argument list; there is no program name in front. argv
// points into args, so args must not change before the call returns. The empty input keeps a
// question from waiting for a key.
int run(std::vector<std::string> args, RunOutcome& outcome) {
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    int result = 0;
    StdinFeed none("");
    captureOutput([&] { result = runCommand(int(argv.size()), argv.data(), "", &outcome); });
    return result;
}

TEST(Entry, RunCommandDispatches) {
    setCommandRunners({fakeCreate, fakeRead});
    RunOutcome outcome;
    EXPECT_EQ(run({"c", "arc", "-m3"}, outcome), 2);
    EXPECT_EQ(outcome, RunOutcome::Ran);
    EXPECT_EQ(lastRunner, 0);
    for (int command = 1; command <= 5; ++command) {
        // The position of a letter in "cxlitv" is its command number: x is 1, l is 2, up to v at
        // 5.
        const std::string letter(1, "cxlitv"[command]);
        const int r = run({letter, "arc"}, outcome);
        EXPECT_EQ(lastRunner, command);
        EXPECT_EQ(r, command == 2 ? 0 : -2);
        EXPECT_EQ(outcome, RunOutcome::Ran);   // a runner's -2 is not a parse failure
    }
    // Reset first, so that the -1 checked below proves that -b0 stopped the run before any runner
    // was called.
    lastRunner = -1;
    EXPECT_EQ(run({"c", "-b0", "arc"}, outcome), -2);
    EXPECT_EQ(outcome, RunOutcome::ParseFailed);
    EXPECT_EQ(lastRunner, -1);
    EXPECT_EQ(run({}, outcome), -2);
    EXPECT_EQ(outcome, RunOutcome::HelpShown);
    // Takes the fakes out again, as the runners are shared by the whole process. With none set, a
    // valid command gives -1.
    setCommandRunners({nullptr, nullptr});
    EXPECT_EQ(run({"c", "arc"}, outcome), -1);
}

TEST(Entry, TimeZoneRecord) {
    struct Case { long west; uint32_t hours; uint8_t sign; };
    for (const Case& c : {Case{0, 0, 0}, Case{3599, 0, 0}, Case{-3599, 0, 0}, Case{3600, 1, 2},
                          Case{-3600, 1, 1}, Case{-19800, 5, 1}, Case{18000, 5, 2}, Case{-46800, 13, 1}}) {
        // The offset is in seconds west of UTC. Hours are cut toward zero, and the sign is 2 for
        // west and 1 for east: -19800 is five and a half hours east and gives 5 and 1. Under one
        // full hour, as with 3599 or -3599, both fields are 0.
        const TimeZoneRecord r = timeZoneFromOffset(c.west);
        EXPECT_EQ(r.hours, c.hours) << c.west;
        EXPECT_EQ(r.sign, c.sign) << c.west;
    }
}

// Runs the built program with stdin from text; returns its exit status.
int runKyt(const std::string& args, std::string& output, const std::string& input = "") {
    // The shell splits args into words, so they need their own quoting where a blank is meant.
    // input stands between single quotes and must not contain one. 2>&1 merges both output streams
    // of the program into output.
    const std::string command = "printf '%s' '" + input + "' | " + KYT_BINARY + " " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    output.clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    const int status = ::pclose(p);
    // The shell reports the status of the last command in the pipeline, which is the program and
    // not printf. -1 lies outside the range 0 to 255 of real exit statuses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, ExitStatuses) {
    struct Case { const char* args; int status; const char* shown; };
    // Help and version end with 0, command line errors with 2, and an archive that cannot be found
    // with 1. The last row also shows that the completed name, missing.KYT, is reported even with
    // -q.
    for (const Case& c : {Case{"", 0, "kyt <command>"}, Case{"help", 0, "-@@"}, Case{"Help", 0, "Compression"},
                          Case{"z arc", 2, "'z'"}, Case{"create arc", 2, "create"}, Case{"x arc -oA", 2, "'A'"},
                          Case{"c arc -rv", 2, "-rv"}, Case{"t arc file.txt", 2, "file.txt"}, Case{"c arc -k", 2, "-k"},
                          Case{"x", 2, ""}, Case{"c arc -b64", 2, ""}, Case{"--help", 0, "Exit status"},
                          Case{"--version", 0, "kyt 0.970"}, Case{"l missing -q", 1, "missing.KYT"}}) {
        std::string out;
        EXPECT_EQ(runKyt(c.args, out), c.status) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.args << "\n" << out;
    }
}

// Reads the whole binary and searches it for pieces of help and message text, which must not occur
// in it as plain character sequences. Appending by length keeps zero bytes, so the search does not
// stop at the first one.
TEST(Program, NoHelpSentenceInTheBinary) {
    FILE* f = std::fopen(KYT_BINARY, "rb");
    ASSERT_NE(f, nullptr);
    std::string binary;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) binary.append(buffer, n);
    std::fclose(f);
    for (const char* s : {"extract into the folder", "Type kyt help", "answer yes to every question",
                          "Wrong password", "Not enough memory", "characters typed", "Replace it?",
                          "Block-sorting compressor", "the program stopped"})
        EXPECT_EQ(binary.find(s), std::string::npos) << s;
}

}  // namespace

namespace {

TEST(Platform, RunProgramPassesArgumentsWithoutAShell) {
    // The list includes the child's own name as its first element. The child's exit status is
    // returned unchanged, here 7.
    EXPECT_EQ(runProgram("/bin/sh", {"sh", "-c", "exit 7"}), 7);
    // One argument stays one argument, spaces and quotes included.
    EXPECT_EQ(runProgram("/bin/sh", {"sh", "-c", "[ \"$1\" = 'a b;c' ] && [ $# = 1 ]", "sh", "a b;c"}), 0);
    // -1 covers both a program that could not be started and, in the next line, one ended by a
    // signal: $$ is the shell's own process number.
    EXPECT_EQ(runProgram("/nonexistent/kyt0969", {"kyt0969"}), -1);
    EXPECT_EQ(runProgram("/bin/sh", {"sh", "-c", "kill -9 $$"}), -1);
    EXPECT_TRUE(isExecutableFile("/bin/sh"));
    EXPECT_FALSE(isExecutableFile("/nonexistent"));
    // A directory may carry execute permission too, so the permission bit alone would not be
    // enough.
    EXPECT_FALSE(isExecutableFile("/tmp"));
}

TEST(Platform, ExecutablePathAndTicks) {
    const std::string path = executablePath("fallback");
    // The fallback has no slash, so a leading one shows that the path was really found and not
    // just handed back.
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("test_app"), std::string::npos);
    const uint32_t a = tickCount();
    usleep(20000);
    // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 14 gives 20. The
    // upper limit is wide because a sleep may last longer on a busy machine.
    const uint32_t elapsed = tickCount() - a;
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 2000u);
}

}  // namespace

namespace {

TEST(Program, DefaultsFileBesideTheExecutable) {
    namespace fs = std::filesystem;
    // The process number in the name keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("kyt_defaults_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path copy = dir / "kyt";
    // The defaults file is looked for beside the executable, so the test runs a copy in a folder
    // of its own and can add the file there.
    fs::copy_file(KYT_BINARY, copy, fs::copy_options::overwrite_existing);
    std::string out;
    const std::string program = copy.string();
    auto run = [&](const std::string& args) {
        FILE* p = ::popen((program + " " + args + " </dev/null 2>&1").c_str(), "r");
        out.clear();
        char buffer[4096];
        size_t n;
        while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        const int status = p ? ::pclose(p) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // -b0 is an invalid block size, so the run ends at parsing with status 2 and no archive is
    // made. The missing defaults file is named in the output but is not what fails the run.
    EXPECT_EQ(run("c arc -@@ -b0"), 2);   // no defaults file: reported, parsing goes on
    EXPECT_NE(out.find((dir / ".kytdefs").string()), std::string::npos) << out;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the program starts. 63 is one below the smallest volume size, and the error shows the upper
    // limit 1048576, which proves that the file was read.
    std::ofstream(dir / ".kytdefs") << "-u63\n";
    EXPECT_EQ(run("c arc -@@"), 2);        // the file's option is parsed
    EXPECT_NE(out.find("1048576"), std::string::npos) << out;
    fs::remove_all(dir);
}

}  // namespace
