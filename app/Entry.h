#pragma once
// Process entry: start-up, banner and command dispatch.
#include <cstdint>
#include <string>

struct Options;

constexpr uint16_t ProgramVersion = 970;
constexpr uint16_t ArchiveFormatVersion = 969;
constexpr uint16_t VersionBetaFlag = 0x1000;

// Kept by the entry for the whole run; read by the version hand-off.
struct ProcessGlobals {
    std::string executablePath;   // full path of the running executable
    int argc = 0;                 // arguments, program name included
    char** argv = nullptr;        // argv[0] replaced by executablePath
};
const ProcessGlobals& processGlobals();

// "0.970", "0.970 beta": bits 0..11 the version times 1000, bit 12 beta.
// The text lives in one static buffer overwritten by each call.
const char* VersionString(uint16_t version);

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
