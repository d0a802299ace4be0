/*
 * Turns the argument list into an Options object. The first argument selects the command or a help
 * screen; after it, options may stand anywhere among the names, of which the first is the archive
 * and the rest are files. ArgumentReader supplies the arguments one by one, OptionParser handles
 * those with a leading dash, and the first result other than ParseOk ends the parse. Defaults and
 * the archive name's extension are settled last, when the command and all names are known.
 */
#include "app/Options.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "app/ArgumentReader.h"
#include "platform/Format.h"
#include "app/Texts.h"
#include "archive/Format.h"
#include "crypto/Random.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"

namespace {

using Texts::Parse;

char lowerCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lowerCase(a[i]) != lowerCase(b[i])) return false;
    return true;
}

void report(Parse id, FormatArgs values = {}) {
    Console::write((FormatString(Texts::parse(id), values) + "\n").c_str());
}

// Position of c (case folded unless exact) in letters, or -1.
int letterIndex(const char* letters, char c, bool exact = false) {
    // strchr would match the terminator for a zero character and give an index behind the last
    // letter.
    if (c == '\0') return -1;
    // Just c is folded, so letters must be in lower case unless exact is set.
    const char* p = std::strchr(letters, exact ? c : lowerCase(c));
    return p ? int(p - letters) : -1;
}

// Whole rest of the argument as a decimal number; false when it is empty,
// holds anything else or exceeds limit.
bool parseDecimal(const char* s, uint32_t limit, uint32_t& value) {
    if (*s == '\0') return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + uint64_t(*s - '0');
        // Checked after each digit, so v can't overflow however long the text is. With limit 63,
        // "640" fails at 64. On failure value is left untouched.
        if (v > limit) return false;
    }
    value = uint32_t(v);
    return true;
}

// True when the file starts with the archive signature.
bool isArchive(const std::string& path) {
    unsigned char head[3] = {0, 0, 0};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A file shorter than the three bytes compared is no archive.
    return got == sizeof head && std::memcmp(head, ArchiveSignature, sizeof head) == 0;
}

// The remainder 0..5 plus 1 gives 1..6, the same numbers that cipher() assigns to its six letters.
int randomCipher() { return int(randomWord() % 6) + 1; }

// Parses one option argument ("-..."). Returns a ParseResult.
class OptionParser {
public:
    explicit OptionParser(Options& o) : options(o) {}

    int parse(const std::string& argument) {
        // arg points into the caller's string, which parseArguments reuses for the next argument,
        // so it is valid just during this call.
        arg = argument.c_str();
        length = argument.size();
        pos = 2;
        int result = length < 2 ? ParseUsageError : dispatch(lowerCase(arg[1]));
        // Anything a handler leaves unread is an error: "-rx" fails at x. Handlers that take the
        // whole rest set pos to length to pass this check.
        if (result == ParseOk && pos < length) {
            report(Parse::TrailingCharacters, {unsigned(uint8_t(arg[pos])), arg});
            result = ParseBadValue;
        }
        // Usage errors are reported here once, while handlers report their other failures
        // themselves.
        if (result == ParseUsageError) report(Parse::UsageError, {arg});
        return result;
    }

private:
    // The value letter after the option letter; pos moves past it.
    char value() {
        const char c = pos < length ? arg[pos] : '\0';
        if (c) ++pos;
        return c;
    }

    // A one-letter value chosen from letters into target; bad letters are
    // reported with message bad.
    template <typename T>
    int choice(const char* letters, T& target, Parse bad, bool exact = false) {
        const char c = value();
        if (!c) return ParseUsageError;
        const int i = letterIndex(letters, c, exact);
        if (i < 0) {
            report(bad, {unsigned(uint8_t(c))});
            return ParseBadValue;
        }
        // The position in letters is the stored value, so "-af" stores 2 from "dbf". Reordering
        // the letters changes what the options mean.
        target = T(i);
        return ParseOk;
    }

    int dispatch(char letter) {
        switch (letter) {
        case 'a': return choice("dbf", options.blockFill, Parse::BadBlockFill);
        case 'b': return blockSize();
        case 'c': return cipher();
        case 'd': options.bufferSize = 0; return ParseOk;
        case 'f': return nameForm();
        case 'h': return checksums();
        case 'i': return flagWithLetter('c', options.continueOnChecksumError, 1);
        case 'j': return workerCount();
        case 'm': return choice("123", options.method, Parse::BadMethod);
        case 'n': return flagWithLetter('s', options.versionHandOff, 0);
        // The letters are matched exactly here: "-on" is accepted, "-oN" is not.
        case 'o': return choice("nafzs", options.solidMode, Parse::BadSolidMode, true);
        case 'p': return choice("nr", options.pathMode, Parse::BadPathMode);
        case 'q': options.quiet = 1; return ParseOk;
        case 'r': options.recurse = 1; return ParseOk;
        case 's': options.hideCipher = 1; return ParseOk;
        case 't': return targetDir();
        case 'u': return volumes();
        case 'v': options.verbose = 1; return ParseOk;
        case 'x': return exclude();
        case 'y': options.assumeYes = 1; return ParseOk;
        case '@': return nestedResponseFile();
        default: return ParseUsageError;
        }
    }

