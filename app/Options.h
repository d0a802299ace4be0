#pragma once
// Command-line parsing into the run's settings, and the help screens.
#include <string>
#include "archive/Settings.h"

// Parse results.
enum ParseResult : int {
    ParseOk = 0,
    ParseBadValue = 1,      // a wrong option value, or help was shown
    ParseFatal = 2,
    ParseUsageError = 3,
};

// Fills options from the arguments (program name excluded). defaultsPath is
// the file read for "-@@". Prints its own messages. helpShown, when given,
// is set when a help screen was shown (the result is then 1).
int ParseOptions(int argc, const char* const* argv, Options& options, const char* defaultsPath,
                 bool* helpShown = nullptr);

// Appends ".KYT" unless the name's last component already has an extension.
void CompleteArchiveName(std::string& name);

void ShowShortHelp();
void ShowLongHelp();
