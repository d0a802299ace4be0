/*
 * Takes the program from start-up to its exit status. kytMain records the executable and arguments
 * in globals, installs the signal handlers and builds the defaults path, then passes the arguments
 * without the program name to runCommand. That parses them, prints the banner unless quiet and
 * calls the registered runner. The outcome and the runner's result come back separately, and
 * exitStatus combines them.
 */
#include "app/Entry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "app/Options.h"
#include "app/Texts.h"
#include "platform/Console.h"
#include "platform/ExePath.h"
#include "platform/Signals.h"
#include "platform/TimeZone.h"

namespace {

ProcessGlobals globals;
CommandRunners runners = {nullptr, nullptr};

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitStartFailure = 255;

// The executable's directory (up to its last '/', '\' or ':') with the
// defaults file's name.
std::string defaultsFilePath(const std::string& exe) {
    const size_t cut = exe.find_last_of("/\\:");
    // The cut keeps the separator: "/opt/bin/kyt" gives "/opt/bin/". Without one the directory is
    // empty and the defaults file name stays relative.
    const std::string dir = cut == std::string::npos ? std::string() : exe.substr(0, cut + 1);
    return dir + Texts::word(Texts::Word::DefaultsFile);
}

int exitStatus(RunOutcome outcome, int result) {
    switch (outcome) {
    case RunOutcome::HelpShown: return ExitSuccess;
    case RunOutcome::ParseFailed: return ExitUsage;
    case RunOutcome::Ran: return result == 0 ? ExitSuccess : ExitFailure;
    }
    return ExitFailure;
}

}  // namespace

const ProcessGlobals& processGlobals() { return globals; }

void setCommandRunners(const CommandRunners& r) { runners = r; }

void PrintBanner(const char* versionText) {
    const size_t versionLength = std::strlen(versionText);
    // On a narrower terminal the rules and the title line fit its width:
    // the padding shrinks first, then the description goes.
    const int terminal = Console::errorIsTerminal() ? Console::errorColumns() - 1 : 79;
    // Limits the width to 1..79: 60 columns give 59, while a reported 0 gives -1 and becomes 1. A
    // negative value converted to size_t would ask for an enormous rule.
    const size_t columns = size_t(terminal < 79 ? (terminal > 0 ? terminal : 1) : 79);
    std::string title = "<<";
    title += Texts::word(Texts::Word::Title);
    title += versionText;
    title += ' ';
    title += Texts::word(Texts::Word::ShortWord);
    const std::string description = Texts::word(Texts::Word::Description);
    // Version texts of up to ten characters are filled to a common width, so a length of 4 gets 7
    // blanks and 10 gets 1.
    const size_t padding = versionLength <= 10 ? 11 - versionLength : 0;
    if (title.size() + padding + description.size() + 2 <= columns) {
        title.append(padding, ' ');
        title += description;
    } else if (title.size() + 1 + description.size() + 2 <= columns) {
        title += ' ';
        title += description;
    }
    title += ">>";
    const std::string rule(columns, '-');
    Console::write((rule + "\n" + title + "\n" + rule + "\n").c_str());
}

int runCommand(int argc, const char* const* argv, const char* defaultsPath, RunOutcome* outcome) {
    Options options;
    bool helpShown = false;
    if (ParseOptions(argc, argv, options, defaultsPath, &helpShown) != ParseOk) {
        if (outcome) *outcome = helpShown ? RunOutcome::HelpShown : RunOutcome::ParseFailed;
        return -2;
    }
    if (outcome) *outcome = RunOutcome::Ran;
    if (!options.quiet) {
        PrintBanner(VersionString(ProgramVersion));
        if (options.noSpecialDetection)
            Console::write((std::string(Texts::parse(Texts::Parse::NoDetectionNotice)) + "\n").c_str());
    }
    // Every command except create goes to the read runner, which tells them apart by
    // options.command.
    int (*runner)(Options&) = options.command == CommandCreate ? runners.create : runners.read;
    return runner ? runner(options) : -1;
}

int kytMain(int argc, char** argv) {
    std::atexit(Console::restoreTerminal);
    std::string defaults;
    try {
        globals.executablePath = executablePath(argc > 0 ? argv[0] : nullptr);
        // argv[0] now points into the global string, so executablePath must not be changed after
        // this.
        if (argc > 0) argv[0] = globals.executablePath.data();
        globals.argc = argc;
        globals.argv = argv;
        installSignalHandlers(Texts::word(Texts::Word::Interrupted), Texts::word(Texts::Word::Fault));
        captureTimeZone();
        defaults = defaultsFilePath(globals.executablePath);
    } catch (const std::bad_alloc&) {
        return ExitStartFailure;
    }

    RunOutcome outcome = RunOutcome::ParseFailed;
    int result = 0;
    try {
        result = runCommand(argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, defaults.c_str(), &outcome);
    } catch (const std::bad_alloc&) {
        Console::write((std::string(Texts::parse(Texts::Parse::NoMemory)) + "\n").c_str());
        // Memory may run out while outcome is still ParseFailed; Ran with -1 makes the exit status
        // 1 instead of 2.
        outcome = RunOutcome::Ran;
        result = -1;
    }
    return exitStatus(outcome, result);
}
