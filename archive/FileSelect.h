#pragma once
// Choosing files: collection from command-line patterns with recursion and
// exclusions, wildcard matching, directory creation, and file metadata
// (size, DOS date-time in local standard time, attributes).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

// Largest number of files an archive can hold.
constexpr uint64_t MaxCollectedFiles = 4294901760u;

enum CollectResult : int {
    CollectOk = 0,
    CollectNothingFound = 1,
    CollectOutOfMemory = 2,
    CollectTooMany = 3,
};

// What a collection left out, each by its path.
struct CollectReport {
    std::vector<std::string> unreadableFolders;   // could not be listed (no rights, ...)
    std::vector<std::string> pathsTooLong;        // the system cannot open them
    std::vector<std::string> unexamined;          // could not be examined for another reason
    std::vector<std::string> unusableNames;       // hold a '\', read here as a separator
    std::vector<std::string> emptyPatterns;       // command-line patterns that found no file
    uint64_t linkedFolders = 0;                   // links to folders, not followed
    uint64_t specialFiles = 0;                    // matching entries that are no regular files
    uint64_t emptyFolders = 0;                    // folders without any entry
    uint64_t ownFiles = 0;                        // the archive's own files, never taken

    // True when some file or folder was left out that the user should hear of
    // by name.
    bool leftOutByName() const;
};

// The archive being written and the files that belong to it, which a
// collection must never take: the archive, its volumes (`stem.000`, ...)
// and their temporary files (`name.<digits>.tmp`), all in the archive's
// folder, recognised by that folder's identity and the names.
class OwnFiles {
public:
    explicit OwnFiles(const std::string& archiveName);
    // True for a file called `name` in the folder of identity `folder`.
    bool holds(const platform::FileIdentity& folder, const std::string& folderPath, const std::string& name) const;

private:
    bool known = false;
    platform::FileIdentity folder;
    std::string base;   // the archive's own name
    std::string stem;   // the name up to and with its last '.'
};

// True for a file that starts as every volume after an archive's first one.
bool IsVolumeFile(const std::string& path);

// Collects the files the patterns name (in pattern order), each batch less
// the paths that match an exclusion pattern. `paths` is replaced. With a
// report, what was left out is added to it; with own files, those are
// never collected. With `statuses`, it is replaced by each path's status as
// the collection found it.
int CollectFiles(const std::vector<std::string>& patterns,
                 const std::vector<std::string>& excludes, bool recurse,
                 std::vector<std::string>& paths, CollectReport* report = nullptr,
                 const OwnFiles* own = nullptr, std::vector<platform::FileStatus>* statuses = nullptr);

// A command-line pattern split into the directory searched and the name
// pattern searched for there.
struct PreparedPattern {
    bool hasDirectory = false;   // false: the current directory, no prefix
    std::string directory;       // prefix of every path found, ends in a separator
    std::string name;            // name pattern
    bool recurse = false;
};
// An existing directory named without wildcards is searched for "*.*",
// recursively unless the pattern ends with a separator; anything else is
// split at its last '/' or '\'.
PreparedPattern PreparePattern(const std::string& pattern, bool recurse);

// Counts (out null) or collects the files matching `namePattern` in
// `directory` (null: the current directory; otherwise it ends with a
// separator and prefixes every path) and, when recursing, below it. Names
// match without regard to ASCII case.
// Returns the count; limit + 1 means out of memory, limit + 2 more than
// `limit` files. With `statuses` (and out), each file's status is added
// beside its path.
uint64_t FindMatching(const std::string* directory, const std::string& namePattern,
                      std::vector<std::string>* out, bool recurse, uint64_t limit,
                      CollectReport* report = nullptr, const OwnFiles* own = nullptr,
                      std::vector<platform::FileStatus>* statuses = nullptr);

// Wildcard match of texts already lower-cased with '/' separators: '*' any
// run (also across '/'), '?' one character; "*" and "*.*" match everything,
// and "*.*" at the end also matches a remainder without a dot.
bool WildcardMatch(std::string_view name, std::string_view pattern);
// WildcardMatch after lower-casing both texts and turning '\' into '/'.
bool MatchPath(std::string_view path, std::string_view pattern);
// True for the patterns that match every name and path.
bool MatchesEverything(std::string_view pattern);

// Creates every missing directory along `path` (the whole path included).
// Non-zero when some creation failed; the walk goes on after a failure.
int MakeDirectories(const std::string& path);

bool IsDirectory(const std::string& path);
bool IsFile(const std::string& path);
// Size of a file; 0 when absent.
uint64_t FileSize(const std::string& path);

// ------------------------------------------------------------ metadata

// Whole-hour offset of local standard time: sign 0 none, 1 east of UTC,
// 2 west of UTC.
struct ZoneOffset {
    uint32_t hours = 0;
    int sign = 0;
};

struct FileInfo {
    uint64_t size = 0;
    uint32_t time = 0;         // DOS date-time, local standard time
    uint8_t attributes = 0;    // bit 0 read-only, 1 hidden, 2 system
};

// Metadata as stored in archives from a file's status.
FileInfo FileInfoOf(const platform::FileStatus& status);
// Metadata as stored in archives; false for a missing path or a directory.
// Without a zone argument the offset captured at start-up is used.
bool GetFileInfo(const std::string& path, FileInfo& info);
bool GetFileInfo(const std::string& path, FileInfo& info, ZoneOffset zone);
// Restores a stored time and attributes; failures are ignored.
void SetFileInfo(const std::string& path, uint32_t time, uint8_t attributes);
void SetFileInfo(const std::string& path, uint32_t time, uint8_t attributes, ZoneOffset zone);
// The same on a file just created for writing (the zone captured at
// start-up); createdMode as platform::setOpenFileAttributes takes it.
void SetOpenFileInfo(int fd, uint32_t time, uint8_t attributes, int& createdMode);

// DOS date-time arithmetic on whole hours, with the Gregorian leap rules.
uint32_t AddHours(uint32_t dosTime, uint32_t hours);
uint32_t SubtractHours(uint32_t dosTime, uint32_t hours);

// Conversions between seconds since 1970 (UTC) and DOS date-time fields
// without any zone shift. Seconds are truncated to even and clamped to
// 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
uint32_t SecondsToDosTime(int64_t seconds);
// False when the DOS fields do not form a valid date and time.
bool DosTimeToSeconds(uint32_t dosTime, int64_t& seconds);
