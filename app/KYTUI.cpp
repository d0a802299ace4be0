#include "app/KYTUI.h"

#include <cstring>
#include <new>

#include "app/Texts.h"
#include "platform/Clock.h"
#include "platform/Console.h"

namespace {

constexpr size_t MessageCapacity = 1024;
constexpr int LineColumns = 79;

char lowerCase(int key) {
    return (key >= 'A' && key <= 'Z') ? char(key - 'A' + 'a') : char(key);
}

// The answer given when input has ended: "no", else "quit", else the last.
int answerAtEndOfInput(const char* letters) {
    const char* p = std::strchr(letters, 'n');
    if (!p) p = std::strchr(letters, 'q');
    const size_t n = std::strlen(letters);
    return p ? int(p - letters) : (n > 0 ? int(n - 1) : 0);
}

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// What the line editor shows for the current text.
std::string visiblePart(const std::string& text, bool full, const LinePrompt& prompt, size_t width) {
    if (full) return prompt.fullText ? prompt.fullText : "";
    if (width == 0) return FormatString(prompt.format ? prompt.format : "", {unsigned(text.size())});
    if (text.size() <= width) return text;
    if (width <= 3) return text.substr(text.size() - width);
    std::string shown = "...";
    shown.append(text, text.size() - (width - 3), std::string::npos);
    return shown;
}

// The line editor; ended is set when input ended before the line did.
size_t editLine(std::string& text, size_t maxLen, const LinePrompt& prompt, size_t width, bool& ended) {
    ended = false;
    bool full = false;
    if (text.size() > maxLen) {
        text.resize(maxLen);
        full = true;
    }
    size_t shownBefore = 0;
    for (;;) {
        const std::string visible = visiblePart(text, full, prompt, width);
        // A blank and a backspace wipe the character a deletion leaves; a
        // longer previous display (the full-buffer text) is wiped entirely.
        const size_t blanks = shownBefore > visible.size() ? shownBefore - visible.size() : 1;
        std::string line = prompt.prefix ? prompt.prefix : "";
        line += visible;
        line.append(blanks, ' ');
        line.append(blanks, '\b');
        Console::write(line.c_str());
        shownBefore = visible.size();

        const int key = Console::readKey();
        if (key == Console::EndOfInput) {
            ended = true;
            return text.size();
        }
        if (key == Console::KeySpecial) {
            full = false;
        } else if (key == Console::KeyBackspace) {
            if (!text.empty()) text.pop_back();
            full = false;
        } else if (key == '\n' || key == '\r') {
            return text.size();
        } else if (key < 32) {
            // Other control keys would only upset the display.
        } else if (text.size() < maxLen) {
            text.push_back(char(key));
            full = false;
        } else {
            full = true;
        }
    }
}

// Pads the first line of text with blanks to the full line width.
void padToLine(char* text, size_t capacity) {
    const size_t lineEnd = std::strcspn(text, "\n");
    if (lineEnd >= size_t(LineColumns)) return;
    const size_t pad = size_t(LineColumns) - lineEnd;
    const size_t length = std::strlen(text);
    if (length + pad + 1 > capacity) return;
    std::memmove(text + lineEnd + pad, text + lineEnd, length - lineEnd + 1);
    std::memset(text + lineEnd, ' ', pad);
}

}  // namespace

size_t ReadLine(std::string& text, size_t maxLen, const LinePrompt& prompt, size_t width) {
    bool ended = false;
    return editLine(text, maxLen, prompt, width, ended);
}

void ClearLine() {
    char line[LineColumns + 2];
    line[0] = '\r';
    std::memset(line + 1, ' ', LineColumns);
    line[LineColumns + 1] = '\0';
    Console::write(line);
}

void PrintRule(char c, int count) {
    if (count <= 0) return;
    if (count > LineColumns) count = LineColumns;
    char line[LineColumns + 1];
    std::memset(line, c, size_t(count));
    line[count] = '\0';
    Console::write(line);
}

// ---- KYTUIConsole ----

int32_t KYTUIConsole::confirmVolume(const char* fileName) {
    if (yesToAll) return 1;
    print("\n");
    print(FormatString(Texts::console(Texts::Console::VolumeQuestion), {fileName}).c_str());
    lastMessage = 0;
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
        const char* p = c ? std::strchr(letters, c) : nullptr;
        if (p) index = int(p - letters);
    }
    waitedMs += tickCount() - start;
    return index;
}

