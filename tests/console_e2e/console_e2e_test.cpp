// The console dialogue end to end: through a pipe, and on a real terminal
// driven with tmux (send-keys, capture-pane).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// Single quotes keep the shell from reading anything inside them. A quote in the text closes the
// string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs command with input on its standard input; returns status and output.
int runPiped(const std::string& command, const std::string& input, std::string& output) {
    // The input goes through a file because popen carries one direction only, and that one is
    // needed for the output. mkstemp writes the final name over the X's, so this has to be a
    // writable array.
    char inName[] = "/tmp/kyt_e2e_inXXXXXX";
    const int fd = ::mkstemp(inName);
    if (fd < 0) return -1;
    ssize_t n = ::write(fd, input.data(), input.size());
    (void)n;
    ::close(fd);
    // The redirections are appended as text, so in "cd dir && kyt ..." they apply to the last
    // command only. Error output is merged in, which lets the tests search everything the program
    // printed.
    FILE* p = ::popen((command + " < " + inName + " 2>&1").c_str(), "r");
    // Callers pass the same string to several runs; without this a search could find text from an
    // earlier one.
    output.clear();
    char buffer[4096];
    size_t got;
    while (p && (got = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, got);
    const int status = p ? ::pclose(p) : -1;
    ::unlink(inName);
    // The result is -1 when the temporary file or the process could not be created, or when a
    // signal ended the shell, so no real exit status from 0 to 255 can be confused with it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The build has to define this macro as a string literal. The path goes unquoted into shell
// commands, so it must not contain spaces or shell characters.
const std::string driver = KYT_CONSOLE_DRIVER;

// The driver prints only MATCH or DIFFERENT, not the password, so finding "s3cret" in the output
// means that the input was echoed. The expected RESULT is 0 for two equal entries, 1 for a failed
// confirmation and 2 when no password was given.
TEST(Pipe, PasswordIsReadHidden) {
    std::string out;
    EXPECT_EQ(runPiped(driver + " password-enc s3cret", "s3cret\ns3cret\n", out), 0);
    EXPECT_NE(out.find("RESULT=0 MATCH"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    // The driver exits with 0 whatever askPassword returned, so this status says only that the
    // dialogue ran to its end; the verdict is in the RESULT line.
    EXPECT_EQ(runPiped(driver + " password-enc s3cret", "s3cret\nother\n", out), 0);
    EXPECT_NE(out.find("RESULT=1"), std::string::npos) << out;
    EXPECT_EQ(runPiped(driver + " password-dec x", "", out), 0);   // no input: not given
    EXPECT_NE(out.find("RESULT=2"), std::string::npos) << out;
}

TEST(Pipe, QuestionsAndNames) {
    std::string out;
    // "?" is not one of the offered letters and must be passed over. "Y" must then count as "y",
    // at position 0 of "yn".
    EXPECT_EQ(runPiped(driver + " choose yn", "?Y", out), 0);
    EXPECT_NE(out.find("CHOICE=0"), std::string::npos) << out;
    // One digit per question: n gives 0, y gives 1, and A gives 1 both for the third question and
    // for the fourth, for which no key is left.
    EXPECT_EQ(runPiped(driver + " volume 4", "nyA", out), 0);
    EXPECT_NE(out.find("VOLUMES=0111"), std::string::npos) << out;
    EXPECT_EQ(runPiped(driver + " volume 2", "", out), 0);   // input ended: no, without waiting
    EXPECT_NE(out.find("VOLUMES=00"), std::string::npos) << out;
    EXPECT_EQ(runPiped(driver + " edit old.txt", "new.doc\n", out), 0);   // a piped name replaces the old
    EXPECT_NE(out.find("NAME=new.doc"), std::string::npos) << out;
}

TEST(Pipe, KytAnswersEveryQuestionWhenInputEnds) {
    // The help pages print without waiting when no terminal is attached.
    std::string out;
    EXPECT_EQ(runPiped(std::string(KYT_BINARY) + " help", "", out), 0);
    EXPECT_NE(out.find("-@@"), std::string::npos);
}

TEST(Signals, InterruptRemovesTheRegisteredFile) {
    const std::string file = "/tmp/kyt_e2e_partial_" + std::to_string(::getpid());
    const std::string fifo = file + ".in";
    ::mkfifo(fifo.c_str(), 0600);
    // Opened for reading and writing, the fifo never ends: the driver waits for a key.
    const std::string command = driver + " interrupt " + file + " <> " + fifo + " 2>&1";
    // runPiped would return only after the driver had ended, but the signal has to arrive while it
    // waits, so the pipe is handled here.
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    long pid = 0;
    // The driver prints READY after it has written and registered the file, so a signal sent from
    // here on finds the cleanup path in place. The number is the driver's own process id, not that
    // of the shell started by popen.
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "READY PID=%ld", &pid) == 1) break;
    // If the driver ended early, pid is still 0, and kill with 0 would signal the test's whole
    // process group. The assertion has to stay in front of the kill.
    ASSERT_GT(pid, 0);
    // Seeing the file here gives its absence at the end a meaning: it existed and was removed.
    EXPECT_TRUE(std::filesystem::exists(file));
    ::kill(pid_t(pid), SIGINT);
    // Reading until the pipe closes collects the handler's message and waits until the driver has
    // ended.
    std::string rest;
    while (std::fgets(line, sizeof line, p)) rest += line;
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(rest.find("Interrupted."), std::string::npos) << rest;
    // The driver prints this only if readKey returns, which would mean that it survived the
    // interrupt.
    EXPECT_EQ(rest.find("NO SIGNAL"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    ::unlink(fifo.c_str());
}

TEST(Signals, FaultRemovesTheRegisteredFile) {
    const std::string file = "/tmp/kyt_e2e_fault_" + std::to_string(::getpid());
    std::string out;
    // The status 255 has to come from an orderly exit in the handler. Had SIGSEGV itself ended the
    // driver, the result would be -1, or 128 + 11 = 139 as reported by a shell.
    EXPECT_EQ(runPiped(driver + " fault " + file, "", out), 255);
    EXPECT_NE(out.find("Fault."), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(file));
}

// One tmux server of our own with one window running a command.
class Terminal {
public:
    // The process id and the counter make the socket name unique, so neither parallel test
    // processes nor two terminals in one process share a server.
    explicit Terminal(const std::string& command, int columns = 120) {
        socket = "kyt_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        // EXIT must directly follow the command, because $? holds the status of the last one. stty
        // then shows the mode in which the command left the terminal, and =END= tells waitFor that
        // all of this is printed. The sleep keeps the window open for the capture; the destructor
        // does not wait for it.
        const std::string script = command + "; echo EXIT=$?; stty -a; echo =END=; sleep 30";
        // The script is quoted once for the shell that starts tmux. The status tells only that the
        // session was created; how the command itself ended is read from the EXIT line.
        ok = tmux("new-session -d -s t -x " + std::to_string(columns) + " -y 40 " + shellQuote(script)) == 0;
    }
    ~Terminal() { tmux("kill-server"); }

    static bool available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

    // Each call is a short-lived client that finds the server by its socket name. TERM gets a
    // default for test runs without a terminal, and all output is dropped, so only the status
    // comes back.
    int tmux(const std::string& args) const {
        return std::system(("TERM=${TERM:-xterm} tmux -L " + socket + " " + args + " >/dev/null 2>&1").c_str());
    }
    // With -l the text is sent letter by letter, so even a word such as Enter would be typed. key
    // leaves -l out, and tmux reads names such as BSpace or C-c as keys.
    void type(const std::string& text) const { tmux("send-keys -t t -l " + shellQuote(text)); }
    void key(const std::string& name) const { tmux("send-keys -t t " + name); }

    // The screen; joined: lines the terminal wrapped are joined again.
    std::string screen(bool joined = false) const {
        // If the capture fails, its error text is dropped and the screen comes back empty, so
        // waitFor simply goes on polling.
        const std::string command = "tmux -L " + socket + " capture-pane -p " + (joined ? "-J " : "") + "-t t 2>/dev/null";
        FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        size_t n;
        while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        if (p) ::pclose(p);
        return out;
    }
    // Waits until the screen shows text; returns the screen.
    std::string waitFor(const std::string& text, int ms = 20000) const {
        // The default allows 400 captures, 50 ms apart; the time the captures take is not counted.
        // When the time is up the last screen is returned without a failure, so callers have to
        // search the result again. Rows are not joined here, so the text must not be split by a
        // wrap.
        std::string s;
        for (int waited = 0; waited < ms; waited += 50) {
            s = screen();
            if (s.find(text) != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    }

    bool ok = false;

private:
    std::string socket;
    static inline int counter = 0;
};

class OnTerminal : public testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so machines without tmux report these
    // tests as skipped, not failed.
    void SetUp() override {
        if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    }
};

TEST_F(OnTerminal, HiddenPasswordWithConfirmation) {
    Terminal t(driver + " password-enc Tr0ub4dor");
    ASSERT_TRUE(t.ok);
    t.waitFor("Password:");
    t.type("Tr0ub4dor");
    std::string s = t.waitFor("(9 characters typed)");
    EXPECT_NE(s.find("(9 characters typed)"), std::string::npos) << s;
    // The command line with the password is not on the screen, because tmux runs the script
    // without an interactive shell. A match could come only from echoed keys, and the short prefix
    // also catches a partial echo.
    EXPECT_EQ(s.find("Tr0ub"), std::string::npos) << s;
    t.key("Enter");
    t.waitFor("again");
    t.type("Tr0ub4dor");
    t.key("Enter");
    s = t.waitFor("=END=");
    EXPECT_NE(s.find("RESULT=0 MATCH"), std::string::npos) << s;
    EXPECT_EQ(s.find("Tr0ub"), std::string::npos) << s;
    // The terminal is back in its normal mode.
    EXPECT_NE(s.find(" icanon"), std::string::npos) << s;
    // stty -a writes "-echo" when echoing is off and also lists names such as "echoe"; the spaces
    // on both sides exclude these. The space before icanon excludes "-icanon" in the same way.
    EXPECT_NE(s.find(" echo "), std::string::npos) << s;
}

TEST_F(OnTerminal, BackspaceAndMismatch) {
    Terminal t(driver + " password-enc abc");
    ASSERT_TRUE(t.ok);
    t.waitFor("Password:");
    t.type("abcd");
    t.key("BSpace");
    std::string s = t.waitFor("(3 characters typed)");
    EXPECT_NE(s.find("(3 characters typed)"), std::string::npos) << s;
    t.key("Enter");
    t.waitFor("again");
    // Same length as the first entry, "abc", but a different last letter, so comparing the lengths
    // alone would not be enough.
    t.type("abd");
    t.key("Enter");
    s = t.waitFor("=END=");
    EXPECT_NE(s.find("RESULT=1"), std::string::npos) << s;
}

TEST_F(OnTerminal, NameEditingWindow) {
    const std::string name = "folder/" + std::string(50, 'n') + "/report.txt";   // 68 characters
    Terminal t(driver + " edit " + name);
    ASSERT_TRUE(t.ok);
    // The window is 50 characters wide: three dots and the last 47 of the 68, starting at index
    // 21.
    const std::string shown = "..." + name.substr(name.size() - 47);
    std::string s = t.waitFor(shown);
    EXPECT_NE(s.find("New name: " + shown), std::string::npos) << s;
    // Removes "txt" and keeps the dot, which leaves 65 characters.
    for (int i = 0; i < 3; ++i) t.key("BSpace");
    t.key("Left");   // a cursor key only redraws
    t.type("md");
    // With "md" the name has 67 characters, which is name.size() - 1, so its last 47 start at
    // index 20. The window has moved one place to the left.
    const std::string edited = "..." + (name.substr(0, name.size() - 3) + "md").substr(name.size() - 1 - 47);
    s = t.waitFor(edited);
    EXPECT_NE(s.find(edited), std::string::npos) << s;
    t.key("Enter");
    s = t.waitFor("=END=");
    EXPECT_NE(s.find("NAME=" + name.substr(0, name.size() - 3) + "md"), std::string::npos) << s;
}

TEST_F(OnTerminal, KeyQuestions) {
    Terminal t(driver + " volume 3");
    ASSERT_TRUE(t.ok);
    t.waitFor("vol0");
    t.type("x");   // not offered: ignored
    t.type("n");
    t.waitFor("vol1");
    t.type("A");
    std::string s = t.waitFor("=END=");
    // n gives the 0 for vol0, and A gives 1 for vol1 and for the question that was not shown. The
    // ignored x adds no digit.
    EXPECT_NE(s.find("VOLUMES=011"), std::string::npos) << s;
    EXPECT_EQ(s.find("vol2"), std::string::npos) << s;   // "all" asked no more
}

TEST_F(OnTerminal, InterruptRestoresTheTerminal) {
    const std::string file = "/tmp/kyt_e2e_tty_" + std::to_string(::getpid());
    Terminal t(driver + " interrupt " + file);
    ASSERT_TRUE(t.ok);
    t.waitFor("READY");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // raw read is waiting
    t.key("C-c");
    const std::string s = t.waitFor("=END=");
    EXPECT_NE(s.find("EXIT=255"), std::string::npos) << s;
    // stty runs after the driver has ended, so this is the mode it left behind, not one it set
    // while reading.
    EXPECT_NE(s.find(" icanon"), std::string::npos) << s;
    EXPECT_NE(s.find(" echo "), std::string::npos) << s;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(OnTerminal, StopAndContinueKeepInputHidden) {
    // An interactive shell, so Ctrl-Z stops the dialogue and fg continues it.
    // The expected password is spelt differently on the command line, so the
    // screen never shows the typed "CQQ" unless it is echoed.
    Terminal t("env PS1='SH> ' bash --norc --noprofile -i");
    ASSERT_TRUE(t.ok);
    t.waitFor("SH>");
    // The shell echoes this line, so the expected password abCQQ is put together by tr and does
    // not appear in it.
    t.type(driver + " password-dec ab$(echo cqq | tr a-z A-Z); echo DIALOGUE-END");
    t.key("Enter");
    t.waitFor("Password:");
    t.type("ab");
    t.waitFor("(2 characters");
    t.key("C-z");
    t.waitFor("Stopped");
    t.type("stty -a | grep -o ' -*icanon' | sed 's/^/MO''DE/'");   // the command line shows no MODE
    t.key("Enter");
    std::string s = t.waitFor("MODE");
    // The match begins with a space and keeps a minus sign, so raw mode would read "MODE -icanon".
    EXPECT_NE(s.find("MODE icanon"), std::string::npos) << s;   // normal mode while stopped
    t.type("fg");
    t.key("Enter");
    // A fixed wait, because the character count from before the stop may still be on the screen
    // and waitFor could not tell it from a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));   // the dialogue is reading again
    t.type("CQQ");
    // Two characters typed before the stop and three after it: a count of 5 shows that the first
    // two were kept.
    s = t.waitFor("(5 characters");
    EXPECT_NE(s.find("(5 characters typed)"), std::string::npos) << s;
    EXPECT_EQ(s.find("CQQ"), std::string::npos) << s;   // not echoed after continuing
    t.key("Enter");
    s = t.waitFor("\nDIALOGUE-END");
    EXPECT_NE(s.find("RESULT=0 MATCH"), std::string::npos) << s;
}

// A scratch folder with one file, removed afterwards.
class Scratch {
public:
    Scratch() {
        dir = std::filesystem::temp_directory_path() / ("kyt_e2e_scratch_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir);
        // content is declared further down but is ready here, since all members are initialised
        // before the constructor body runs.
        std::ofstream(dir / "a.txt") << content;
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string read(const std::string& name) const {
        // A missing file reads as an empty string, so the comparison with content fails instead of
        // throwing.
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path dir;
    const std::string content = "Some text to pack and unpack again.\n";

private:
    static inline int counter = 0;
};

TEST(PipeKyt, EncryptedArchiveWithPipedPasswords) {
    Scratch scratch;
    const std::string cd = "cd " + scratch.dir.string() + " && ";
    std::string out;
    ASSERT_EQ(runPiped(cd + KYT_BINARY + " c arc -ca a.txt", "pw1\npw1\n", out), 0) << out;
    EXPECT_EQ(out.find("pw1"), std::string::npos) << out;
    // The two failing attempts come first, so the good one after them also shows that they left
    // the archive usable.
    EXPECT_EQ(runPiped(cd + KYT_BINARY + " x arc -tout -y", "wrong\n", out), 1) << out;
    EXPECT_EQ(runPiped(cd + KYT_BINARY + " x arc -tout -y", "", out), 1) << out;   // no password
    ASSERT_EQ(runPiped(cd + KYT_BINARY + " x arc -tout -y", "pw1\n", out), 0) << out;
    EXPECT_EQ(scratch.read("out/a.txt"), scratch.content);
    // Not confirmed: no archive is left behind.
    EXPECT_EQ(runPiped(cd + KYT_BINARY + " c other -cb a.txt", "pw1\npw2\n", out), 1) << out;
    // The command says "other" and the check looks for "other.KYT". A change of that extension
    // must be made here too, since a name that is never written always passes.
    EXPECT_FALSE(std::filesystem::exists(scratch.dir / "other.KYT"));
}

TEST_F(OnTerminal, KytAsksForThePasswordOnTheTerminal) {
    Scratch scratch;
    {
        // The inner blocks end this terminal before the next one starts. The second block unpacks
        // the archive made in the first, so their order matters.
        Terminal t("cd " + scratch.dir.string() + " && " + KYT_BINARY + " c arc -ct a.txt");
        ASSERT_TRUE(t.ok);
        t.waitFor("Password:");
        t.type("Zebra9");
        t.key("Enter");
        t.waitFor("again");
        t.type("Zebra9");
        t.key("Enter");
        const std::string s = t.waitFor("=END=");
        EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
        EXPECT_EQ(s.find("Zebra"), std::string::npos) << s;
    }
    {
        Terminal t("cd " + scratch.dir.string() + " && " + KYT_BINARY + " x arc -tout");
        ASSERT_TRUE(t.ok);
        t.waitFor("Password:");
        t.type("Zebra9");
        t.key("Enter");
        std::string s = t.waitFor("Create it?");   // the target folder question
        t.type("y");
        s = t.waitFor("=END=");
        EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
        EXPECT_EQ(s.find("Zebra"), std::string::npos) << s;
    }
    EXPECT_EQ(scratch.read("out/a.txt"), scratch.content);
}

TEST_F(OnTerminal, LongHelpPagesWaitForKeys) {
    Terminal t(std::string(KYT_BINARY) + " help");
    ASSERT_TRUE(t.ok);
    std::string s = t.waitFor("next page");
    EXPECT_NE(s.find("Commands"), std::string::npos) << s;
    // Pausing has to hold the second page back: "Compression" may show up only after the space,
    // and "Other options" not at all after q.
    EXPECT_EQ(s.find("Compression"), std::string::npos) << s;
    t.type(" ");
    s = t.waitFor("Compression");
    EXPECT_NE(s.find("Compression"), std::string::npos) << s;
    t.type("q");
    s = t.waitFor("=END=");
    EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
    EXPECT_EQ(s.find("Other options"), std::string::npos) << s;
}

// The line of the screen that holds text.
std::string lineWith(const std::string& screen, const std::string& text) {
    // Takes the first match and returns an empty string if there is none.
    const size_t at = screen.find(text);
    if (at == std::string::npos) return std::string();
    const size_t start = screen.rfind('\n', at);
    const size_t end = screen.find('\n', at);
    // In "ab\ncd left\n" the text " left" is at 5, between line breaks at 2 and 10, so the result
    // is the 7 characters from 3: "cd left". Without a break before or after, the line runs to
    // that end of the screen.
    return screen.substr(start == std::string::npos ? 0 : start + 1,
                         (end == std::string::npos ? screen.size() : end) - (start == std::string::npos ? 0 : start + 1));
}

TEST_F(OnTerminal, ProgressFitsANarrowTerminalAndIsClearedAtTheEnd) {
    Scratch scratch;
    const int columns = 50;
    // One worker: slow enough for the estimate of the time left to show.
    Terminal t("cd " + scratch.dir.string() + " && head -c 24000000 /dev/urandom > big.bin && " + KYT_BINARY +
                   " c big big.bin -m1 -ad -b1 -j1",
               columns);
    ASSERT_TRUE(t.ok);
    std::string s = t.waitFor(" left", 60000);
    // Taken with wrapped rows joined, so a progress line too long for the terminal comes back as
    // one line of 50 or more characters and fails the length check.
    const std::string joined = t.screen(true);
    const std::string line = lineWith(joined, " left");
    ASSERT_FALSE(line.empty()) << s;
    EXPECT_LT(line.size(), size_t(columns)) << line;   // one row: the terminal did not wrap it
    EXPECT_NE(line.find("big.bin"), std::string::npos) << line;
    EXPECT_NE(line.find("%"), std::string::npos) << line;
    EXPECT_NE(line.find("/s"), std::string::npos) << line;
    // Blocks of 1 MiB: the counter counts them, from 1.
    unsigned block = 0;
    const size_t at = line.find("Block ");
    ASSERT_NE(at, std::string::npos) << line;
    // Skips the 6 characters of "Block "; stoul stops at the first character that is not a digit.
    block = unsigned(std::stoul(line.substr(at + 6)));
    EXPECT_GE(block, 1u);
    // 24,000,000 / 1,048,576 is about 22.9, so the last block is number 23.
    EXPECT_LE(block, 23u);
    s = t.waitFor("=END=", 60000);
    EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
    EXPECT_EQ(s.find(" left"), std::string::npos) << s;   // cleared
    // rfind with position 0 matches only at the start, so the line has to begin with the byte
    // count, with no remains of the progress line before it.
    EXPECT_NE(lineWith(s, "bytes in").rfind("24,000,000 bytes in", 0), std::string::npos) << s;
}

TEST_F(OnTerminal, OverwriteQuestionLeavesNoLeftoversAndEchoesTheAnswer) {
    Scratch scratch;
    const std::string cd = "cd " + scratch.dir.string() + " && ";
    std::string out;
    // a.txt stays in the folder after packing, so unpacking in the same place runs into the
    // existing file and has to ask.
    ASSERT_EQ(runPiped(cd + KYT_BINARY + " c arc a.txt -q", "", out), 0) << out;
    Terminal t(cd + KYT_BINARY + " x arc", 60);
    ASSERT_TRUE(t.ok);
    // The question with its answer is 83 characters long and wraps at 60 columns. This part starts
    // at index 63 and so lies whole on the second row, where an unjoined capture can find it.
    std::string s = t.waitFor("skip all existing:");
    t.type("y");
    s = t.waitFor("=END=");
    EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
    const std::string joined = t.screen(true);
    const std::string question = lineWith(joined, "a.txt exists.");
    // An exact comparison, so leftover progress text before or after the question fails it, and so
    // does a missing echo of y.
    EXPECT_EQ(question, "a.txt exists. Replace it? (y)es (n)o (a)ll (q)uit (r)ename (e) skip all existing: y") << joined;
    EXPECT_EQ(joined.find("Block "), std::string::npos) << joined;
}

}  // namespace
