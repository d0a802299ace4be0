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

// Appends ".KYT" unless the name's last component already has an
// extension; a final dot is taken as an empty extension and gets "KYT".
void CompleteArchiveName(std::string& name);
// The archive name as meant: a name without an extension stands as it is
// when a file of exactly that name exists (when creating, only when that
// file is an archive, never one about to be packed); otherwise it is
// completed.
void ResolveArchiveName(std::string& name, bool creating);

// The short help (kyt alone), the long help (kyt help; plain: --help, all
// of it at once without the banner) and the version line (--version).
void ShowShortHelp();
void ShowLongHelp(const char* defaultsPath, bool plain);
void ShowVersion();
