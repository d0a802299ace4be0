// Runs one console dialogue and prints its outcome on a line of its own:
//   password-enc <expected>   creator's password entry with confirmation
//   password-dec <expected>   reader's password entry
//   edit <name>               reader's rename prompt
//   choose <letters>          one key choice
//   volume <n>                n volume questions
//   interrupt <file>          registers file for cleanup, waits for a key in raw mode
//   fault <file>              registers file for cleanup, then crashes
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/KYTUI.h"
#include "platform/Console.h"
#include "platform/Signals.h"

namespace {

// On standard output, where the tests read it.
void outcome(const std::string& text) { Console::writeResult(("\n" + text + "\n").c_str()); }

int password(KYTUIConsole& ui, const char* expected) {
    char buffer[PasswordCapacity];
    const int r = ui.askPassword(buffer);
    outcome("RESULT=" + std::to_string(r) + (std::strcmp(buffer, expected) == 0 ? " MATCH" : " DIFFERENT"));
    return 0;
}

int waitForSignal(const char* file, bool crash) {
    std::ofstream(file) << "partial";
    registerCleanupPath(file);
    outcome("READY PID=" + std::to_string(::getpid()));
    if (crash) std::raise(SIGSEGV);
    Console::readKey();
    outcome("NO SIGNAL");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandlers("Interrupted.", "Fault.");
    if (argc < 3) return 2;
    const std::string what = argv[1];
    if (what == "password-enc") {
        KYTUIEnc ui(0);
        return password(ui, argv[2]);
    }
    if (what == "password-dec") {
        KYTUIDec ui(0);
        return password(ui, argv[2]);
    }
    if (what == "edit") {
        KYTUIDec ui(0);
        std::string name = argv[2];
        ui.editName(name);
        outcome("NAME=" + name);
        return 0;
    }
    if (what == "choose") {
        KYTUIDec ui(0);
        outcome("CHOICE=" + std::to_string(ui.choose(argv[2])));
        return 0;
    }
    if (what == "volume") {
        KYTUIDec ui(0);
        std::string answers;
        for (int i = 0; i < std::atoi(argv[2]); ++i)
            answers += std::to_string(ui.confirmVolume(("vol" + std::to_string(i)).c_str()));
        outcome("VOLUMES=" + answers);
        return 0;
    }
    if (what == "interrupt") return waitForSignal(argv[2], false);
    if (what == "fault") return waitForSignal(argv[2], true);
    return 2;
}
