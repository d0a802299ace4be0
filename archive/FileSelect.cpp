/*
 * Turns path patterns into a list of files to archive, and carries time stamps and attributes
 * between the file system and a packed DOS form. CollectFiles drives the first half:
 * PreparePattern splits a pattern, MatchWalker walks the tree for it through FindMatching, and
 * removeExcluded thins that batch before the next pattern starts. The path list and the optional
 * status list run in parallel, so an entry dropped or moved in one must be dropped or moved in the
 * other. In the second half, times read from files go from seconds to packed date-time and are
 * then shifted to local time; writing runs the same steps backwards.
 */
#include "archive/FileSelect.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "archive/Format.h"
#include "platform/File.h"

#include "platform/FileSystem.h"
#include "platform/TimeZone.h"

// ------------------------------------------------------------ matching

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Only A to Z change. Bytes of multi-byte characters pass through untouched, so letters outside
// ASCII still match case-sensitively.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// WildcardMatch compares bytes exactly, so name and pattern must both go through here first:
// "Dir\A.TXT" and "dir/a.txt" then become equal.
std::string foldForMatching(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = c == '\\' ? '/' : asciiLower(c);
    return folded;
}

bool hasWildcard(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

// True when the pattern from `p` on is ".*" right after a '*', so that a
// name remainder without any dot also matches.
bool dotStarAfterStar(std::string_view pattern, size_t p) {
    return p > 0 && pattern[p - 1] == '*' && pattern.substr(p) == ".*";
}

}  // namespace

bool MatchesEverything(std::string_view pattern) { return pattern == "*" || pattern == "*.*"; }

// '?' takes exactly one byte and '*' any run, separators included. For name "abcbd" and pattern
// "a*bd", the star is first tried as empty: 'b' fits, but 'd' fails against 'c'. The star then
// takes "b", which fails at once, and then "bc", after which "bd" fits to the end. One backtrack
// point is enough, because a later star can absorb whatever an earlier one would have taken by
// growing.
bool WildcardMatch(std::string_view name, std::string_view pattern) {
    if (MatchesEverything(pattern)) return true;
    // Greedy matching with a single backtrack point at the last '*'.
    size_t n = 0, p = 0;
    size_t starPattern = std::string_view::npos, starName = 0;
    while (true) {
        // With "a*.*" and "abc", the star has just been passed and "bc" holds no dot, so the name
        // matches although the pattern's dot has no partner.
        if (dotStarAfterStar(pattern, p) && name.find('.', n) == std::string_view::npos) return true;
        if (p < pattern.size() && pattern[p] == '*') {
            starPattern = ++p;
            starName = n;
            continue;
        }
        if (n == name.size() && p == pattern.size()) return true;
        if (n < name.size() && p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n;
            ++p;
            continue;
        }
        // Gives up when there is no star to fall back on or the star has already taken the whole
        // name. Otherwise the star takes one more byte and matching resumes just behind it.
        if (starPattern == std::string_view::npos || starName >= name.size()) return false;
        p = starPattern;
        n = ++starName;
    }
}

// The pattern must cover the whole path, not just its last component: "*.txt" matches "dir/a.txt",
// but "a.txt" does not.
bool MatchPath(std::string_view path, std::string_view pattern) {
    return WildcardMatch(foldForMatching(path), foldForMatching(pattern));
}

// ----------------------------------------------------------- collection

PreparedPattern PreparePattern(const std::string& pattern, bool recurse) {
    PreparedPattern prepared;
    prepared.recurse = recurse;
    // A plain folder name stands for everything in it. "docs" becomes folder "docs/" with name
    // "*.*" and forces recursion, while "docs/" leaves recursion as the caller chose. The test for
    // an empty pattern must come first, since back() below needs a character.
    if (!pattern.empty() && !hasWildcard(pattern) && platform::isRealDirectory(pattern)) {
        prepared.hasDirectory = true;
        prepared.directory = pattern;
        prepared.name = "*.*";
        if (isSeparator(pattern.back())) {
            prepared.directory = pattern;
        } else {
            prepared.directory = pattern + '/';
            prepared.recurse = true;
        }
        return prepared;
    }
    const size_t split = pattern.find_last_of("/\\");
    if (split == std::string::npos) {
        prepared.name = pattern;
    } else {
        prepared.hasDirectory = true;
        prepared.directory = pattern.substr(0, split + 1);
        prepared.name = pattern.substr(split + 1);
    }
    return prepared;
}

