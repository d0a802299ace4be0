#pragma once
// Process entry: start-up, banner and command dispatch.
#include <cstdint>
#include <string>
#include "archive/Version.h"

struct Options;


// Kept by the entry for the whole run; read by the version hand-off.
struct ProcessGlobals {
    std::string executablePath;   // full path of the running executable
    int argc = 0;                 // arguments, program name included
    char** argv = nullptr;        // argv[0] replaced by executablePath
};
const ProcessGlobals& processGlobals();

void PrintBanner(const char* versionText);

enum class RunOutcome { Ran, HelpShown, ParseFailed };

// Parses the arguments (program name excluded), runs the command and
// returns its result, or -2 when parsing failed or help was shown; outcome,
// when given, tells these cases apart (a runner may return -2 too).
int runCommand(int argc, const char* const* argv, const char* defaultsPath,
               RunOutcome* outcome = nullptr);

// The runners runCommand dispatches to. main sets the archive engine's;
// tests may set their own. A missing runner fails the command (-1).
struct CommandRunners {
    int (*create)(Options&);
    int (*read)(Options&);
};
void setCommandRunners(const CommandRunners& runners);

// The whole program: start-up, banner, runCommand. Returns the process
// exit status: 0 success, 1 the command failed, 2 command-line error,
// 255 start-up failure.
int kytMain(int argc, char** argv);
