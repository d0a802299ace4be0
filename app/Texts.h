#pragma once
// The user-facing texts of the entry, the option parser and the console.
// They are stored packed and unpacked on first use, one block per user.

namespace Texts {

// Words of the banner and names that are texts too.
enum class Word : int {
    Title,           // program title in the banner
    ShortWord,       // short word after the version
    Description,     // one-line description
    HelpKeyword,     // first argument that shows the long help
    DefaultPattern,  // selects every file
    DefaultsFile,    // name of the defaults file beside the executable
    Interrupted,     // interrupt handler
    Fault,           // fault handler
    HelpOption,      // command word that prints the whole help
    VersionOption,   // command word that prints the version
    VersionLine,     // program version, archive format version
};
const char* word(Word id);

// Messages of the option parser and the argument reader.
enum class Parse : int {
    CommandTooLong,      // the argument
    UnknownCommand,      // the letter
    TestWithFiles,       // the name
    UsageError,          // the whole argument
    NoMemory,
    TrailingCharacters,  // the character, the whole argument
    BadBlockSize,
    BadVolumeSize,       // 64, 1048576
    BadBlockFill,        // the character
    BadChecksum,         // the character
    BadMethod,           // the character
    BadCipher,           // the character
    BadSolidMode,        // the character
    NoDetectionNotice,
    BadPathMode,         // the character
    NoTargetDir,
    NestedResponseFile,
    NoPattern,
    NoArchiveName,
    DefaultsMissing,     // the path
    ResponseMissing,     // the file name
    LineTooLong,
    BadWorkerCount,
};
const char* parse(Parse id);

// Console prompts and questions.
enum class Console : int {
    VolumeQuestion,      // volume file name
    PasswordIntro,
    PasswordPrefix,
    PasswordFull,
    PasswordFormat,      // characters typed
    ConfirmPrefix,
    RenamePrefix,
    RenameFull,
    SpeedMiB,            // MiB per second
    SpeedKiB,            // KiB per second
    TimeLeft,            // clock text
};
const char* console(Console id);

// The creator's and the reader's numbered messages ("" for unknown codes).
const char* encMessage(int code);
const char* decMessage(int code);

// Help screens: the short help (text, key prompt, examples), five pages (the
// last formatted with the defaults file's path) and a prompt.
const char* shortHelp(int part);
const char* longHelpPage(int page);
const char* longHelpPrompt();
constexpr int LongHelpPages = 5;

}  // namespace Texts
