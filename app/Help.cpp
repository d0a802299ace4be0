// The help screens, written to standard output. When both standard input
// and standard output are a terminal they wait for a key between parts;
// otherwise everything is printed without waiting.
#include <string>

#include "app/Entry.h"
#include "platform/Format.h"
#include "app/Options.h"
#include "app/Texts.h"
#include "platform/Console.h"

namespace {

bool pagedOnTerminal() { return Console::inputIsTerminal() && Console::outputIsTerminal(); }

// Shows prompt and waits for a key; true unless it was q. The prompt is
// wiped afterwards.
bool waitForMore(const char* prompt) {
    const std::string text = prompt;
    Console::writeResult(text.c_str());
    const int key = Console::readKey();
    std::string wipe(text.size() + 2, ' ');
    wipe.front() = '\r';
    wipe.back() = '\r';
    Console::writeResult(wipe.c_str());
    return key != 'q' && key != 'Q';
}

}  // namespace

void ShowShortHelp() {
    PrintBanner(VersionString(ProgramVersion));
    Console::writeResult(Texts::shortHelp(0));
    if (pagedOnTerminal()) {
        Console::writeResult("\n");
        if (!waitForMore(Texts::shortHelp(1))) return;
    }
    Console::writeResult(Texts::shortHelp(2));
}

void ShowLongHelp(const char* defaultsPath, bool asked) {
    const bool paged = !asked && pagedOnTerminal();
    if (!asked) PrintBanner(VersionString(ProgramVersion));
    for (int page = 0; page < Texts::LongHelpPages; ++page) {
        if (page > 0 && paged) {
            Console::writeResult("\n");
            if (!waitForMore(Texts::longHelpPrompt())) return;
        }
        const char* text = Texts::longHelpPage(page);
        Console::writeResult(page == Texts::LongHelpPages - 1 ? FormatString(text, {defaultsPath}).c_str() : text);
    }
}

void ShowVersion() {
    const std::string program = VersionString(ProgramVersion);
    const std::string line = FormatString(Texts::word(Texts::Word::VersionLine), {program, VersionString(ArchiveFormatVersion)});
    Console::writeResult(("kyt " + line).c_str());
}
