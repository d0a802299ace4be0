#pragma once
// The console implementation of the engine's user interface: keys, line
// editing, hidden password entry and the two message tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include "archive/UserInterface.h"

// Prompt of one kind of line input.
struct LinePrompt {
    const char* prefix;     // printed before the visible text; starts the line anew
    const char* fullText;   // shown once instead of the text when the buffer is full
    const char* format;     // hidden input: formatted with the count of characters typed
};

class KYTUIConsole : public KYTUI {
public:
    explicit KYTUIConsole(uint8_t yesToAllFlag) : yesToAll(yesToAllFlag) {}

    int32_t confirmVolume(const char* fileName) override;
    ~KYTUIConsole() override = default;
    int choose(const char* letters) override;
    int askPassword(char* buffer) override;
    void print(const char* text) override;
    using KYTUI::message;
    int confirmPassword(const char* password) override;
    uint32_t editName(std::string& name) override;

    int lastMessage = 0;     // code of the last message printed (0 after a question)
    uint8_t yesToAll;        // answer every volume question with yes

protected:
    // Prints a formatted message: lead is '\0' (nothing), '\n' or '\r';
    // clearFirst clears the current line before a '\r' message.
    void emit(int code, const char* text, char lead, bool clearFirst);
};

// Line editor: text holds the initial text and receives the result (at most
// maxLen characters). width 0 hides the input. Returns the length.
size_t ReadLine(std::string& text, size_t maxLen, const LinePrompt& prompt, size_t width);
// Carriage return and 79 blanks.
void ClearLine();
// The character count times, at most 79.
void PrintRule(char c, int count);

// The creator's interface: its messages and the password confirmation.
class KYTUIEnc : public KYTUIConsole {
public:
    explicit KYTUIEnc(uint8_t yesToAllFlag) : KYTUIConsole(yesToAllFlag) {}
    ~KYTUIEnc() override = default;
    void message(int code, FormatArgs values) override;
    using KYTUI::message;
    int confirmPassword(const char* password) override;
};

// The reader's interface: its messages and renaming of existing files.
class KYTUIDec : public KYTUIConsole {
public:
    explicit KYTUIDec(uint8_t yesToAllFlag) : KYTUIConsole(yesToAllFlag) {}
    ~KYTUIDec() override = default;
    void message(int code, FormatArgs values) override;
    using KYTUI::message;
    uint32_t editName(std::string& name) override;
};