    int flagWithLetter(char expected, uint8_t& flag, uint8_t setTo) {
        // A missing value comes back as a zero character, matches no expected letter and so ends
        // as a usage error.
        if (lowerCase(value()) != expected) return ParseUsageError;
        flag = setTo;
        return ParseOk;
    }

    int blockSize() {
        uint32_t n = 0;
        pos = length;
        if (!parseDecimal(arg + 2, 63, n) || n < 1) {
            report(Parse::BadBlockSize);
            return ParseBadValue;
        }
        // Stored one lower than typed: "-b16" gives 15, and the range 1..63 becomes 0..62.
        options.blockSizeCode = uint8_t(n - 1);
        return ParseOk;
    }

    int workerCount() {
        uint32_t n = 0;
        pos = length;
        if (!parseDecimal(arg + 2, MaxWorkerCount, n) || n < 1) {
            report(Parse::BadWorkerCount);
            return ParseBadValue;
        }
        // The number is narrowed to eight bits, so MaxWorkerCount must not exceed 255.
        options.workers = uint8_t(n);
        return ParseOk;
    }

    int cipher() {
        // A bare "-c" picks one of the six ciphers at random; a letter picks by position, a giving
        // 1 and t giving 6.
        if (pos >= length) {
            options.cipher = randomCipher();
            return ParseOk;
        }
        const char c = value();
        const int i = letterIndex("abcdst", c);
        if (i < 0) {
            report(Parse::BadCipher, {unsigned(uint8_t(c))});
            return ParseBadValue;
        }
        options.cipher = i + 1;
        return ParseOk;
    }

    // Alphabet and case are separate settings but one argument sets one of them, so both need two
    // arguments, such as "-fa -fu".
    int nameForm() {
        switch (lowerCase(value())) {
        case 'a': options.nameAlphabet = 2; return ParseOk;
        case 'b': options.nameAlphabet = 1; return ParseOk;
        case 'c': options.nameAlphabet = 0; return ParseOk;
        case 'l': options.nameCase = 1; return ParseOk;
        case 'u': options.nameCase = 2; return ParseOk;
        default: return ParseUsageError;
        }
    }

    // -h<x>[[:]<y>]
    int checksums() {
        static const char kinds[] = "nrcasm12";
        uint8_t first = 0;
        int r = choice(kinds, first, Parse::BadChecksum);
        if (r != ParseOk) return r;
        // Without a second letter both checksums are the same. "-hc" gives 2 and 2, "-hcs" and
        // "-hc:s" give 2 and 4, and "-hc:" is a usage error.
        uint8_t second = first;
        if (pos < length) {
            const bool colon = arg[pos] == ':';
            if (colon) ++pos;
            if (colon && pos >= length) return ParseUsageError;
            r = choice(kinds, second, Parse::BadChecksum);
            if (r != ParseOk) return r;
        }
        // Stored after both letters are accepted, so a bad second letter changes neither option.
        options.headerChecksum = first;
        options.dataChecksum = second;
        return ParseOk;
    }

    int targetDir() {
        pos = length;
        if (length == 2) {
            report(Parse::NoTargetDir);
            return ParseFatal;
        }
        options.targetDir = arg + 2;
        return ParseOk;
    }

    int volumes() {
        if (length > 2 && lowerCase(arg[2]) == 'b') {
            // Places pos behind the b, so that parse still reports any characters after it.
            pos = 3;
            options.noSpecialDetection = 1;
            return ParseOk;
        }
        pos = length;
        uint32_t n = 0;
        if (!parseDecimal(arg + 2, MaxVolumeKiB, n) || n < MinVolumeKiB) {
            report(Parse::BadVolumeSize, {MinVolumeKiB, MaxVolumeKiB});
            return ParseBadValue;
        }
        options.volumeSize = n;
        return ParseOk;
    }

    int exclude() {
        pos = length;
        if (length == 2) {
            report(Parse::NoPattern);
            return ParseFatal;
        }
        options.addExclude(arg + 2);
        return ParseOk;
    }

    // "-@..." only reaches the parser from inside a response file.
    int nestedResponseFile() {
        pos = length;
        if (!nestedNoticeShown) report(Parse::NestedResponseFile);
        nestedNoticeShown = true;
        // The line is skipped and parsing goes on; the notice appears once per parser, however
        // many such lines follow.
        return ParseOk;
    }

    Options& options;
    const char* arg = "";
    size_t length = 0;
    size_t pos = 0;
    bool nestedNoticeShown = false;
};

int nextArgument(ArgumentReader& reader, std::string& argument) {
    int r;
    // Again means a file was opened, closed or not found, so the loop hides response files from
    // the callers.
    while ((r = reader.next(argument)) == ArgumentReader::Again) {
    }
    return r;
}

