/*
 * Carries the engine's messages, progress and questions to the console. A message call selects a
 * format and a role by its code, and emit writes it and leaves the line open, so that an answer or
 * a continuation can follow. startLine closes that line before other output, and progress takes
 * the line over in a similar way. lineOpen, lastMessage and progressLine hold this state between
 * calls. Password and name entry share one line editor, and time spent waiting for the user is
 * added to waitedMs.
 */
#include "app/KYTUI.h"

#include <cstring>
#include <new>

#include "app/Texts.h"
#include "platform/Clock.h"
#include "platform/Console.h"

namespace {

constexpr size_t MessageCapacity = 1024;

char lowerCase(int key) {
    return (key >= 'A' && key <= 'Z') ? char(key - 'A' + 'a') : char(key);
}

// The answer given when input has ended: "no", else "quit", else the last.
int answerAtEndOfInput(const char* letters) {
    // For "yna" this gives 1, the place of n. An empty list gives 0, which choose handles when it
    // echoes.
    const char* p = std::strchr(letters, 'n');
    if (!p) p = std::strchr(letters, 'q');
    const size_t n = std::strlen(letters);
    return p ? int(p - letters) : (n > 0 ? int(n - 1) : 0);
}

void wipe(std::string& s) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeros as dead
    // stores; clear alone would leave the characters in memory.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// What the line editor shows for the current text.
std::string visiblePart(const std::string& text, bool full, const LinePrompt& prompt, size_t width) {
    if (full) return prompt.fullText ? prompt.fullText : "";
    // Width 0 hides the text: the format receives just the number of characters typed.
    if (width == 0) return FormatString(prompt.format ? prompt.format : "", {unsigned(text.size())});
    if (text.size() <= width) return text;
    if (width <= 3) return text.substr(text.size() - width);
    std::string shown = "...";
    // With width 10 a text of 14 characters shows as three dots and its last 7 characters, so the
    // end being edited stays visible.
    shown.append(text, text.size() - (width - 3), std::string::npos);
    return shown;
}

// Keys are typed and seen: the line is redrawn after each key.
bool interactive() { return Console::inputIsTerminal() && Console::errorIsTerminal(); }

// The line editor; ended is set when input ended before any key of the
// line came (a line that input ends without a newline counts as typed).
size_t editLine(std::string& text, size_t maxLen, const LinePrompt& prompt, size_t width, bool& ended) {
    ended = false;
    // Raw from before the prompt is shown to the end of the line.
    Console::RawKeys raw;
    bool full = false;
    // An offered text that is too long is cut, and the full-buffer text appears until the next key
    // clears it.
    if (text.size() > maxLen) {
        text.resize(maxLen);
        full = true;
    }
    const bool redraw = interactive();
    const std::string prefix = prompt.prefix ? prompt.prefix : "";
    size_t shownBefore = 0;
    bool fullShown = false;   // off a terminal the full-buffer text is shown once
    for (bool first = true;; first = false) {
        if (redraw) {
            const std::string visible = visiblePart(text, full, prompt, width);
            // A blank and a backspace wipe the character a deletion leaves; a
            // longer previous display (the full-buffer text) is wiped entirely.
            const size_t blanks = shownBefore > visible.size() ? shownBefore - visible.size() : 1;
            // The carriage return redraws over the old line. Blanks and backspaces are equal in
            // number, so the cursor ends right behind the text: 8 characters before and 5 now give
            // 3 of each.
            std::string line = "\r" + prefix + visible;
            line.append(blanks, ' ');
            line.append(blanks, '\b');
            Console::write(line.c_str());
            shownBefore = visible.size();
        } else if (full && !fullShown) {
            fullShown = true;
        }

        const int key = Console::readKey();
        if (key == Console::EndOfInput) {
            // End of input on a later pass ends the line normally, and the text typed so far is
            // kept.
            ended = first;
            break;
        }
        // The named keys are tested before the range below 32, which would otherwise swallow any
        // whose code lies there.
        if (key == Console::KeySpecial) {
            full = false;
        } else if (key == Console::KeyBackspace) {
            if (!text.empty()) text.pop_back();
            full = false;
        } else if (key == '\n' || key == '\r') {
            break;
        } else if (key < 32) {
            // Other control keys would only upset the display.
        } else if (text.size() < maxLen) {
            text.push_back(char(key));
            full = false;
        } else {
            full = true;
        }
    }
    if (!redraw) {
        // Shown once: the prompt with the result.
        std::string line = prefix;
        if (fullShown && prompt.fullText) line += std::string(prompt.fullText) + " ";
        line += visiblePart(text, false, prompt, width);
        Console::write(line.c_str());
    }
    // Also written when input ended, so that later output starts on a fresh line.
    Console::write("\n");
    return text.size();
}

// A missing index, a value of another kind or a null text all give an empty string.
std::string textValue(FormatArgs values, size_t index) {
    if (index >= values.size()) return std::string();
    const FormatArg& a = values.begin()[index];
    return a.kind == FormatArg::Kind::Text && a.text ? a.text : std::string();
}

// Missing or non-numeric values count as 0, so a progress message with too few values can still be
// drawn.
double realValue(FormatArgs values, size_t index) {
    if (index >= values.size()) return 0;
    const FormatArg& a = values.begin()[index];
    switch (a.kind) {
    case FormatArg::Kind::Signed: return static_cast<double>(a.s);
    case FormatArg::Kind::Unsigned: return static_cast<double>(a.u);
    case FormatArg::Kind::Real: return a.r;
    default: return 0;
    }
}

uint64_t countValue(FormatArgs values, size_t index) {
    // Going through double keeps whole numbers exact up to 2^53; negative values become 0.
    const double v = realValue(values, index);
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// The message text formatted with the values from index first on.
std::string formatFrom(const char* format, FormatArgs values, size_t first) {
    // An index past the end is brought back to the size, which makes the span empty instead of
    // reaching beyond the values.
    if (first > values.size()) first = values.size();
    return FormatString(format, std::span<const FormatArg>(values.begin() + first, values.size() - first));
}

}  // namespace

// Drops the ended flag, so a caller sees ended input without any key as an unchanged text.
size_t ReadLine(std::string& text, size_t maxLen, const LinePrompt& prompt, size_t width) {
    bool ended = false;
    return editLine(text, maxLen, prompt, width, ended);
}

// ---- KYTUIConsole ----

KYTUIConsole::~KYTUIConsole() { startLine(); }

// The progress line is cleared first, then an open message gets its newline. Calling this with
// nothing open writes no newline.
void KYTUIConsole::startLine() {
    progressLine.clear();
    if (lineOpen) Console::write("\n");
    lineOpen = false;
}

void KYTUIConsole::emit(int code, const char* text, Role role, bool continuesLine) {
    // Recorded even when quiet suppresses the text, because OrderTime looks at the previous code
    // to decide whether it continues a line.
    lastMessage = code;
    if (quiet && role == Role::Info) return;
    if (continuesLine && lineOpen) {
        progressLine.clear();
    } else {
        startLine();
    }
    Console::write(text);
    // No newline is written here; the next startLine, progress or choose ends the line.
    lineOpen = true;
}

void KYTUIConsole::progress(int code, const std::string& name, const std::string& detail, double percent,
                            uint64_t bytesDone) {
    lastMessage = code;
    if (quiet) return;
    // Asked once: progress comes with every block.
    if (errorTerminal < 0) errorTerminal = Console::errorIsTerminal() ? 1 : 0;
    if (errorTerminal == 0) return;
    // A message still open is ended first, otherwise the redrawn progress would overwrite it.
    if (lineOpen) {
        Console::write("\n");
        lineOpen = false;
    }
    progressLine.show(name, detail, percent, bytesDone, waitedMs);
}

int32_t KYTUIConsole::confirmVolume(const char* fileName) {
    if (yesToAll) return 1;
    emit(0, FormatString(Texts::console(Texts::Console::VolumeQuestion), {fileName}).c_str(), Role::Question);
    // The cases are positions in "yna": y accepts this volume, a accepts this and all later ones,
    // and n refuses. Ended input selects n.
    switch (choose("yna")) {
    case 0: return 1;
    case 2: yesToAll = 1; return 1;
    default: return 0;
    }
}

int KYTUIConsole::choose(const char* letters) {
    const uint32_t start = tickCount();
    int index = -1;
    while (index < 0) {
        const int key = Console::readKey();
        if (key == Console::EndOfInput) {
            inputEnded = true;
            index = answerAtEndOfInput(letters);
            break;
        }
        const char c = lowerCase(key);
        // A zero character is excluded because strchr would find the terminator and return an
        // index behind the last letter.
        const char* p = c ? std::strchr(letters, c) : nullptr;
        if (p) index = int(p - letters);
    }
    waitedMs += tickCount() - start;
    // With an empty letter list a blank is echoed, since letters[index] would be the terminator
    // and cut off the newline.
    const char echo[3] = {letters[0] ? letters[index] : ' ', '\n', '\0'};
    progressLine.clear();
    Console::write(echo);
    lineOpen = false;
    // After an answer no message may count as a continuation of the one before the question.
    lastMessage = 0;
    return index;
}

// The buffer must hold PasswordCapacity bytes. It is zeroed in full and at most PasswordCapacity -
// 1 characters are copied in, so the password ends with a zero. Ended input without a key leaves
// it empty and gives PasswordEmpty.
int KYTUIConsole::askPassword(char* buffer) {
    emit(0, Texts::console(Texts::Console::PasswordIntro), Role::Question);
    startLine();
    std::memset(buffer, 0, PasswordCapacity);
    const LinePrompt prompt = {Texts::console(Texts::Console::PasswordPrefix),
                               Texts::console(Texts::Console::PasswordFull),
                               Texts::console(Texts::Console::PasswordFormat)};
    std::string typed;
    typed.reserve(PasswordCapacity);   // no reallocation leaves copies behind
    const uint32_t start = tickCount();
    bool ended = false;
    editLine(typed, PasswordCapacity - 1, prompt, 0, ended);
    waitedMs += tickCount() - start;
    std::memcpy(buffer, typed.data(), typed.size());
    wipe(typed);
    if (buffer[0] == '\0') return PasswordEmpty;
    // Virtual call: the base class accepts at once, while KYTUIEnc asks for the password a second
    // time.
    return confirmPassword(buffer) != 0 ? PasswordNotConfirmed : PasswordGiven;
}

// An open message or progress line is closed first, so that results don't run into it on a
// terminal.
void KYTUIConsole::print(const char* text) {
    startLine();
    Console::writeResult(text ? text : "");
}

int KYTUIConsole::confirmPassword(const char*) { return 0; }

uint32_t KYTUIConsole::editName(std::string&) { return 0; }

// ---- KYTUIEnc ----

void KYTUIEnc::message(int code, FormatArgs values) {
    char text[MessageCapacity];
    const char* format = Texts::encMessage(code);
    switch (code) {
    case EncMessage::Progress:
        // Value 0 is the name, the format sees the values from 1 on, and 3 and 4 are the
        // percentage and byte count; the order must match the sender's.
        progress(code, textValue(values, 0), formatFrom(format, values, 1), realValue(values, 3), countValue(values, 4));
        return;
    case EncMessage::Settings:
        // The settings message restarts the count of waiting time.
        waitedMs = 0;
        [[fallthrough]];
    case EncMessage::Cipher:
    case EncMessage::HiddenCipher:
    case EncMessage::Collecting:
    case EncMessage::WritingDirectory:
    case EncMessage::Compressing:
    case EncMessage::Sizes:
    case EncMessage::Volumes:
    case EncMessage::Speed:
    case EncMessage::Creating:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Info);
        return;
    case EncMessage::OrderTime:
        FormatText(text, sizeof text, format, values);
        // Joins the WritingDirectory line if that was the last message and its line is still open;
        // progress or a question in between gives it a line of its own.
        emit(code, text, Role::Info, lastMessage == EncMessage::WritingDirectory);
        return;
    case EncMessage::ReplaceQuestion:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Question);
        return;
    case EncMessage::FileDone:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Item);
        return;
    // Codes not listed above count as problems and appear even when quiet, so a new informational
    // code needs its own case.
    default:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Problem);
        return;
    }
}