namespace {

// Walks one directory tree for FindMatching; keeps the reusable buffers.
class MatchWalker {
public:
    MatchWalker(const std::string& namePattern, std::vector<std::string>* output, bool recursing,
                uint64_t maximum, CollectReport* leftOut, const OwnFiles* ownFiles,
                std::vector<platform::FileStatus>* statusesOut)
        : pattern(foldForMatching(namePattern)), out(output), recurse(recursing), limit(maximum),
          report(leftOut), own(ownFiles), statuses(statusesOut) {}

    // Searches `directory` (with its prefix as found in the paths) and below.
    // False when the walk must stop (limit passed or out of memory).
    bool walk(const std::string& directory, bool top) {
        platform::DirectoryScan scan;
        // A folder that cannot be listed is noted, but the walk still returns true, so its sibling
        // folders are searched. Only the limit ends the walk by a false result.
        if (!platform::scanDirectory(directory, scan)) {
            // A missing top folder means the pattern finds nothing, which is
            // reported for the pattern.
            if (!top || scan.error != ENOENT) noteUnreadable(directory, scan.error);
            return true;
        }
        noteLeftOut(directory, scan);
        // Two passes over the same listing: the folder's own files come first, then the
        // subfolders, so files of one folder stay together in the output.
        for (const platform::DirectoryItem& item : scan.items) {
            // The pattern is held against the bare file name, so it applies alike at every depth.
            if (item.isDirectory || !WildcardMatch(foldForMatching(item.name), pattern)) continue;
            if (own != nullptr && own->holds(scan.identity, directory, item.name)) {
                if (report != nullptr) ++report->ownFiles;
                continue;
            }
            // Tested before storing, so no more than `limit` paths are added. The count then
            // becomes limit + 2 as a signal, because limit + 1 is what FindMatching returns for
            // lack of memory. With a limit of 10, the eleventh match yields 12.
            if (count >= limit) {
                count = limit + 2;
                return false;
            }
            if (out != nullptr) {
                out->push_back(directory + item.name);
                if (statuses != nullptr) statuses->push_back(item.status);
            }
            ++count;
        }
        if (!recurse) return true;
        for (const platform::DirectoryItem& item : scan.items) {
            // The added '/' keeps the rule that a prefix is either empty or ends in a separator. A
            // false result passes up through all levels and leaves the signal in `count` intact.
            if (item.isDirectory && !walk(directory + item.name + '/', false)) return false;
        }
        return true;
    }

    // Files matched so far, or limit + 2 once the limit was passed. Own files that were skipped
    // are not included.
    uint64_t count = 0;

private:
    void noteUnreadable(const std::string& directory, int error) {
        if (report == nullptr) return;
        // The prefix is empty for a pattern without a folder, so "." is shown in its place.
        std::string shown = directory.empty() ? std::string(".") : directory;
        if (error == ENAMETOOLONG)
            report->pathsTooLong.push_back(std::move(shown));
        else
            report->unreadableFolders.push_back(std::move(shown));
    }

