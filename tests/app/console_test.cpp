#include <gtest/gtest.h>

#include <string>

#include "TestIO.h"
#include "app/KYTUI.h"
#include "platform/Console.h"

namespace {

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

TEST(Console, KeysComeFromAPipeAndEndCleanly) {
    StdinFeed in(std::string("a\x7f", 2));
    EXPECT_EQ(Console::readKey(), 'a');
    EXPECT_EQ(Console::readKey(), Console::KeyBackspace);   // DEL is backspace
    EXPECT_EQ(Console::readKey(), Console::EndOfInput);
    EXPECT_EQ(Console::readKey(), Console::EndOfInput);
}

TEST(Console, ChooseIgnoresOtherKeysAndFoldsCase) {
    KYTUIEnc ui(0);
    StdinFeed in("xzQE");
    EXPECT_EQ(ui.choose("ynaqre"), 3);   // Q
    EXPECT_EQ(ui.choose("ynaqre"), 5);   // E
}

TEST(Console, ChooseAtEndOfInputAnswersNo) {
    KYTUIEnc ui(0);
    StdinFeed in("");
    EXPECT_EQ(ui.choose("yn"), 1);
    EXPECT_EQ(ui.choose("ynaqre"), 1);
    EXPECT_EQ(ui.choose("yqa"), 1);   // no "n": quit
    EXPECT_EQ(ui.choose("ya"), 1);    // neither: the last
}

TEST(Console, VolumeQuestion) {
    KYTUIDec ui(0);
    StdinFeed in("yna");
    std::string out = captureOutput([&] {
        EXPECT_EQ(ui.confirmVolume("arc.K01"), 1);
        EXPECT_EQ(ui.confirmVolume("arc.K02"), 0);
        EXPECT_EQ(ui.lastMessage, 0);
        EXPECT_EQ(ui.confirmVolume("arc.K03"), 1);   // all
        EXPECT_EQ(ui.confirmVolume("arc.K04"), 1);   // no further question
        EXPECT_EQ(ui.confirmVolume("arc.K05"), 1);
    });
    EXPECT_EQ(count(out, "arc.K0"), 3u);
    EXPECT_EQ(out.find("arc.K04"), std::string::npos);

    KYTUIDec yes(1);
    StdinFeed none("");
    out = captureOutput([&] { EXPECT_EQ(yes.confirmVolume("v"), 1); });
    EXPECT_EQ(out, "");
    StdinFeed ended("");
    KYTUIDec ask(0);
    captureOutput([&] { EXPECT_EQ(ask.confirmVolume("v"), 0); });   // end of input: no
}

struct PasswordCase {
    std::string typed;
    int result;
    std::string password;
};

class PasswordTable : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordTable, EncAsksTwice) {
    const PasswordCase& c = GetParam();
    KYTUIEnc ui(0);
    char buffer[PasswordCapacity];
    StdinFeed in(c.typed);
    int result = -1;
    const std::string out = captureOutput([&] { result = ui.askPassword(buffer); });
    EXPECT_EQ(result, c.result);
    if (c.result == PasswordGiven) {
        EXPECT_EQ(std::string(buffer), c.password);
    }
    if (!c.password.empty()) {
        EXPECT_EQ(out.find(c.password), std::string::npos) << out;
    }
    EXPECT_EQ(ui.lastMessage, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordTable,
    testing::Values(
        PasswordCase{"secret\nsecret\n", PasswordGiven, "secret"},
        PasswordCase{"secret\rsecret\r", PasswordGiven, "secret"},
        PasswordCase{"secrex\bt\nsecret\n", PasswordGiven, "secret"},
        PasswordCase{"secret\nsecreT\n", PasswordNotConfirmed, "secret"},
        PasswordCase{"secret\n", PasswordNotConfirmed, "secret"},   // input ends at the confirmation
        PasswordCase{"\n", PasswordEmpty, ""},
        PasswordCase{"\b\b\n", PasswordEmpty, ""},
        PasswordCase{"", PasswordEmpty, ""},
        PasswordCase{"half typed", PasswordEmpty, "half typed"}));   // end of input: not given

TEST(Console, DecAsksOnce) {
    KYTUIDec ui(0);
    char buffer[PasswordCapacity];
    StdinFeed in("letmein\n");
    int result = -1;
    const std::string out = captureOutput([&] { result = ui.askPassword(buffer); });
    EXPECT_EQ(result, PasswordGiven);
    EXPECT_STREQ(buffer, "letmein");
    EXPECT_EQ(out.find("letmein"), std::string::npos);
    EXPECT_NE(out.find("(7 characters typed)"), std::string::npos) << out;
}

TEST(Console, LongPasswordStopsAtTheBufferSize) {
    KYTUIDec ui(0);
    char buffer[PasswordCapacity];
    StdinFeed in(std::string(500, 'p') + "\n");
    captureOutput([&] { EXPECT_EQ(ui.askPassword(buffer), PasswordGiven); });
    EXPECT_EQ(std::string(buffer), std::string(PasswordCapacity - 1, 'p'));
}

TEST(Console, ReadLineShowsTheFullTextForOneKey) {
    const LinePrompt prompt = {"\r> ", "[full]", ""};
    std::string text = "ab";
    StdinFeed in("cdx\b\n");
    size_t n = 0;
    const std::string out = captureOutput([&] { n = ReadLine(text, 3, prompt, 10); });
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(text, "ab");   // d and x refused, then backspace
    EXPECT_EQ(count(out, "[full]"), 2u) << out;
    EXPECT_NE(out.find("\r> abc"), std::string::npos);
}

TEST(Console, ReadLineCutsAnInitialTextThatIsTooLong) {
    const LinePrompt prompt = {"\r> ", "[full]", ""};
    std::string text = "abcdef";
    StdinFeed in("\n");
    const std::string out = captureOutput([&] { ReadLine(text, 4, prompt, 10); });
    EXPECT_EQ(text, "abcd");
    EXPECT_NE(out.find("[full]"), std::string::npos);
}

TEST(Console, ReadLineWindow) {
    const LinePrompt prompt = {"\r> ", "", ""};
    std::string text = "abcdefgh";
    StdinFeed in("\n");
    std::string out = captureOutput([&] { ReadLine(text, 20, prompt, 5); });
    EXPECT_NE(out.find("\r> ...gh \b"), std::string::npos) << out;
    text = "abcdefgh";
    StdinFeed in2("\n");
    out = captureOutput([&] { ReadLine(text, 20, prompt, 3); });
    EXPECT_NE(out.find("\r> fgh \b"), std::string::npos) << out;
}

TEST(Console, EditNameUsesA50ColumnWindow) {
    KYTUIDec ui(0);
    std::string name = "dir/" + std::string(56, 'n') + "tail.txt";   // 68 characters
    StdinFeed in("\b\b\bdoc\n");
    std::string out = captureOutput([&] { ui.editName(name); });
    EXPECT_EQ(name, "dir/" + std::string(56, 'n') + "tail.doc");
    EXPECT_NE(out.find("..." + std::string(39, 'n') + "tail.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("..." + std::string(39, 'n') + "tail.doc"), std::string::npos) << out;

    std::string kept = "keep.txt";
    StdinFeed ended("partial");
    out = captureOutput([&] { ui.editName(kept); });
    EXPECT_EQ(kept, "keep.txt");   // input ended: unchanged
}

TEST(Console, EditNameStopsAt512Characters) {
    KYTUIDec ui(0);
    std::string name(600, 'x');
    StdinFeed in("\n");
    captureOutput([&] { ui.editName(name); });
    EXPECT_EQ(name.size(), NameEditCapacity);
}

TEST(Console, ClearLineAndRule) {
    EXPECT_EQ(captureOutput([] { ClearLine(); }), "\r" + std::string(79, ' '));
    EXPECT_EQ(captureOutput([] { PrintRule('=', 5); }), "=====");
    EXPECT_EQ(captureOutput([] { PrintRule('-', 200); }), std::string(79, '-'));
    EXPECT_EQ(captureOutput([] { PrintRule('-', -3); }), "");
}

TEST(Console, DecProgressStaysOnOneLine) {
    KYTUIDec ui(0);
    std::string out = captureOutput([&] {
        ui.message(DecMessage::Opening, {"arc.KYT"});
        for (unsigned i = 0; i < 5; ++i) ui.message(DecMessage::Progress, {"file", i, 10.0 * i});
        ui.message(DecMessage::BytesWritten, {uint64_t(1234567)});
    });
    EXPECT_EQ(ui.lastMessage, DecMessage::BytesWritten);
    // Opening starts a new line; progress clears once and then overwrites.
    EXPECT_EQ(out.find("\nOpening arc.KYT"), 0u) << out;
    EXPECT_EQ(count(out, "\n"), 1u) << out;
    EXPECT_EQ(count(out, std::string(79, ' ')), 2u);   // once for progress, once for bytes
    EXPECT_NE(out.find("1,234,567"), std::string::npos);
}

TEST(Console, DecLineControl) {
    KYTUIDec ui(0);
    ui.waitedMs = 500;
    const std::string settings = captureOutput([&] { ui.message(DecMessage::Settings, {"improved", 3.0, 40u}); });
    EXPECT_EQ(ui.waitedMs, 0u);
    EXPECT_EQ(settings[0], '\n');
    for (int code : {16, 26, 27, 42}) {
        ui.lastMessage = 0;
        const std::string out = captureOutput([&] { ui.message(code, {"name"}); });
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], '\r') << code;
        EXPECT_EQ(out.find(std::string(79, ' ')), std::string::npos) << code;
    }
    for (int code : {1, 15, 25, 30, 31}) {
        ui.lastMessage = 0;
        const std::string out = captureOutput([&] { ui.message(code, {"name", 1u, 2u}); });
        EXPECT_EQ(out.rfind("\r" + std::string(79, ' ') + "\r", 0), 0u) << code;
    }
}

TEST(Console, EncLineControl) {
    KYTUIEnc ui(0);
    ui.waitedMs = 9;
    std::string out = captureOutput([&] {
        ui.message(EncMessage::WritingDirectory);
        ui.message(EncMessage::OrderTime, {0.25});
    });
    EXPECT_NE(out.find("...") , std::string::npos);
    EXPECT_NE(out.find("0.25"), std::string::npos);
    EXPECT_EQ(count(out, "\n"), 1u) << out;   // the order time stays on the line
    out = captureOutput([&] { ui.message(EncMessage::Settings, {"advanced", 3.0, "analysis and name", 50.0}); });
    EXPECT_EQ(ui.waitedMs, 0u);
    EXPECT_EQ(out[0], '\n');
    out = captureOutput([&] {
        ui.message(EncMessage::Progress, {"a", 1u, 2.0, 50.0});
        ui.message(EncMessage::Progress, {"b", 2u, 2.0, 100.0});
        ui.message(EncMessage::Sizes, {uint64_t(1) << 33, uint64_t(1) << 32, 50.0});
    });
    EXPECT_EQ(count(out, std::string(79, ' ')), 2u);
    EXPECT_EQ(count(out, "\n"), 0u) << out;
    EXPECT_NE(out.find("8,589,934,592"), std::string::npos) << out;
}

TEST(Console, EveryMessageCodeHasAText) {
    KYTUIEnc enc(0);
    KYTUIDec dec(0);
    for (int code = 1; code <= 29; ++code) {
        if (code == 18) continue;
        const std::string out = captureOutput([&] { enc.message(code, {"x", 1u, 2u, 3u}); });
        EXPECT_GT(out.size(), 3u) << "creator " << code;
    }
    for (int code = 1; code <= 42; ++code) {
        if (code == 28 || code == 36) continue;
        const std::string out = captureOutput([&] { dec.message(code, {"x", 1u, 2u, 3u}); });
        EXPECT_GT(out.size(), 3u) << "reader " << code;
    }
    // Unknown codes print nothing harmful.
    captureOutput([&] { dec.message(9999, {}); enc.message(-5, {}); });
}

}  // namespace

namespace {

TEST(Console, OverwritingMessagesCoverTheLine) {
    KYTUIDec ui(0);
    const std::string out = captureOutput([&] { ui.message(DecMessage::Skipped, {"a.txt"}); });
    ASSERT_EQ(out[0], '\r');
    const size_t lineEnd = out.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(lineEnd, 80u) << out;   // '\r' and 79 columns
    EXPECT_NE(out.find("a.txt"), std::string::npos);
}

}  // namespace