int KYTUIEnc::confirmPassword(const char* password) {
    const LinePrompt prompt = {Texts::console(Texts::Console::ConfirmPrefix),
                               Texts::console(Texts::Console::PasswordFull),
                               Texts::console(Texts::Console::PasswordFormat)};
    std::string again;
    again.reserve(PasswordCapacity);
    const uint32_t start = tickCount();
    bool ended = false;
    editLine(again, PasswordCapacity - 1, prompt, 0, ended);
    waitedMs += tickCount() - start;
    // Compared before again is wiped. Input that ended without a key counts as a mismatch.
    const bool differs = ended || again != password;
    wipe(again);
    return differs ? 1 : 0;
}

// ---- KYTUIDec ----

void KYTUIDec::message(int code, FormatArgs values) {
    char text[MessageCapacity];
    const char* format = Texts::decMessage(code);
    switch (code) {
    case DecMessage::Progress:
        progress(code, textValue(values, 0), formatFrom(format, values, 1), realValue(values, 2), countValue(values, 3));
        return;
    case DecMessage::TestProgress:
        // Test progress carries no name, so each value sits one place earlier than in Progress.
        progress(code, std::string(), formatFrom(format, values, 0), realValue(values, 1), countValue(values, 2));
        return;
    case DecMessage::Settings:
        waitedMs = 0;
        [[fallthrough]];
    case DecMessage::Summary:
    case DecMessage::TestSettings:
    case DecMessage::TestBegins:
    case DecMessage::TestPassed:
    case DecMessage::SelectedSummary:
    case DecMessage::VerifyBegins:
    case DecMessage::VerifyPassed:
    case DecMessage::HiddenCipher:
    case DecMessage::CipherFound:
    case DecMessage::Encrypted:
    case DecMessage::TryingCipher:
    case DecMessage::Timing:
    case DecMessage::BytesWritten:
    case DecMessage::ExtractBegins:
    case DecMessage::Opening:
    case DecMessage::ArchiveVersion:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Info);
        return;
    case DecMessage::CreateTargetQuestion:
    case DecMessage::ExistsQuestion:
    case DecMessage::NoHeaderChecksumQuestion:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Question);
        return;
    case DecMessage::Extracted:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Item);
        return;
    default:
        FormatText(text, sizeof text, format, values);
        emit(code, text, Role::Problem);
        return;
    }
}

uint32_t KYTUIDec::editName(std::string& name) {
    const LinePrompt prompt = {Texts::console(Texts::Console::RenamePrefix),
                               Texts::console(Texts::Console::RenameFull), ""};
    // The editor redraws from the start of the line and would overwrite a message left open there.
    startLine();
    const uint32_t start = tickCount();
    try {
        // Typed on a terminal the offered name is edited; a piped line replaces it.
        std::string edited = Console::inputIsTerminal() ? name : std::string();
        bool ended = false;
        editLine(edited, NameEditCapacity, prompt, NameEditWidth, ended);
        // Ended input or an empty result leaves the offered name in place.
        if (!ended && !edited.empty()) name = std::move(edited);
    } catch (const std::bad_alloc&) {
        return 0;   // no memory: the name stays as it was
    }
    const uint32_t elapsed = tickCount() - start;
    waitedMs += elapsed;
    // The same time is added to waitedMs and returned; on the out-of-memory path neither happens.
    return elapsed;
}