    // Entries of a listed folder that cannot become archive entries.
    void noteLeftOut(const std::string& directory, const platform::DirectoryScan& scan) {
        if (report == nullptr) return;
        if (scan.entries == 0) ++report->emptyFolders;
        // Linked folders matter only when recursing; otherwise no subfolder would have been
        // entered anyway.
        if (recurse) report->linkedFolders += scan.linkedDirectories.size();
        for (const std::string& name : scan.specialFiles)
            if (WildcardMatch(foldForMatching(name), pattern)) ++report->specialFiles;
        // These names are listed whether or not they fit the pattern, unlike the special files
        // above.
        for (const std::string& name : scan.unusableNames) report->unusableNames.push_back(directory + name);
        for (const std::string& name : scan.unexamined) {
            const std::string path = directory + name;
            // PATH_MAX counts the terminating null, so a path of exactly that length is already
            // too long.
            if (path.size() >= PATH_MAX)
                report->pathsTooLong.push_back(path);
            else
                report->unexamined.push_back(path);
        }
    }

    // Folded once in the constructor; names must be folded before they are compared with it.
    std::string pattern;
    std::vector<std::string>* out;
    bool recurse;
    uint64_t limit;
    CollectReport* report;
    const OwnFiles* own;
    std::vector<platform::FileStatus>* statuses;
};

// Empty text does not count as digits, so a name ending in a bare dot has no number.
bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `name` less a trailing ".<digits>.tmp", or the name itself.
std::string_view withoutTemporarySuffix(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    // "data.arc.4711.tmp" becomes "data.arc", while "data.tmp" stays whole because no digit group
    // precedes the suffix. The result is a view into the caller's text and must not outlive it.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return name;
    const std::string_view rest = name.substr(0, name.size() - suffix.size());
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || !allDigits(rest.substr(dot + 1))) return name;
    return rest.substr(0, dot);
}

}  // namespace

bool IsVolumeFile(const std::string& path) {
    const int fd = platform::fileOpenRead(platform::nativePath(path).c_str());
    if (fd < 0) return false;
    uint8_t start[sizeof VolumeSignature] = {};
    const int64_t got = platform::fileRead(fd, start, sizeof start);
    platform::fileClose(fd);
    // A file shorter than the signature gives a short read and is therefore no volume, as is one
    // that cannot be opened or read.
    return got == static_cast<int64_t>(sizeof start) && std::equal(start, start + sizeof start, VolumeSignature);
}

// Covers the report's lists of names, not its plain counters such as own files or empty folders.
bool CollectReport::leftOutByName() const {
    return !unreadableFolders.empty() || !pathsTooLong.empty() || !unexamined.empty() || !unusableNames.empty() ||
           !emptyPatterns.empty();
}

// Splits the archive's path for later comparison: "out/data.arc" gives folder "out/", base
// "data.arc" and stem "data.". A name without a dot, "data", also gets the stem "data.", so its
// volumes are recognised as "data.001" and so on.
OwnFiles::OwnFiles(const std::string& archiveName) {
    const std::string native = platform::nativePath(archiveName);
    const size_t slash = native.rfind('/');
    const std::string folderPath = slash == std::string::npos ? std::string(".") : native.substr(0, slash + 1);
    base = slash == std::string::npos ? native : native.substr(slash + 1);
    const size_t dot = base.rfind('.');
    stem = dot == std::string::npos ? base + '.' : base.substr(0, dot + 1);
    // The folder is remembered by identity rather than by text, so different spellings of its path
    // still compare equal. With no base name or no identity, `known` stays false and holds()
    // claims no file.
    known = !base.empty() && platform::fileIdentity(folderPath, folder);
}

bool OwnFiles::holds(const platform::FileIdentity& where, const std::string& folderPath,
                     const std::string& name) const {
    // The cheap folder comparison comes first, so files elsewhere cost no name parsing and no file
    // access.
    if (!known || !(where == folder)) return false;
    const std::string_view plain = withoutTemporarySuffix(name);
    if (plain == base) return true;
    // A volume of this name: only a file that starts as volumes do, so that
    // a user's own "name.001" is still collected.
    if (plain.size() < stem.size() + 3 || plain.substr(0, stem.size()) != stem ||
        !allDigits(plain.substr(stem.size())))
        return false;
    // A volume number has at least three digits at this point. "data.001.77.tmp" lost its
    // temporary suffix and is accepted by name alone; a plain "data.001" is opened and must begin
    // with the signature.
    return plain.size() != name.size() || IsVolumeFile(folderPath + name);
}