// The first argument: the help keyword or a command letter.
int parseCommand(const std::string& first, Options& options, const char* defaultsPath, bool& helpShown) {
    const bool helpOption = first == Texts::word(Texts::Word::HelpOption);
    if (helpOption || equalsIgnoringCase(first, Texts::word(Texts::Word::HelpKeyword))) {
        // The option form prints the screen without banner or pauses; the keyword form has the
        // banner and may wait between pages.
        ShowLongHelp(defaultsPath, helpOption);
        helpShown = true;
        // Help ends the parse with a failure code, and helpShown is what lets runCommand tell it
        // from a real error.
        return ParseBadValue;
    }
    if (first == Texts::word(Texts::Word::VersionOption)) {
        ShowVersion();
        helpShown = true;
        return ParseBadValue;
    }
    if (first.size() > 1) {
        report(Parse::CommandTooLong, {first});
        return ParseBadValue;
    }
    const char letter = first.empty() ? '\0' : first[0];
    // The position becomes the command number, so the letter order must agree with the Command
    // constants. An empty argument gives -1 and is reported as unknown.
    const int command = letterIndex("cxlitv", letter);
    if (command < 0) {
        report(Parse::UnknownCommand, {unsigned(uint8_t(letter))});
        return ParseBadValue;
    }
    options.command = command;
    if (command >= CommandList) options.bufferSize = 0;
    return ParseOk;
}

int parseArguments(ArgumentReader& reader, Options& options, const char* defaultsPath, bool& helpShown) {
    std::string argument;
    if (nextArgument(reader, argument) != ArgumentReader::Ready) {
        ShowShortHelp();
        helpShown = true;
        return ParseBadValue;
    }
    // The command may itself come from a response file, because the reader has already replaced a
    // leading "-@name" by its lines.
    int result = parseCommand(argument, options, defaultsPath, helpShown);
    if (result != ParseOk) return result;

    OptionParser optionParser(options);
    bool haveArchive = false;
    while (result == ParseOk && nextArgument(reader, argument) == ArgumentReader::Ready) {
        if (argument.empty()) continue;   // an empty argument names nothing
        if (argument[0] == '-') {
            result = optionParser.parse(argument);
        } else if (!haveArchive) {
            options.archiveName = argument;
            haveArchive = true;
        } else if (options.command == CommandTest) {
            report(Parse::TestWithFiles, {argument});
            result = ParseFatal;
        } else {
            options.addFile(argument);
        }
    }
    if (result != ParseOk) return result;
    // Commands other than test get the default pattern when no file was named.
    if (options.command != CommandTest && options.files.empty())
        options.addFile(Texts::word(Texts::Word::DefaultPattern));
    if (!haveArchive) {
        report(Parse::NoArchiveName);
        return ParseFatal;
    }
    // Done after the loop: the name must be known, and creating treats an existing file
    // differently from reading.
    ResolveArchiveName(options.archiveName, options.command == CommandCreate);
    return ParseOk;
}

}  // namespace

// On failure options may already be partly filled and should not be used. Running out of memory
// becomes ParseFatal, and helpShown is written in either case when given.
int ParseOptions(int argc, const char* const* argv, Options& options, const char* defaultsPath,
                 bool* helpShown) {
    bool help = false;
    int result;
    try {
        ArgumentReader reader(argv, argc, defaultsPath);
        result = parseArguments(reader, options, defaultsPath, help);
    } catch (const std::bad_alloc&) {
        report(Parse::NoMemory);
        result = ParseFatal;
    }
    if (helpShown) *helpShown = help;
    return result;
}

void CompleteArchiveName(std::string& name) {
    static const char extension[] = ".KYT";
    const size_t n = name.size();
    if (n > 0 && name[n - 1] == '.' && n >= 2 && name[n - 2] != '/' && name[n - 2] != '\\' && name[n - 2] != '.') {
        name += extension + 1;   // "docs." (as completed by a shell) means docs.KYT
        return;
    }
    // Nothing stands after the last separator, so "out/" becomes "out/.KYT".
    if (n == 0 || name[n - 1] == '/' || name[n - 1] == '\\') {
        name += extension;
        return;
    }
    // Looks for a dot in the last path part: "a.b/c" stops at the slash and becomes "a.b/c.KYT".
    // Index 0 is not examined, so ".profile" becomes ".profile.KYT".
    for (size_t i = n - 1; i > 0; --i) {
        const char c = name[i];
        if (c == '.') return;
        if (c == '/' || c == '\\') break;
    }
    name += extension;
}

void ResolveArchiveName(std::string& name, bool creating) {
    const std::string path = platform::nativePath(name);
    // An existing file keeps its name when reading. When creating it must also begin with the
    // archive signature; an ordinary file "docs" leads to "docs.KYT" instead.
    if (platform::pathKind(path) == platform::PathKind::RegularFile && (!creating || isArchive(path))) return;
    CompleteArchiveName(name);
}
