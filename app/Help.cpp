// The two help screens. On a terminal they wait for a key between parts;
// with input from elsewhere everything is printed without waiting.
#include "app/KYTUI.h"
#include "app/Options.h"
#include "app/Texts.h"
#include "platform/Console.h"

namespace {

// True unless the user pressed q to stop.
bool waitForMore() {
    if (!Console::inputIsTerminal()) return true;
    const int key = Console::readKey();
    ClearLine();
    return key != 'q' && key != 'Q';
}

}  // namespace

void ShowShortHelp() {
    Console::write(Texts::shortHelp(0));
    if (Console::inputIsTerminal()) Console::write(Texts::shortHelp(1));
    if (!waitForMore()) return;
    Console::write(Texts::shortHelp(2));
}

void ShowLongHelp() {
    Console::write(Texts::longHelpPage(0));
    for (int page = 1; page < Texts::LongHelpPages; ++page) {
        if (Console::inputIsTerminal()) {
            Console::write("\n");
            Console::write(Texts::longHelpPrompt());
            if (!waitForMore()) return;
        }
        Console::write("\r");
        PrintRule('-', 79);
        Console::write(Texts::longHelpPage(page));
    }
}
