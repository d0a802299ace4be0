/*
 * Checks console input and output off a terminal: single keys, choices, password and line entry,
 * message texts and the fitted progress line. A test puts the typed text into a StdinFeed, calls
 * KYTUIEnc, KYTUIDec, Console or ReadLine, often inside captureOutput or captureStreams, and
 * compares results and captured text. The feed must exist before the call that reads, and reads
 * use up its bytes in turn, so the order of the calls decides which answer meets which question.
 * The progress line tests need no streams, since FitProgressLine returns its text and takes the
 * width as an argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestIO.h"
#include "app/KYTUI.h"
#include "app/ProgressLine.h"
#include "platform/Console.h"
#include "platform/TextWidth.h"

namespace {

// Counts occurrences of what in s, overlapping ones included, because the search resumes one
// character after the last hit: "aa" occurs twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

TEST(Console, KeysComeFromAPipeAndEndCleanly) {
    // The length is passed so that exactly two bytes reach the pipe. Its write end is already
    // closed, so the third read meets end of input instead of waiting.
    StdinFeed in(std::string("a\x7f", 2));
    EXPECT_EQ(Console::readKey(), 'a');
    EXPECT_EQ(Console::readKey(), Console::KeyBackspace);   // DEL is backspace
    EXPECT_EQ(Console::readKey(), Console::EndOfInput);
    // End of input must be repeatable: a caller that asks again gets the same answer and does not
    // hang.
    EXPECT_EQ(Console::readKey(), Console::EndOfInput);
}

TEST(Console, ChooseIgnoresOtherKeysAndFoldsCase) {
    KYTUIEnc ui(0);
    StdinFeed in("xzQE");
    // choose returns the position of the key in the string of allowed keys. x and z are not in
    // "ynaqre" and are skipped, then Q is folded to q at position 3. E is still in the pipe for
    // the next call.
    EXPECT_EQ(ui.choose("ynaqre"), 3);   // Q
    EXPECT_EQ(ui.choose("ynaqre"), 5);   // E
}

TEST(Console, ChooseAtEndOfInputAnswersNo) {
    KYTUIEnc ui(0);
    StdinFeed in("");
    // With no input left, choose falls back to the position of n, which is 1 in both strings here.
    // Without an n it takes q, and without either the last key, so a script whose input runs out
    // does not agree to anything by accident.
    EXPECT_EQ(ui.choose("yn"), 1);
    EXPECT_EQ(ui.choose("ynaqre"), 1);
    EXPECT_EQ(ui.choose("yqa"), 1);   // no "n": quit
    EXPECT_EQ(ui.choose("ya"), 1);    // neither: the last
}

TEST(Console, VolumeQuestion) {
    KYTUIDec ui(0);
    StdinFeed in("yna");
    std::string out = captureOutput([&] {
        // One key is used up per question: y allows K01, n refuses K02, a allows K03 and the
        // volumes after it. The feed is then empty, so K04 and K05 can return 1 only if no key is
        // read for them.
        EXPECT_EQ(ui.confirmVolume("arc.K01"), 1);
        EXPECT_EQ(ui.confirmVolume("arc.K02"), 0);
        // A refused volume is an ordinary answer and must leave no message code behind in
        // lastMessage.
        EXPECT_EQ(ui.lastMessage, 0);
        EXPECT_EQ(ui.confirmVolume("arc.K03"), 1);   // all
        EXPECT_EQ(ui.confirmVolume("arc.K04"), 1);   // no further question
        EXPECT_EQ(ui.confirmVolume("arc.K05"), 1);
    });
    // Three names in the output mean three questions, for K01 to K03; the two later calls stay
    // silent.
    EXPECT_EQ(count(out, "arc.K0"), 3u);
    EXPECT_EQ(out.find("arc.K04"), std::string::npos);

    // Constructed with 1, the object agrees without asking: nothing is printed, and the empty
    // input is not taken as a no.
    KYTUIDec yes(1);
    StdinFeed none("");
    out = captureOutput([&] { EXPECT_EQ(yes.confirmVolume("v"), 1); });
    EXPECT_EQ(out, "");
    // Several feeds may be alive in one scope. Each saves the standard input it found, and
    // destruction in reverse order puts them back one after the other, so a feed must not outlive
    // one made before it.
    StdinFeed ended("");
    KYTUIDec ask(0);
    captureOutput([&] { EXPECT_EQ(ask.confirmVolume("v"), 0); });   // end of input: no
}

// One password entry: the raw keys, the expected result code, and the password. The password is
// compared with the buffer only for PasswordGiven; in the other rows it is the typed text that
// must not show up in the output.
struct PasswordCase {
    std::string typed;
    int result;
    std::string password;
};

class PasswordTable : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordTable, EncAsksTwice) {
    const PasswordCase& c = GetParam();
    KYTUIEnc ui(0);
    // Left uninitialised on purpose of the check below: its content is looked at only when the
    // result is PasswordGiven.
    char buffer[PasswordCapacity];
    StdinFeed in(c.typed);
    int result = -1;
    const std::string out = captureOutput([&] { result = ui.askPassword(buffer); });
    EXPECT_EQ(result, c.result);
    if (c.result == PasswordGiven) {
        EXPECT_EQ(std::string(buffer), c.password);
    }
    // The guard is needed because find locates an empty string at position 0, which would fail the
    // rows without a password.
    if (!c.password.empty()) {
        EXPECT_EQ(out.find(c.password), std::string::npos) << out;
    }
    EXPECT_EQ(ui.lastMessage, 0);
}

// Either \n or \r ends an entry, and so does end of input once something was typed. Backspace
// edits the entry: "secrex", \b, "t" gives "secret". On an empty entry it does nothing, so
// "\b\b\n" is still PasswordEmpty. A first entry without a matching second one is
// PasswordNotConfirmed, whether the second differs in case or is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordTable,
    testing::Values(
        PasswordCase{"secret\nsecret\n", PasswordGiven, "secret"},
        PasswordCase{"secret\rsecret\r", PasswordGiven, "secret"},
        PasswordCase{"secrex\bt\nsecret\n", PasswordGiven, "secret"},
        PasswordCase{"secret\nsecret", PasswordGiven, "secret"},    // no final newline: given
        PasswordCase{"secret\nsecreT\n", PasswordNotConfirmed, "secret"},
        PasswordCase{"secret\n", PasswordNotConfirmed, "secret"},   // input ends at the confirmation
        PasswordCase{"half typed", PasswordNotConfirmed, "half typed"},
        PasswordCase{"\n", PasswordEmpty, ""},
        PasswordCase{"\b\b\n", PasswordEmpty, ""},
        PasswordCase{"", PasswordEmpty, ""}));

// Reading an archive needs the password once, with no confirmation. The final newline is optional,
// so both inputs must give the same buffer and the same text.
TEST(Console, DecAsksOnceAndShowsTheCountOnce) {
    for (const char* typed : {"letmein\n", "letmein"}) {
        KYTUIDec ui(0);
        char buffer[PasswordCapacity];
        StdinFeed in(typed);
        int result = -1;
        const Captured c = captureStreams([&] { result = ui.askPassword(buffer); });
        EXPECT_EQ(result, PasswordGiven) << typed;
        EXPECT_STREQ(buffer, "letmein");
        // The prompt belongs on standard error, so that redirected results on standard output stay
        // free of it.
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err.find("letmein"), std::string::npos);
        EXPECT_EQ(count(c.err, "characters typed"), 1u) << c.err;
        // The count stands for the hidden text: "letmein" has 7 characters. It appears once, for
        // the finished entry, and not again for each key, and no carriage return is used to redraw
        // it.
        EXPECT_NE(c.err.find("Password: (7 characters typed)\n"), std::string::npos) << c.err;
        EXPECT_EQ(c.err.find('\r'), std::string::npos) << c.err;
    }
}

TEST(Console, LongPasswordStopsAtTheBufferSize) {
    KYTUIDec ui(0);
    char buffer[PasswordCapacity];
    StdinFeed in(std::string(500, 'p') + "\n");
    const std::string out = captureOutput([&] { EXPECT_EQ(ui.askPassword(buffer), PasswordGiven); });
    // One place of the buffer is kept for the terminating zero, so PasswordCapacity - 1 characters
    // remain. The surplus keys are dropped and the entry still counts as given.
    EXPECT_EQ(std::string(buffer), std::string(PasswordCapacity - 1, 'p'));
    // Many keys are refused here, yet the notice appears a single time.
    EXPECT_EQ(count(out, "[too long]"), 1u) << out;
}

TEST(Console, PipedLineIsShownOnceWhenComplete) {
    const LinePrompt prompt = {"> ", "[full]", ""};
    // Existing text is edited from its end, with at most 3 characters allowed. "ab" takes c and
    // becomes "abc", d and x are refused, \b removes c, and the newline ends the entry with "ab",
    // length 2. The full notice is printed once for the two refused keys.
    std::string text = "ab";
    StdinFeed in("cdx\b\n");
    size_t n = 0;
    std::string out = captureOutput([&] { n = ReadLine(text, 3, prompt, 10); });
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(text, "ab");   // d and x refused, then backspace
    EXPECT_EQ(out, "> [full] ab\n");

    // Eight characters do not fit a window of 5 columns, so three go to the dots and two to the
    // end of the text: "...gh". Only the display is cut.
    text = "abcdefgh";
    StdinFeed in2("\n");
    out = captureOutput([&] { ReadLine(text, 20, prompt, 5); });
    EXPECT_EQ(out, "> ...gh\n");   // the window still applies
}

TEST(Console, PipedRenameReplacesTheName) {
    struct Case { std::string typed, before, after; };
    for (const Case& c : {Case{"new/name.doc\n", "old.txt", "new/name.doc"},
                          Case{"partial", "old.txt", "partial"},      // no final newline: given
                          Case{"\n", "keep.txt", "keep.txt"},         // empty: unchanged
                          Case{"", "keep.txt", "keep.txt"},           // input ended: unchanged
                          Case{std::string(600, 'y') + "\n", "a", std::string(NameEditCapacity, 'y')}}) {
        // Off a terminal the typed line replaces the old name instead of being appended to it. An
        // empty line or ended input keeps the old name, and a line of 600 characters is cut to
        // NameEditCapacity.
        KYTUIDec ui(0);
        std::string name = c.before;
        StdinFeed in(c.typed);
        const std::string out = captureOutput([&] { ui.editName(name); });
        EXPECT_EQ(name, c.after) << c.typed;
        EXPECT_EQ(count(out, "New name:"), 1u) << out;
        EXPECT_EQ(out.find(c.before + c.typed.substr(0, 3)), std::string::npos) << out;   // nothing appended
    }
}

TEST(Console, AnswersAreEchoed) {
    KYTUIDec ui(0);
    // x is not an allowed key and is skipped, Y is taken as y. The second question finds the input
    // ended and gets n, and that assumed answer is echoed like a typed one.
    StdinFeed in("xY");
    std::string out = captureOutput([&] {
        ui.message(DecMessage::ExistsQuestion, {"a.txt"});
        EXPECT_EQ(ui.choose("ynaqre"), 0);
        ui.message(DecMessage::CreateTargetQuestion, {"out"});
        EXPECT_EQ(ui.choose("yn"), 1);   // input ended: no
    });
    EXPECT_NE(out.find("a.txt exists"), std::string::npos) << out;
    EXPECT_NE(out.find("skip all existing: y\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Create it? (y/n) n\n"), std::string::npos) << out;
    EXPECT_EQ(ui.lastMessage, 0);
}

// Off a terminal: no progress and no carriage return, each message a line.
TEST(Console, MessagesAreLinesOnStandardError) {
    Captured c = captureStreams([] {
        KYTUIDec ui(0);
        ui.message(DecMessage::Opening, {"arc.KYT"});
        // Progress is redrawn in place on a terminal; here it must leave no trace, so the expected
        // text holds just the opening line and the byte count.
        for (unsigned i = 1; i <= 5; ++i) ui.message(DecMessage::Progress, {"file", i, 10.0 * i, uint64_t(i) << 20});
        ui.message(DecMessage::TestProgress, {1u, 50.0, uint64_t(1)});
        ui.message(DecMessage::BytesWritten, {uint64_t(1234567)});
        ui.print("listing\n");
    });
    EXPECT_EQ(c.err, "Opening arc.KYT\n1,234,567 bytes written.\n");
    EXPECT_EQ(c.out, "listing\n");

    c = captureStreams([] {
        KYTUIEnc ui(0);
        // This message leaves its line open. OrderTime adds the time to the same line and ends it,
        // so the two must come in this order.
        ui.message(EncMessage::WritingDirectory);
        ui.message(EncMessage::OrderTime, {0.25});   // stays on the line
        ui.message(EncMessage::Progress, {"a", 1u, 2.0, 50.0, uint64_t(10)});
        // Sizes above 32 bits: 1 << 33 is 8,589,934,592 and 1 << 32 is 4,294,967,296. A value cut
        // to 32 bits would print as 0.
        ui.message(EncMessage::Sizes, {uint64_t(1) << 33, uint64_t(1) << 32, 50.0});
        ui.message(EncMessage::FileDone, {"a", uint64_t(3)});
    });
    EXPECT_EQ(c.err, "Writing the directory... (files ordered in 0.25 s)\n"
                     "8,589,934,592 bytes in, 4,294,967,296 bytes out: 50.00% of the input.\n"
                     "Added a (3 KiB)\n");
    EXPECT_EQ(c.out, "");
}

TEST(Console, QuietKeepsQuestionsWarningsAndErrors) {
    const Captured c = captureStreams([] {
        KYTUIDec dec(0, true);
        StdinFeed in("y");
        // Codes that quiet mode drops. They are given usable values, so any text they did print
        // would show up in the comparison below.
        for (int code : {3, 9, 12, 14, 15, 16, 20, 21, 25, 30, 31, 32, 34, 35}) dec.message(code, {"x", 1u, 2u});
        dec.message(DecMessage::WrongPassword);
        dec.message(DecMessage::Skipped, {"b.txt"});
        dec.message(DecMessage::ExistsQuestion, {"a.txt"});
        // The question stays visible in quiet mode, and so does its answer: the echoed y also ends
        // the line before the next message.
        dec.choose("yn");
        KYTUIEnc enc(0, true);
        for (int code : {12, 14, 15, 16, 17, 19, 21, 22, 23, 24, 25, 26}) enc.message(code, {"x", 1u, 2u});
        enc.message(EncMessage::NoFiles);
    });
    EXPECT_EQ(c.err, "Wrong password.\nSkipped b.txt\na.txt exists. Replace it? (y)es (n)o (a)ll (q)uit (r)ename "
                     "(e) skip all existing: y\nNo files to add.\n");
}

TEST(Console, SettingsRestartTheWaitingTime) {
    KYTUIDec dec(0);
    KYTUIEnc enc(0);
    // Non-zero start values, so that the zeros checked below can only come from the Settings
    // messages.
    dec.waitedMs = enc.waitedMs = 500;
    captureOutput([&] {
        dec.message(DecMessage::Settings, {"improved", 3.0, 40u});
        enc.message(EncMessage::Settings, {"advanced", 3.0, "analysis and name", 50.0});
    });
    EXPECT_EQ(dec.waitedMs, 0u);
    EXPECT_EQ(enc.waitedMs, 0u);
}

TEST(Console, EveryMessageCodeHasAText) {
    for (int code = 1; code <= 29; ++code) {
        if (code == 18 || code == EncMessage::Progress) continue;
        // A new object for each code keeps state from an earlier message, such as a line left
        // open, from affecting the next. The progress codes are skipped above because they print
        // nothing off a terminal.
        const std::string out = captureOutput([&] { KYTUIEnc enc(0); enc.message(code, {"x", 1u, 2u, 3u}); });
        EXPECT_GT(out.size(), 3u) << "creator " << code;
    }
    for (int code = 1; code <= 42; ++code) {
        if (code == 28 || code == 36 || code == DecMessage::Progress || code == DecMessage::TestProgress) continue;
        const std::string out = captureOutput([&] { KYTUIDec dec(0); dec.message(code, {"x", 1u, 2u, 3u}); });
        EXPECT_GT(out.size(), 3u) << "reader " << code;
    }
    // Unknown codes print nothing harmful.
    captureOutput([&] { KYTUIDec dec(0); KYTUIEnc enc(0); dec.message(9999, {}); enc.message(-5, {}); });
}

// Tries each width from 8 to 200 columns with a name far too long for most of them, then checks
// exact lines. Parts are given up in an order: the name loses its start, then the detail is
// shortened.
TEST(ProgressLine, FitsEveryWidthAndKeepsTheEssentials) {
    const std::string name = "photos/2026/holiday/" + std::string(40, 'p') + ".raw";
    for (size_t columns = 8; columns <= 200; ++columns) {
        const std::string line = FitProgressLine(name, "Block 1266, 2.125 bits/byte", 41.5, 12.5 * 1048576, 75, columns);
        // Strictly less than the width: one column stays free at the end of the line.
        EXPECT_LT(platform::displayColumns(line), columns) << columns << ": " << line;
        // From 30 columns on, percentage, speed and time left must all be there. "41.5%  12.5
        // MiB/s  1:15 left" takes 5 + 2 + 10 + 2 + 9 = 28 columns; 75 seconds are shown as 1:15.
        if (columns >= 30) {
            EXPECT_NE(line.find("41.5%"), std::string::npos) << line;
            EXPECT_NE(line.find("12.5 MiB/s"), std::string::npos) << line;
            EXPECT_NE(line.find("1:15 left"), std::string::npos) << line;
        }
    }
    // Wide enough: everything; narrower: the name keeps its end, then the detail goes.
    EXPECT_EQ(FitProgressLine("a.txt", "Block 3, 2.000 bits/byte", 5, 2048, 3725, 80),
              "a.txt  Block 3, 2.000 bits/byte  5.0%  2 KiB/s  1:02:05 left");
    // At 60 columns the name starts with dots and keeps its end, and the detail is cut at its
    // comma: "Block 1266" stays, the bits per byte go.
    const std::string line60 = FitProgressLine(name, "Block 1266, 2.125 bits/byte", 41.5, 12.5 * 1048576, 75, 60);
    EXPECT_EQ(line60.rfind("...", 0), 0u) << line60;
    EXPECT_NE(line60.find("p.raw  Block 1266  41.5%"), std::string::npos) << line60;
    // A speed or time of -1 means not known and drops that part. An empty name leaves no gap at
    // the start.
    EXPECT_EQ(FitProgressLine("", "Testing block 7", 1, -1, -1, 80), "Testing block 7  1.0%");
}

TEST(ProgressLine, NamesAreFittedByDisplayColumns) {
    // Each of the two last characters is three bytes long but two columns wide, so the name has 36
    // bytes and 34 columns. Counting bytes would give the wrong width, and cutting by bytes could
    // split a character.
    const std::string wide = std::string(30, 'x') + "\xe6\x97\xa5\xe6\x9c\xac";   // ends in two CJK characters
    const std::string line = FitProgressLine(wide, "", 50, -1, -1, 24);
    EXPECT_LT(platform::displayColumns(line), 24u) << line;
    EXPECT_NE(line.find("\xe6\x9c\xac  50.0%"), std::string::npos) << line;   // the name's end is kept whole
    EXPECT_EQ(FitProgressLine("a\nb", "", 0, -1, -1, 80), "a?b  0.0%");   // control characters cannot move the cursor
}

}  // namespace