uint64_t FindMatching(const std::string* directory, const std::string& namePattern,
                      std::vector<std::string>* out, bool recurse, uint64_t limit, CollectReport* report,
                      const OwnFiles* own, std::vector<platform::FileStatus>* statuses) {
    // Matches are appended to `out`, so its old length is kept for undoing this call alone. The
    // return value is the number found, limit + 1 when memory ran out, or limit + 2 when there
    // were too many; in the last case the partial matches stay in `out` for the caller to drop.
    const size_t before = out != nullptr ? out->size() : 0;
    // Statuses belong to stored paths, so they are not kept when the call only counts.
    if (out == nullptr) statuses = nullptr;
    try {
        MatchWalker walker(namePattern, out, recurse, limit, report, own, statuses);
        walker.walk(directory != nullptr ? *directory : std::string(), true);
        return walker.count;
    } catch (const std::bad_alloc&) {
        if (out != nullptr) out->resize(before);
        // Memory may run out between storing a path and its status, leaving the lists unequal. The
        // minimum ensures that resize only shrinks and needs no new memory. Entries already made
        // in the report are not undone.
        if (statuses != nullptr) statuses->resize(std::min(statuses->size(), before));
        return limit + 1;
    }
}

namespace {

uint64_t findPrepared(const PreparedPattern& prepared, std::vector<std::string>* out, uint64_t limit,
                      CollectReport* report, const OwnFiles* own, std::vector<platform::FileStatus>* statuses) {
    return FindMatching(prepared.hasDirectory ? &prepared.directory : nullptr, prepared.name, out,
                        prepared.recurse, limit, report, own, statuses);
}

// Removes the excluded paths of one pattern's batch (from `first` on); a
// removed path is replaced by the batch's last one (their statuses alike,
// when kept).
void removeExcluded(std::vector<std::string>& paths, size_t first, const std::vector<std::string>& excludes,
                    std::vector<platform::FileStatus>* statuses) {
    if (excludes.empty()) return;
    std::vector<std::string> folded;
    folded.reserve(excludes.size());
    for (const std::string& exclude : excludes) folded.push_back(foldForMatching(exclude));
    // Starts at this pattern's batch, since earlier batches have already been tested.
    size_t i = first;
    while (i < paths.size()) {
        const std::string path = foldForMatching(paths[i]);
        const bool excluded = std::any_of(folded.begin(), folded.end(), [&](const std::string& x) {
            return WildcardMatch(path, x);
        });
        if (!excluded) {
            ++i;
            continue;
        }
        // The index stays put after a removal because the path moved in has not been tested yet:
        // removing "a" from a, b, c gives c, b, and "c" is examined next. Order within the batch
        // can therefore change. The check avoids moving a string onto itself, which would leave
        // its content unspecified.
        if (i + 1 != paths.size()) paths[i] = std::move(paths.back());
        paths.pop_back();
        if (statuses != nullptr) {
            (*statuses)[i] = statuses->back();
            statuses->pop_back();
        }
    }
}

}  // namespace

