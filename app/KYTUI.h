#pragma once
// The console implementation of the engine's user interface: keys, line
// editing, hidden password entry and the two message tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include "app/ProgressLine.h"
#include "archive/UserInterface.h"

// Prompt of one kind of line input.
struct LinePrompt {
    const char* prefix;     // printed before the visible text
    const char* fullText;   // shown once instead of the text when the buffer is full
    const char* format;     // hidden input: formatted with the count of characters typed
};

// The console: messages, progress and questions on standard error, results
// on standard output. Every message is a line of its own; progress is one
// line redrawn in place, and only on a terminal.
class KYTUIConsole : public KYTUI {
public:
    // quiet: no informational messages and no progress, only questions,
    // warnings, errors and results.
    explicit KYTUIConsole(uint8_t yesToAllFlag, bool quietFlag = false) : yesToAll(yesToAllFlag), quiet(quietFlag) {}
    ~KYTUIConsole() override;

    int32_t confirmVolume(const char* fileName) override;
    // Echoes the answer (also one given by the end of input) after the question.
    int choose(const char* letters) override;
    int askPassword(char* buffer) override;
    // Results: written to standard output.
    void print(const char* text) override;
    using KYTUI::message;
    int confirmPassword(const char* password) override;
    uint32_t editName(std::string& name) override;

    int lastMessage = 0;     // code of the last message (0 after a question)
    uint8_t yesToAll;        // answer every volume question with yes

protected:
    enum class Role {
        Info,       // left out when quiet
        Item,       // a file done (-v)
        Problem,    // a warning or an error
        Question,   // the answer follows on the same line
    };
    // Writes a message on a line of its own; continuesLine appends it to
    // the line the previous message left open.
    void emit(int code, const char* text, Role role, bool continuesLine = false);
    // Progress: name, detail, percent done and bytes done; drawn only on a
    // terminal and when not quiet.
    void progress(int code, const std::string& name, const std::string& detail, double percent, uint64_t bytesDone);
    // Clears the progress line and ends an open message line.
    void startLine();

    bool quiet;

private:
    bool lineOpen = false;
    int errorTerminal = -1;  // whether standard error is a terminal, once asked (-1 before)
    ProgressLine progressLine;
};

// Line editor: text holds the initial text and receives the result (at most
// maxLen characters). width 0 hides the input. When keys are typed on a
// terminal the line is redrawn after each key; otherwise it is shown once,
// when it is complete. A line that input ends before its newline counts as
// typed. Returns the length.
size_t ReadLine(std::string& text, size_t maxLen, const LinePrompt& prompt, size_t width);

// The creator's interface: its messages and the password confirmation.
class KYTUIEnc : public KYTUIConsole {
public:
    explicit KYTUIEnc(uint8_t yesToAllFlag, bool quietFlag = false) : KYTUIConsole(yesToAllFlag, quietFlag) {}
    ~KYTUIEnc() override = default;
    void message(int code, FormatArgs values) override;
    using KYTUI::message;
    int confirmPassword(const char* password) override;
};

// The reader's interface: its messages and renaming of existing files.
class KYTUIDec : public KYTUIConsole {
public:
    explicit KYTUIDec(uint8_t yesToAllFlag, bool quietFlag = false) : KYTUIConsole(yesToAllFlag, quietFlag) {}
    ~KYTUIDec() override = default;
    void message(int code, FormatArgs values) override;
    using KYTUI::message;
    // On a terminal the name is edited; from a pipe the line read replaces
    // it (an empty line keeps it).
    uint32_t editName(std::string& name) override;
};