int KYTUIConsole::askPassword(char* buffer) {
    print("\n");
    print(Texts::console(Texts::Console::PasswordIntro));
    lastMessage = 0;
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
    if (ended) wipe(typed);
    std::memcpy(buffer, typed.data(), typed.size());
    wipe(typed);
    if (buffer[0] == '\0') return PasswordEmpty;
    return confirmPassword(buffer) != 0 ? PasswordNotConfirmed : PasswordGiven;
}

void KYTUIConsole::print(const char* text) { Console::write(text ? text : ""); }

int KYTUIConsole::confirmPassword(const char*) { return 0; }

uint32_t KYTUIConsole::editName(std::string&) { return 0; }

void KYTUIConsole::emit(int code, const char* text, char lead, bool clearFirst) {
    if (clearFirst) ClearLine();
    if (lead) {
        const char s[2] = {lead, '\0'};
        Console::write(s, 1);
    }
    lastMessage = code;
    Console::write(text);
}

// ---- KYTUIEnc ----

void KYTUIEnc::message(int code, FormatArgs values) {
    char text[MessageCapacity];
    FormatText(text, sizeof text, Texts::encMessage(code), values);
    switch (code) {
    case EncMessage::OrderTime:
        emit(code, text, '\0', false);
        break;
    case EncMessage::Progress:
    case EncMessage::Sizes:
    case EncMessage::FileDone:
        emit(code, text, '\r', lastMessage != code);
        break;
    case EncMessage::Settings:
        waitedMs = 0;
        emit(code, text, '\n', false);
        break;
    default:
        emit(code, text, '\n', false);
        break;
    }
}

int KYTUIEnc::confirmPassword(const char* password) {
    ClearLine();
    const LinePrompt prompt = {Texts::console(Texts::Console::ConfirmPrefix),
                               Texts::console(Texts::Console::PasswordFull),
                               Texts::console(Texts::Console::PasswordFormat)};
    std::string again;
    again.reserve(PasswordCapacity);
    const uint32_t start = tickCount();
    bool ended = false;
    editLine(again, PasswordCapacity - 1, prompt, 0, ended);
    waitedMs += tickCount() - start;
    const bool differs = ended || again != password;
    wipe(again);
    return differs ? 1 : 0;
}

// ---- KYTUIDec ----

void KYTUIDec::message(int code, FormatArgs values) {
    char text[MessageCapacity];
    FormatText(text, sizeof text, Texts::decMessage(code), values);
    switch (code) {
    case DecMessage::Extracted:
    case DecMessage::TestProgress:
    case DecMessage::Progress:
    case DecMessage::Timing:
    case DecMessage::BytesWritten:
        emit(code, text, '\r', lastMessage != code);
        break;
    case DecMessage::TestPassed:
    case DecMessage::VerifyPassed:
    case DecMessage::CannotDelete:
    case DecMessage::Skipped:
    case DecMessage::SkippedNoFolder:
    case DecMessage::SkippedUnwritable:
    case DecMessage::SkippedArchive:
        padToLine(text, sizeof text);   // covers what the overwritten line showed
        emit(code, text, '\r', false);
        break;
    case DecMessage::ExistsQuestion:
        emit(code, text, '\r', false);
        break;
    case DecMessage::Settings:
        waitedMs = 0;
        emit(code, text, '\n', false);
        break;
    default:
        emit(code, text, '\n', false);
        break;
    }
}

uint32_t KYTUIDec::editName(std::string& name) {
    const LinePrompt prompt = {Texts::console(Texts::Console::RenamePrefix),
                               Texts::console(Texts::Console::RenameFull), ""};
    const uint32_t start = tickCount();
    try {
        std::string edited = name;
        bool ended = false;
        editLine(edited, NameEditCapacity, prompt, NameEditWidth, ended);
        if (!ended) name = std::move(edited);   // input ended: the name stays as it was
    } catch (const std::bad_alloc&) {
        return 0;   // no memory: the name stays as it was
    }
    const uint32_t elapsed = tickCount() - start;
    waitedMs += elapsed;
    return elapsed;
}
