/*
 * Holds the program's texts in packed tables and hands them out by number. Each group is one
 * string literal whose entries end in \0; pack turns it into a constant at compile time, a
 * MessageTable is built from that on first use, and the accessors at the end turn an enum value or
 * message code into an index. Only its position ties a text to its number, so entries, enums and
 * codes must change together. Entries with % fields are format strings, and their callers must
 * pass arguments of the right kind in the same order.
 */
#include "app/Texts.h"

#include "crypto/TextPack.h"

namespace Texts {
namespace {

// Indexed by the Word enum. Adjacent literals are joined into one string, so only the \0 separates
// entries: leave one out and two texts merge, and every later Word gets the text after its own.
// Keeping each \0 at the end of its own literal also stops a digit that starts the next entry from
// being read as part of the escape.
constexpr auto PackedWords = TextPack::pack(
    "KYT archiver \0"
    "Release\0"
    "Block-sorting compressor and archiver\0"
    "Help\0"
    "*\0"
    ".kytdefs\0"
    "Interrupted: the program stopped.\0"
    "Internal fault: the program stopped.\0"
    "--help\0"
    "--version\0"
    "%s (archive format %s)\n\0");

// Indexed by the Parse enum. Most limits and option letters are typed into the sentences (-b1 to
// -b63, -j1 to -j64, 768 characters), so a change in the parser does not reach them by itself; the
// volume size limits are passed in as arguments instead. The long help states the block, worker
// and volume ranges again.
constexpr auto PackedParse = TextPack::pack(
    "Unknown command '%s'. Type kyt help for help.\0"
    "Unknown command '%c'. The commands are c, x, l, i, t and v.\0"
    "The test command takes no file names: %s\0"
    "Invalid option %s. Type kyt help for help.\0"
    "Not enough memory.\0"
    "Unexpected '%c' in %s: give each option as an argument of its own.\0"
    "The block size must be -b1 to -b63.\0"
    "The volume size must be %u to %u KiB.\0"
    "Unknown block filling '%c': use -ad, -ab or -af.\0"
    "Unknown checksum '%c': use n, r, c, a, s, m, 1 or 2.\0"
    "Unknown method '%c': use -m1, -m2 or -m3.\0"
    "Unknown cipher '%c': use a, b, c, d, s or t.\0"
    "Unknown solid mode '%c': use -on, -oa, -of, -oz or -os (lower case).\0"
    "Data-type detection is off (-ub).\0"
    "Unknown path mode '%c': use -pn or -pr.\0"
    "-t needs a directory, as in -tout.\0"
    "-@ inside a response file is ignored.\0"
    "-x needs a pattern, as in -x*.tmp.\0"
    "No archive name given.\0"
    "Cannot open the defaults file %s.\0"
    "Cannot open the response file %s.\0"
    "A response file line is longer than 768 characters; its rest is read as a new line.\0"
    "The worker count must be -j1 to -j64.\0");

// Indexed by the Console enum. The questions end in a space and not a line end, so that the answer
// is typed on the same line. The two speed texts expect a value already divided by their unit: for
// 2621440 bytes per second the progress line passes 2.5 and shows 2.5 MiB/s, and for 524288 it
// passes 512 and shows 512 KiB/s.
constexpr auto PackedConsole = TextPack::pack(
    "Next volume: %s. Go on? (y)es, (n)o, (a)ll: \0"
    "Password needed. Type it and press Enter; it is not shown.\0"
    "Password: \0"
    "[too long]\0"
    "(%u characters typed)\0"
    "Type it again: \0"
    "New name: \0"
    "[the name cannot be longer]\0"
    "%.1f MiB/s\0"
    "%.0f KiB/s\0"
    "%s left\0");

// Index = message code; unused codes hold a placeholder.
constexpr auto PackedEnc = TextPack::pack(
    "-\0"
    "Not enough memory.\0"
    "No files to add.\0"
    "The existing archive was kept.\0"
    "No password: it was empty, cancelled or not typed the same twice.\0"
    "Cannot read the size, time or attributes of %s.\0"
    "Too many files.\0"
    "The cipher key could not be set up.\0"
    "Cannot create or replace the archive %s: %s.\0"
    "Creating the archive failed.\0"
    "Cannot read %s.\0"
    "Error writing the archive: %s.\0"
    "Method %s, blocks of %.1f MiB, %s, about %.0f MiB of memory.\0"
    "The archive %s exists. Replace it? (y/n) \0"
    "Encryption: %s.\0"
    "Encryption: %s, not named in the archive.\0"
    "Collecting files...\0"
    "Writing the directory...\0"
    "-\0"
    " (files ordered in %.2f s)\0"
    "The content analysis failed; the files are grouped by name only.\0"
    "Compressing...\0"
    "Block %u, %.3f bits/byte\0"
    "%.U bytes in, %.U bytes out: %.2f%% of the input.\0"
    "Written to %u volume files.\0"
    "%.3f bits per byte, %.0f KiB/s.\0"
    "Creating %s\0"
    "Added %s (%.U KiB)\0"
    "Some names lost characters the name alphabet cannot hold.\0"
    "Some names were cut to 512 characters.\0"
    "The volume %s was declined: the archive was not completed.\0"
    "Cannot read the folder %s; it was left out.\0"
    "The path %s is too long to open; it was left out.\0"
    "Cannot examine %s; it was left out.\0"
    "The name %s holds a backslash, which an archive name cannot keep; it was left out.\0"
    "%s is longer than an archive name can be (512 characters); it was left out.\0"
    "Nothing matches %s.\0"
    "Two different files would be stored as %s: %s and %s.\0"
    "Not stored: %u links to folders (not followed), %u special files, %u empty folders.\0"
    "Some files were left out (named above); the archive holds the rest.\0");

// Indexed by message code from 0, with a "-" holding the place of codes 0, 28 and 36. These must
// stay: without entry 28, code 29 would no longer give the size mismatch but the "Done in" text,
// whose fields need other arguments. New messages therefore go at the end or into a placeholder.
// The last three entries carry their own line end, unlike the others, so a caller that adds one
// would print an empty line after them.
constexpr auto PackedDec = TextPack::pack(
    "-\0"
    "Extracted %s (%.U KiB)\0"
    "The archive %s does not exist.\0"
    "%u entries, %.U bytes.\0"
    "Not enough memory, or the archive stream could not be set up.\0"
    "The directory of the archive is damaged.\0"
    "Cancelled.\0"
    "The archive is damaged.\0"
    "The operation failed.\0"
    "Method %s, blocks of %.1f MiB, about %.0f MiB of memory.\0"
    "A volume file is missing or was declined.\0"
    "Cannot write %s: %s.\0"
    "Checksums: %s over the directory, %s over the data.\0"
    "The archive has no directory checksum.\0"
    "Testing the stored checksums; the data is not decoded...\0"
    "Testing block %u\0"
    "Test passed: all stored checksums match (the data was not decoded; v does that).\0"
    "This is not a KYT archive.\0"
    "The archive header is invalid.\0"
    "This archive has format version %s, which this program cannot read.\0"
    "The archive is encrypted with %s.\0"
    "Trying %s...\0"
    "The cipher key could not be set up.\0"
    "Wrong password.\0"
    "The directory %s does not exist. Create it? (y/n) \0"
    "Block %u\0"
    "%s exists. Replace it? (y)es (n)o (a)ll (q)uit (r)ename (e) skip all existing: \0"
    "Cannot delete the existing file %s; it is skipped.\0"
    "-\0"
    "The size of the data does not match the directory.\0"
    "Done in %.2f s, %.0f KiB/s.\0"
    "%.U bytes written.\0"
    "Extracting...\0"
    "Cannot open the archive %s: %s.\0"
    "Opening %s\0"
    "Archive format version %s.\0"
    "-\0"
    "Reading stopped in the volume file %s.\0"
    "Checksum error in block %u.\0"
    "The archive has no data checksum: damaged data may go unnoticed.\0"
    "Without a directory checksum the archive cannot be tested; verify it with v.\0"
    "The archive has no directory checksum. Go on? (y/n) \0"
    "Skipped %s\0"
    "%u of %u entries selected, %.U of %.U bytes.\0"
    "Verifying: every block is decoded and its data checked...\0"
    "Verify passed: every block was decoded and its data checked; no errors found.\0"
    "The archive is encrypted with a cipher it does not name; the password is tried with each.\0"
    "The hidden cipher is %s.\0"
    "The archive ends early, inside its directory: it is truncated, or the directory is damaged.\0"
    "The archive ends early, inside block %u: it is truncated, or the block is damaged.\0"
    "Cannot create the folder %s: %s.\0"
    "The archive is damaged in block %u.\0"
    "Extraction stopped at block %u, in %s. Entries extracted: %u, not extracted: %u.\0"
    "The archive ends early, at its end record: it is truncated, or the end record is damaged.\0"
    "The end record does not match the blocks: the archive is damaged.\0"
    "First entry affected: %s.\0"
    "No entry matches %s.\0"
    "%u selected entries were not written.\0"
    "Skipped %s. Cannot create the folder %s: %s.\n\0"
    "Skipped %s. Cannot write it: %s.\n\0"
    "Skipped %s: it is the archive being read or one of its volumes.\n\0");

// Three parts by index: 0 the usage, 1 the key prompt, 2 the examples. The prompt has no line end,
// so the examples start with one to get off its line.
constexpr auto PackedShortHelp = TextPack::pack(
    "\nUsage: kyt <command> [options] <archive> [files...]\n"
    "\n"
    "Commands: c create, x extract, l list, i info, t test, v verify.\n"
    "Type kyt help for all options.\n\0"
    "Press a key for examples, q to skip.\0"
    "\nExamples:\n"
    "  kyt c docs docs          pack the folder docs and all below it into docs.KYT\n"
    "  kyt c safe -m3 -ca *.txt best method, AES encryption (asks for a password)\n"
    "  kyt x docs -tout         extract docs.KYT into the folder out\n"
    "  kyt l docs               list the contents of docs.KYT\n\0");

// Five pages, index 0 to 4, and then the prompt at index 5. A page ends only at a \0, so a new
// page needs its own and LongHelpPages must grow with it; otherwise the prompt accessor would
// return a page. The last page has a %s for the path of the defaults file and must go through
// formatting; the other pages hold no percent sign. By the sizes given here, -b<n> means (n + 1) /
// 2 MiB: -b1 is 1, the default -b5 is 3 and -b63 is 32.
constexpr auto PackedLongHelp = TextPack::pack(
    "\nUsage: kyt <command> [options] <archive> [files...]\n"
    "\n"
    "The command comes first; options, the archive name and file names follow in\n"
    "any order, each option as an argument of its own. The first name is the\n"
    "archive: \".KYT\" is added when it has no extension and no file of exactly\n"
    "that name exists. The others are files, folders (taken with everything below\n"
    "them) or patterns with * and ?, matched without regard to case. With no file\n"
    "names c takes the files of the current folder (with -r also those below it);\n"
    "the other commands take every entry.\n"
    "\n"
    "Commands\n"
    "  c   create an archive\n"
    "  x   extract files\n"
    "  l   list the contents\n"
    "  i   show information about the archive\n"
    "  t   test the archive (directory and block checksums, no decoding)\n"
    "  v   verify the archive: decode everything and check it\n\0"
    "\nCompression\n"
    "  -m1 -m2 -m3   method: basic, improved (default) or advanced\n"
    "  -b1 to -b63   block size of 1 to 32 MiB in steps of 0.5 MiB (default -b5)\n"
    "  -ad -ab -af   block filling: plain, adaptive or adaptive with media (default)\n"
    "  -on -oa -of -oz -os\n"
    "                file order and grouping: by size with one file per group,\n"
    "                content analysis, file name extension, analysis and extension\n"
    "                (default), or one solid group by size\n"
    "  -ub           no data-type detection\n"
    "  -d            no stream buffers (saves 2 MiB of memory)\n"
    "  -j<n>         n worker threads, 1 to 64 (default: every core, as memory allows)\n\0"
    "\nArchive\n"
    "  -c            encrypt with a cipher chosen at random\n"
    "  -ca -cb -cc -cd -cs -ct\n"
    "                encrypt with AES, Blowfish, CAST-128, triple DES, Serpent or\n"
    "                Twofish (a password is asked for)\n"
    "  -s            do not store which cipher was used\n"
    "  -h<x>[:<y>]   checksums over the directory (x) and the data (y); one letter\n"
    "                sets both: n none, r CRC-16 (default), c CRC-32, a Adler-32,\n"
    "                s sum, m MD5, 1 SHA-1, 2 SHA-256\n"
    "  -u<n>         split into volumes of n KiB (64 to 1048576)\n"
    "  -fc -fb -fa   names in the compact, extended or automatic alphabet\n"
    "  -fl -fu       store and extract names in lower or upper case\n"
    "  -pn -pr       store names only, or relative paths (default)\n\0"
    "\nOther options\n"
    "  -r            take files from subfolders too\n"
    "  -x<pattern>   leave out files that match the pattern\n"
    "  -t<dir>       extract into the folder dir\n"
    "  -y            answer yes to every question\n"
    "  -v            name each file while working\n"
    "  -ic           go on extracting after a block checksum error\n"
    "  -ns           never start another program version for older archives\n"
    "  -@<file>      read more arguments from a file, one argument per line\n"
    "  -@@           read arguments from the defaults file beside the program\n"
    "  -q            quiet: no banner and no progress, only questions, warnings,\n"
    "                errors and results\n\0"
    "\nExit status\n"
    "  0    the command succeeded\n"
    "  1    the command failed (it says what it did not do)\n"
    "  2    command-line error\n"
    "  255  start-up failure, or ended by a fatal signal or an interrupt\n"
    "\n"
    "Results (the listing of l, the report of i) go to standard output; the\n"
    "banner, progress, questions, warnings and errors to standard error.\n"
    "The defaults file read by -@@ is %s.\n\0"
    "Press a key for the next page, q to stop.\0");

// Built on the first call and kept for the rest of the run. A local static is set up once even if
// threads call together, and it does not depend on the order in which files initialise their
// globals. With one function for each table, asking for a word does not build the help texts.
const TextPack::MessageTable& words() {
    static const TextPack::MessageTable table(PackedWords);
    return table;
}
const TextPack::MessageTable& parseTexts() {
    static const TextPack::MessageTable table(PackedParse);
    return table;
}
// Progress redraws come through here several times a second; after the first call they only look
// up an entry.
const TextPack::MessageTable& consoleTexts() {
    static const TextPack::MessageTable table(PackedConsole);
    return table;
}
const TextPack::MessageTable& encTexts() {
    static const TextPack::MessageTable table(PackedEnc);
    return table;
}
const TextPack::MessageTable& decTexts() {
    static const TextPack::MessageTable table(PackedDec);
    return table;
}
const TextPack::MessageTable& shortHelpTexts() {
    static const TextPack::MessageTable table(PackedShortHelp);
    return table;
}
const TextPack::MessageTable& longHelpTexts() {
    static const TextPack::MessageTable table(PackedLongHelp);
    return table;
}

// The sign is tested before the cast, since -1 as size_t would become a huge index. The result for
// a negative index is an empty string rather than null, so it can be printed or formatted as it
// is.
const char* entry(const TextPack::MessageTable& table, int index) {
    return index < 0 ? "" : table[static_cast<size_t>(index)];
}

}  // namespace

// The enum value is used directly as the index, here and in the next two accessors, so enumerators
// must stand in the order of the entries and count from 0.
const char* word(Word id) { return entry(words(), static_cast<int>(id)); }
const char* parse(Parse id) { return entry(parseTexts(), static_cast<int>(id)); }
const char* console(Console id) { return entry(consoleTexts(), static_cast<int>(id)); }
// Code 0 means no message and gives an empty string instead of the "-" stored there. The other
// placeholders are not filtered: encoder code 18 gives "-", as do decoder codes 28 and 36 below.
const char* encMessage(int code) { return code == 0 ? "" : entry(encTexts(), code); }
const char* decMessage(int code) { return code == 0 ? "" : entry(decTexts(), code); }
const char* shortHelp(int part) { return entry(shortHelpTexts(), part); }
// The upper test keeps the prompt, which shares the table, from being returned as a page: page 4
// is the exit status, while 5 and above give an empty string, as negative numbers do through
// entry.
const char* longHelpPage(int page) { return page >= LongHelpPages ? "" : entry(longHelpTexts(), page); }
// Pages count from 0, so LongHelpPages itself is the index just after the last page, where the
// prompt stands.
const char* longHelpPrompt() { return entry(longHelpTexts(), LongHelpPages); }

}  // namespace Texts