int CollectFiles(const std::vector<std::string>& patterns,
                 const std::vector<std::string>& excludes, bool recurse,
                 std::vector<std::string>& paths, CollectReport* report, const OwnFiles* own,
                 std::vector<platform::FileStatus>* statuses) {
    // Old contents are discarded first. A file found by two patterns is listed twice, as nothing
    // here merges duplicates.
    paths.clear();
    if (statuses != nullptr) statuses->clear();
    // One walk per pattern collects the paths and counts them: what a
    // counting walk first would find, the collecting one finds again.
    try {
        for (const std::string& pattern : patterns) {
            const PreparedPattern prepared = PreparePattern(pattern, recurse);
            const size_t first = paths.size();
            // What earlier patterns left of the overall limit; `first` cannot exceed the maximum,
            // so this does not wrap. Exclusion runs after the walk, so files about to be excluded
            // still use up room for their own pattern.
            const uint64_t room = MaxCollectedFiles - first;
            const uint64_t found = findPrepared(prepared, &paths, room, report, own, statuses);
            // Must be tested before the general comparison below, which would also accept room + 1
            // and report too many files instead of too little memory.
            if (found == room + 1) {
                paths.clear();
                if (statuses != nullptr) statuses->clear();
                return CollectOutOfMemory;
            }
            if (found > room) {
                paths.clear();
                if (statuses != nullptr) statuses->clear();
                return CollectTooMany;
            }
            // Judged before exclusion, so a pattern whose matches are all excluded is not reported
            // as empty.
            if (found == 0 && report != nullptr) report->emptyPatterns.push_back(pattern);
            removeExcluded(paths, first, excludes, statuses);
        }
    } catch (const std::bad_alloc&) {
        // Reached by allocations outside FindMatching, such as folding the excludes. Clearing
        // alone would keep the buffers, so their memory is asked back as well.
        paths.clear();
        paths.shrink_to_fit();
        if (statuses != nullptr) {
            statuses->clear();
            statuses->shrink_to_fit();
        }
        return CollectOutOfMemory;
    }
    // Nothing found also covers the case where files matched but were all excluded.
    return paths.empty() ? CollectNothingFound : CollectOk;
}

// ----------------------------------------------------- paths and files

int MakeDirectories(const std::string& path) {
    size_t position = 0;
    if (path.size() >= 2 && (path[1] == ':' || path[0] == '.')) {
        position = 2;
        if (position < path.size() && isSeparator(path[position])) ++position;
    }
    // The end of the text counts as a separator, so the last component is made too: "a/b" makes
    // "a", then "a/b". Parents must come first. An empty path makes nothing and succeeds.
    for (size_t i = position; i <= path.size(); ++i) {
        if (i < path.size() && !isSeparator(path[i])) continue;
        if (i == 0) continue;   // a leading separator names the root
        const std::string prefix = path.substr(0, i);
        if (isSeparator(prefix.back())) continue;   // doubled separators
        // The folders below one that cannot be made cannot be made either;
        // stopping here keeps the system's reason in errno.
        if (!IsDirectory(prefix) && !platform::makeDirectory(prefix)) return 1;
    }
    return 0;
}

bool IsDirectory(const std::string& path) {
    return platform::pathKind(path) == platform::PathKind::Directory;
}

bool IsFile(const std::string& path) {
    return platform::pathKind(path) == platform::PathKind::RegularFile;
}

// A failed query also gives 0, so the result alone does not tell an empty file from a missing one.
uint64_t FileSize(const std::string& path) {
    platform::FileStatus status;
    return platform::fileStatus(path, status) ? status.size : 0;
}

// ------------------------------------------------------- DOS date-time

