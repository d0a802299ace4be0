// Questions answered on a real terminal: kyt runs inside a detached tmux
// session and the test types the keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/TextWidth.h"
#include "support.h"

using namespace e2e;

namespace {

// Reads until the command closes its output, so the call blocks until then. If the command cannot
// be started, the result is an empty string.
std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool haveTmux() { return std::system("tmux -V > /dev/null 2>&1") == 0; }

// One kyt run in a detached tmux session on a private server socket.
class Terminal {
public:
    // Starts kyt through a small script in the working folder. Arguments are put in single quotes,
    // so they may hold spaces but no single quote.
    Terminal(const fs::path& cwd, const std::vector<std::string>& args) : dir(cwd) {
        static std::atomic<int> serial{0};
        // The process number keeps parallel test programs apart, and the counter keeps terminals
        // within one program apart.
        socket = "kyt_e2e_" + std::to_string(getpid()) + "_" + std::to_string(serial.fetch_add(1));
        std::string script = "#!/bin/sh\n'" + std::string(KYT_BINARY) + "'";
        for (const std::string& a : args) script += " '" + a + "'";
        // The status is written only after kyt has ended. The sleep then holds the session open,
        // so the final screen can still be read; the destructor ends it early.
        script += "\necho $? > .status\nsleep 120\n";
        writeFile(dir / ".run.sh", script);
        // A status left by an earlier run in the same folder has to go before the session starts,
        // or status() could return it at once.
        fs::remove(dir / ".status");
        tmux("new-session -d -s main -x 200 -y 50 -c '" + dir.string() + "' 'sh .run.sh'");
    }
    ~Terminal() { tmux("kill-server"); }

    // Lines that tmux wrapped are joined again, and up to 200 lines that scrolled off the top are
    // included, so a search does not depend on the window size.
    std::string screen() { return shellOutput(command("capture-pane -p -J -t main -S -200")); }

