/*
 * Checks whether an archive was written in another format version and, if so, runs the program of
 * that version on it. HandOffVersion reads the header, derives the sibling's path from the running
 * executable and the version, asks the user unless assumeYes is set, and passes the original
 * arguments on. It relies on the process globals that kytMain fills beforehand.
 */
#include "app/HandOff.h"

#include "app/Entry.h"
#include "archive/Format.h"
#include "archive/Settings.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Process.h"
#include "stream/DiskIO.h"

std::string SiblingProgramPath(const std::string& executablePath, uint16_t version) {
    size_t at = executablePath.find_last_of('/');
    std::string dir = at == std::string::npos ? std::string() : executablePath.substr(0, at + 1);
    std::string digits;
    // Copies up to the first blank and leaves out the dots, so a text like "1.23 x" gives "123".
    for (const char* v = VersionString(version & 0x0FFF); *v != 0 && *v != ' '; ++v)
        if (*v != '.') digits += *v;
    return dir + "kyt" + digits;
}

namespace {

// Reads keys until y or n, and echoes the answer; an ended input counts as n.
bool askYesNo() {
    bool yes = false;
    for (;;) {
        const int key = Console::readKey();
        if (key == 'y' || key == 'Y') yes = true;
        if (yes || key == Console::EndOfInput || key == 'n' || key == 'N') break;
    }
    Console::write(yes ? "y\n" : "n\n");
    return yes;
}

void say(const std::string& text) { Console::write(text.c_str()); }

}  // namespace

int HandOffVersion(const Options& options) {
    uint8_t bytes[ArchiveHeaderSize];
    uint32_t got = 0;
    {
        // The inner block destroys the DiskIO object before a sibling program is started.
        DiskIO file(0);
        if (file.open(platform::nativePath(options.archiveName).c_str()) != 0) return HandOffNotNeeded;
        // A read may deliver less than asked, so reading goes on until the header is full or
        // nothing comes; got then tells the decoder how much is valid.
        while (got < ArchiveHeaderSize) {
            uint32_t k = file.read(bytes + got, ArchiveHeaderSize - got);
            if (k == 0) break;
            got += k;
        }
    }
    ArchiveHeader header;
    // Version 0 is a damaged header, which the reader reports itself.
    if (DecodeArchiveHeader(bytes, got, header) != HeaderOtherVersion || header.version == 0) return HandOffNotNeeded;

    const ProcessGlobals& globals = processGlobals();
    std::string sibling = SiblingProgramPath(globals.executablePath, header.version);
    say(FormatString("%s was written by version %s of this program.\n", {options.archiveName,
                                                                          VersionString(header.version)}));
    if (!options.assumeYes) {
        say(FormatString("Run %s to read it (y/n)? ", {sibling}));
        if (!askYesNo()) return 1;
    }
    if (!isExecutableFile(sibling.c_str())) {
        say(FormatString("%s is not available.\n", {sibling}));
        return 1;
    }
    std::vector<std::string> args;
    args.push_back(sibling);
    // Starts at 1 because the sibling's path has taken the place of the program name.
    for (int i = 1; i < globals.argc; ++i) args.emplace_back(globals.argv[i]);
    if (header.version >= 911) args.emplace_back("-ns");
    Console::flush();
    return runProgram(sibling.c_str(), args) == 0 ? 0 : 1;
}