namespace {

// Fields as they sit in the packed value, not checked: unpack can deliver month 0 to 15, hour up
// to 31 or minute up to 63.
struct DosFields {
    uint32_t year;     // years since 1980, 0..127
    uint32_t month;    // 1..12 when valid
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;   // stored halved
};

// From the top: 7 bits of year, 4 month, 5 day, 5 hour, 6 minute, 5 second. 0x00210000 gives year
// 0, month 1, day 1, which is 1980-01-01 at midnight.
DosFields unpack(uint32_t t) {
    return {t >> 25, (t >> 21) & 15u, (t >> 16) & 31u, (t >> 11) & 31u, (t >> 5) & 63u, t & 31u};
}

// Nothing is masked, so a field beyond its width would spill into its neighbour; callers keep them
// in range.
uint32_t pack(const DosFields& f) {
    return f.year << 25 | f.month << 21 | f.day << 16 | f.hour << 11 | f.minute << 5 | f.second;
}

constexpr uint32_t DosEarliest = (1u << 21) | (1u << 16);   // 1980-01-01 00:00:00
constexpr uint32_t DosLatest =
    127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;   // 2107-12-31 23:59:58

// Within the range of the packed year the century rule matters twice: 2000 is a leap year, 2100 is
// not.
bool isLeapYear(uint32_t year) {
    if (year % 4 != 0) return false;
    return year <= 1581 || year % 100 != 0 || year % 400 == 0;
}

// The month must be 1 to 12, or the table is read out of bounds. Callers check it or narrow it
// before calling.
uint32_t monthLength(uint32_t month, uint32_t year) {
    static constexpr uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

bool validMonth(uint32_t month) { return month >= 1 && month <= 12; }

// Days from 1970-01-01 to the given Gregorian date.
int64_t daysFromCivil(int64_t year, uint32_t month, uint32_t day) {
    // Counts years from March, which puts the leap day at the end of the year. For 1970-01-01 the
    // year becomes 1969: era 4, year of era 369, day of year 306, day of era 135080. With 4 *
    // 146097 added that is 719468, and the result is 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // The month is unsigned, so adding -3 wraps round to month - 3. March gives 0 and February 11,
    // and the formula turns that into the days before the month.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int64_t days, int64_t& year, uint32_t& month, uint32_t& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era,
    // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would come to
    // 400, one year too far.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<uint32_t>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February end the March-based year, so they belong to the next calendar year.
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Rounds down where C++ division rounds toward zero: -1 / 86400 gives -1 here, not 0, so the rest
// within the day is not negative.
int64_t floorDivide(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

uint32_t SecondsToDosTime(int64_t seconds) {
    const int64_t earliest = daysFromCivil(1980, 1, 1) * 86400;
    const int64_t latest = daysFromCivil(2107, 12, 31) * 86400 + 86399;
    // Clamping comes before the conversion so that year - 1980 fits the 7-bit field.
    if (seconds < earliest) return DosEarliest;
    if (seconds > latest) return DosLatest;
    const int64_t days = floorDivide(seconds, 86400);
    const uint32_t inDay = static_cast<uint32_t>(seconds - days * 86400);
    int64_t year;
    DosFields f;
    civilFromDays(days, year, f.month, f.day);
    f.year = static_cast<uint32_t>(year - 1980);
    f.hour = inDay / 3600;
    f.minute = inDay / 60 % 60;
    // Seconds are stored in steps of two, so 59 becomes 29 and reads back as 58.
    f.second = inDay % 60 / 2;
    return pack(f);
}

bool DosTimeToSeconds(uint32_t dosTime, int64_t& seconds) {
    const DosFields f = unpack(dosTime);
    const uint32_t year = f.year + 1980;
    // Checks the day against the real length of the month, so 2100-02-29 is refused. `seconds` is
    // left untouched on failure.
    if (!validMonth(f.month) || f.day < 1 || f.day > monthLength(f.month, year) || f.hour > 23 ||
        f.minute > 59 || f.second > 29) {
        return false;
    }
    seconds = daysFromCivil(year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
              f.second * 2;
    return true;
}

uint32_t AddHours(uint32_t dosTime, uint32_t hours) {
    DosFields f = unpack(dosTime);
    // Widened to 64 bits so that a large `hours` cannot wrap. Each round of the loop moves one day
    // on: 1999-12-31 23:00 plus 2 gives hour 25, then 2000-01-01 01:00.
    uint64_t hour = static_cast<uint64_t>(f.hour) + hours;
    while (hour >= 24) {
        // The month is needed only once a day is carried, so an invalid date that stays within its
        // day comes back with just the hour changed.
        if (!validMonth(f.month)) return 0;
        hour -= 24;
        if (f.day < monthLength(f.month, f.year + 1980)) {
            ++f.day;
        } else {
            f.day = 1;
            if (++f.month > 12) {
                f.month = 1;
                // The 7-bit year field ends with 2107.
                if (++f.year > 127) return DosLatest;
            }
        }
    }
    f.hour = static_cast<uint32_t>(hour);
    return pack(f);
}

uint32_t SubtractHours(uint32_t dosTime, uint32_t hours) {
    DosFields f = unpack(dosTime);
    uint64_t hour = f.hour;
    // Borrows whole days until the subtraction below cannot go negative. 2000-03-01 01:00 minus 2
    // steps back to February 29 with hour 25, which leaves 23:00.
    while (hour < hours) {
        if (f.day > 1) {
            --f.day;   // whatever the month field holds
        } else if (f.month >= 2 && f.month <= 13) {
            --f.month;
            f.day = monthLength(f.month, f.year + 1980);
        } else if (f.month != 1) {
            return 0;   // month 0, 14 or 15: no previous month to end in
        } else if (f.year > 0) {
            --f.year;
            f.month = 12;
            f.day = 31;
        } else {
            return DosEarliest;   // nothing before 1980-01-01 00:00:00
        }
        hour += 24;
    }
    f.hour = static_cast<uint32_t>(hour - hours);
    return pack(f);
}

// ------------------------------------------------------------- metadata

namespace {

// Sign 1 means local time is ahead, 2 that it is behind, and other values shift nothing.
// shiftToUtc must stay the exact mirror, or times would drift between reading and restoring a
// file.
uint32_t shiftToLocal(uint32_t dosTime, ZoneOffset zone) {
    if (zone.sign == 1) return AddHours(dosTime, zone.hours);
    if (zone.sign == 2) return SubtractHours(dosTime, zone.hours);
    return dosTime;
}

uint32_t shiftToUtc(uint32_t dosTime, ZoneOffset zone) {
    if (zone.sign == 1) return SubtractHours(dosTime, zone.hours);
    if (zone.sign == 2) return AddHours(dosTime, zone.hours);
    return dosTime;
}

ZoneOffset capturedZone() {
    const TimeZoneRecord& zone = timeZone();
    return ZoneOffset{zone.hours, zone.sign};
}

}  // namespace

namespace {

FileInfo fileInfoOf(const platform::FileStatus& status, ZoneOffset zone) {
    FileInfo info;
    info.size = status.size;
    // The conversion limits the time to the DOS range first, and the zone shift then applies to
    // the limited value. Only the low three attribute bits are kept.
    info.time = shiftToLocal(SecondsToDosTime(status.modified), zone);
    info.attributes = static_cast<uint8_t>(status.attributes & 7u);
    return info;
}

}  // namespace

// Lets a status gathered while collecting be used without asking the file system again.
FileInfo FileInfoOf(const platform::FileStatus& status) {
    return fileInfoOf(status, capturedZone());
}

// `info` is written only when the status could be read.
bool GetFileInfo(const std::string& path, FileInfo& info, ZoneOffset zone) {
    platform::FileStatus status;
    if (!platform::fileStatus(path, status)) return false;
    info = fileInfoOf(status, zone);
    return true;
}

bool GetFileInfo(const std::string& path, FileInfo& info) {
    return GetFileInfo(path, info, capturedZone());
}

void SetFileInfo(const std::string& path, uint32_t time, uint8_t attributes, ZoneOffset zone) {
    if (!IsFile(path)) return;
    int64_t seconds = 0;
    // A date that is not valid leaves the file's time alone, including the 0 that the hour shifts
    // return for an impossible month. The attributes are set either way.
    if (DosTimeToSeconds(shiftToUtc(time, zone), seconds)) platform::setFileTime(path, seconds);
    platform::setFileAttributes(path, attributes & 7u);
}

void SetFileInfo(const std::string& path, uint32_t time, uint8_t attributes) {
    SetFileInfo(path, time, attributes, capturedZone());
}

// Works on the descriptor, so unlike SetFileInfo it makes no test for a regular file; the zone is
// the captured one.
void SetOpenFileInfo(int fd, uint32_t time, uint8_t attributes, int& createdMode) {
    int64_t seconds = 0;
    if (DosTimeToSeconds(shiftToUtc(time, capturedZone()), seconds)) platform::setOpenFileTime(fd, seconds);
    platform::setOpenFileAttributes(fd, attributes & 7u, createdMode);
}