    // Waits until the screen shows text (at least `times` times).
    bool waitFor(const std::string& text, int times = 1, int timeoutMs = 15000) {
        // Looks again every 30 ms until the time is up. Tests wait for a question before typing,
        // so that the keys do not arrive ahead of it.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (occurrences(text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }
    int occurrences(const std::string& text) {
        std::string s = screen();
        int n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }
    // With -l tmux sends the text as characters. key() leaves it out, so that names such as Enter
    // and BSpace stand for keys.
    void type(const std::string& literal) { tmux("send-keys -t main -l '" + literal + "'"); }
    void key(const std::string& name) { tmux("send-keys -t main " + name); }

    // Exit status of kyt, or -2 when it did not end in time.
    int status(int timeoutMs = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            auto v = readFile(dir / ".status");
            // The file can be seen before it is complete. Only the line end written after the
            // number shows that all of it is there.
            if (!v.empty() && v.back() == '\n') return std::stoi(std::string(v.begin(), v.end()));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return -2;
    }

private:
    std::string command(const std::string& rest) const { return "tmux -L " + socket + " " + rest; }
    void tmux(const std::string& rest) const {
        // A failed tmux command is not reported here; it shows up when waitFor or status runs out
        // of time.
        int ignored = std::system((command(rest) + " > /dev/null 2>&1").c_str());
        (void)ignored;
    }

    fs::path dir;
    std::string socket;
};

class Interactive : public ::testing::Test {
protected:
    // Skipping here also keeps the test body from running, so machines without tmux report a skip
    // and not a failure.
    void SetUp() override {
        if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
        writeFile(d / "f.txt", std::string("first contents\n"));
        writeFile(d / "g.txt", std::string("second\n"));
    }
    TempDir d;
};

TEST_F(Interactive, ReplaceQuestion) {
    ASSERT_EQ(run(d.path(), {"c", "a", "f.txt"}).status, 0);
    auto before = readFile(d / "a.KYT");
    {
        // The block ends this terminal before the next one starts in the same folder.
        Terminal t(d.path(), {"c", "a", "f.txt", "g.txt"});
        ASSERT_TRUE(t.waitFor("Replace it? (y/n)")) << t.screen();
        t.type("x");   // not offered: ignored
        t.type("n");
        EXPECT_EQ(t.status(), 1) << t.screen();
    }
    EXPECT_EQ(readFile(d / "a.KYT"), before);
    Terminal t(d.path(), {"c", "a", "f.txt", "g.txt"});
    ASSERT_TRUE(t.waitFor("Replace it? (y/n)")) << t.screen();
    // A capital letter must count as the same answer.
    t.type("Y");
    EXPECT_EQ(t.status(), 0) << t.screen();
    EXPECT_NE(readFile(d / "a.KYT"), before);
}

TEST_F(Interactive, PasswordWithConfirmation) {
    {
        Terminal t(d.path(), {"c", "p", "f.txt", "-ct"});
        ASSERT_TRUE(t.waitFor("Password:")) << t.screen();
        t.type("secret");
        t.key("Enter");
        ASSERT_TRUE(t.waitFor("Type it again:")) << t.screen();
        t.type("secreT");
        t.key("Enter");
        EXPECT_EQ(t.status(), 1) << t.screen();
        EXPECT_EQ(t.screen().find("secret"), std::string::npos) << "typed characters are never shown";
    }
    EXPECT_FALSE(fs::exists(d / "p.KYT"));
    // .run.sh and .status belong to the Terminal class. Apart from them only the two input files
    // may be left after the failed confirmation.
    EXPECT_EQ(listFiles(d.path()), (std::vector<std::string>{".run.sh", ".status", "f.txt", "g.txt"}));
    {
        Terminal t(d.path(), {"c", "p", "f.txt", "-ct"});
        ASSERT_TRUE(t.waitFor("Password:")) << t.screen();
        // The last letter is wrong on purpose and is taken back with the backspace key, giving
        // "secret". This shows that editing works although nothing is shown.
        t.type("secrex");
        t.key("BSpace");
        t.type("t");
        t.key("Enter");
        ASSERT_TRUE(t.waitFor("Type it again:")) << t.screen();
        t.type("secret");
        t.key("Enter");
        EXPECT_EQ(t.status(), 0) << t.screen();
    }
    // Reads the archive with the password from piped input, which must give the same key as the
    // one typed on the terminal.
    EXPECT_EQ(run(d.path(), {"t", "p"}, "secret\n").status, 0);
}

TEST_F(Interactive, OverwriteQuestionWithRename) {
    ASSERT_EQ(run(d.path(), {"c", "a", "f.txt"}).status, 0);
    Terminal t(d.path(), {"x", "a"});
    ASSERT_TRUE(t.waitFor("(r)ename")) << t.screen();
    t.type("r");
    ASSERT_TRUE(t.waitFor("New name:")) << t.screen();
    // The offered name is f.txt, so five backspaces empty the line. The second time the line
    // offers g.txt, which has five characters as well.
    for (int i = 0; i < 5; ++i) t.key("BSpace");
    t.type("g.txt");   // exists too: asked again
    t.key("Enter");
    ASSERT_TRUE(t.waitFor("g.txt exists")) << t.screen();
    t.type("r");
    ASSERT_TRUE(t.waitFor("New name: g.txt")) << t.screen();
    for (int i = 0; i < 5; ++i) t.key("BSpace");
    t.type("h.txt");
    t.key("Enter");
    EXPECT_EQ(t.status(), 0) << t.screen();
    // The content of f.txt arrived under the third name, and g.txt, which was in the way, must be
    // unchanged.
    EXPECT_EQ(readFile(d / "h.txt"), readFile(d / "f.txt"));
    auto g = readFile(d / "g.txt");
    EXPECT_EQ(std::string(g.begin(), g.end()), "second\n");
}

TEST_F(Interactive, VolumeQuestionAnsweredAll) {
    // At 64 KiB a volume, 200,000 random bytes fill v.KYT, v.000 and v.001 and leave a rest for
    // v.002.
    writeFile(d / "r.bin", randomBytes(200000, 21));
    ASSERT_EQ(run(d.path(), {"c", "v", "r.bin", "-u64", "-y"}).status, 0);
    Terminal t(d.path(), {"x", "v", "-tout"});
    // The target question comes first, then the first volume question.
    ASSERT_TRUE(t.waitFor("Create it? (y/n)")) << t.screen();
    t.type("y");
    ASSERT_TRUE(t.waitFor("v.000")) << t.screen();
    t.type("a");
    // Two more volumes follow; had they been asked for, kyt would still wait.
    EXPECT_EQ(t.status(), 0) << t.screen();
    EXPECT_EQ(readFile(d / "out" / "r.bin"), readFile(d / "r.bin"));
}

TEST_F(Interactive, TargetDirectoryQuestion) {
    ASSERT_EQ(run(d.path(), {"c", "a", "f.txt"}).status, 0);
    {
        Terminal t(d.path(), {"x", "a", "-tnew/deeper"});
        ASSERT_TRUE(t.waitFor("Create it? (y/n)")) << t.screen();
        t.type("n");
        EXPECT_EQ(t.status(), 1) << t.screen();
    }
    EXPECT_FALSE(fs::exists(d / "new"));
    Terminal t(d.path(), {"x", "a", "-tnew/deeper"});
    ASSERT_TRUE(t.waitFor("Create it? (y/n)")) << t.screen();
    t.type("y");
    EXPECT_EQ(t.status(), 0) << t.screen();
    EXPECT_EQ(readFile(d / "new" / "deeper" / "f.txt"), readFile(d / "f.txt"));
}

// On a terminal a listed name is fitted to its column by display columns:
// a long name is cut, wide characters count two, the columns stay aligned.
TEST_F(Interactive, ListingFitsNamesToTheirColumn) {
    const std::string longPath = "t/a_name_that_is_much_longer_than_the_name_column_of_the_listing.txt";
    for (const char* name : {"a_name_that_is_much_longer_than_the_name_column_of_the_listing.txt",
                             "日本語のファイル名.txt", "😀emoji.txt", "plain.txt"}) {
        writeFile(d / "t" / name, std::string("x\n"));
        setTime(d / "t" / name, 1577934000);   // 2020-01-02
    }
    ASSERT_EQ(run(d.path(), {"c", "a", "t"}).status, 0);
    // Must come before the Terminal, because the tmux server takes its environment from this
    // process when it starts.
    setenv("LC_CTYPE", "C.UTF-8", 1);   // tmux shows UTF-8 only under a UTF-8 locale
    Terminal t(d.path(), {"l", "a"});
    // Waiting for the end first makes sure that the listing is complete when the screen is read.
    EXPECT_EQ(t.status(), 0) << t.screen();
    const std::string screen = t.screen();
    EXPECT_EQ(screen.find(longPath), std::string::npos) << screen;
    EXPECT_NE(screen.find(platform::fitColumns(longPath, 42)), std::string::npos) << screen;
    // Nine wide characters take 18 columns, and "t/" and ".txt" add 6. That makes 24 of the 42
    // columns, so this name must appear in full.
    EXPECT_NE(screen.find("t/日本語のファイル名.txt"), std::string::npos) << screen;
    int lines = 0;
    for (size_t start = 0, end; start < screen.size(); start = end + 1) {
        end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        const std::string line = screen.substr(start, end - start);
        size_t date = line.find("01/02/2020");
        if (date == std::string::npos) continue;
        ++lines;
        // A name column of 42, a space, a field of 13 and a space put the date at column 57.
        // Counting display columns is essential: bytes or characters would give another number for
        // the wide names.
        EXPECT_EQ(platform::displayColumns(line.substr(0, date)), 42u + 1 + 13 + 1) << line << "\n" << screen;
    }
    // Lines without the date are passed over above, so the count is needed to show that all four
    // files were really checked.
    EXPECT_EQ(lines, 4) << screen;
}

}  // namespace
