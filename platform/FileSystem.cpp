/*
 * Answers questions about paths and changes files through POSIX calls, turning '\' into '/' before
 * a path reaches the system. scanDirectory does the listing: it sorts entries into the lists of a
 * DirectoryScan, and listDirectory hands on just the items. statusOf builds the file status for
 * both the scan and fileStatus, so the two agree on size, time and attributes. The attribute
 * setters turn the read-only bit into write permissions, by path or on an open descriptor.
 */
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool statPath(const std::string& path, struct stat& info, bool followLinks) {
    if (path.empty()) return false;
    const std::string native = nativePath(path);
    return (followLinks ? ::stat(native.c_str(), &info) : ::lstat(native.c_str(), &info)) == 0;
}

bool startsHidden(std::string_view path) {
    // With no separator the whole path is the name; a path ending in one has an empty name and
    // does not count as hidden.
    const size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return !name.empty() && name[0] == '.';
}

// The status of a regular file named `name` (a path's last part) from its
// stat record.
FileStatus statusOf(const struct stat& info, std::string_view name) {
    FileStatus status;
    status.size = static_cast<uint64_t>(info.st_size);
    status.modified = static_cast<int64_t>(info.st_mtime);
    if ((info.st_mode & S_IWUSR) == 0) status.attributes |= AttributeReadOnly;
    if (startsHidden(name)) status.attributes |= AttributeHidden;
    return status;
}

}  // namespace

std::string nativePath(std::string_view path) {
    std::string native(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}

bool listDirectory(const std::string& path, std::vector<DirectoryItem>& items) {
    DirectoryScan scan;
    const bool listed = scanDirectory(path, scan);
    // Moved even after a failure, so the caller's old items are gone and the list is empty.
    items = std::move(scan.items);
    return listed;
}

bool scanDirectory(const std::string& path, DirectoryScan& scan) {
    scan = DirectoryScan{};
    std::string base = nativePath(path.empty() ? std::string_view(".") : std::string_view(path));
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) {
        scan.error = errno;
        return false;
    }
    // Entries are examined relative to the open directory (no walk along
    // the whole path per entry); a path the system could not take whole is
    // left unexamined as it would be by its full name.
    const int folder = ::dirfd(dir);
    struct stat own;
    if (::fstat(folder, &own) == 0)
        scan.identity = {static_cast<uint64_t>(own.st_dev), static_cast<uint64_t>(own.st_ino)};
    // base is not empty here, as back() requires, since an empty path became "."; the slash counts
    // in the length test below.
    if (base.back() != '/') base += '/';
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        ++scan.entries;
        // Paths given to this module use '\' as a separator too, so a name
        // holding a literal '\' could never be opened again (and a directory
        // of such a name would be read as another one): leave it out.
        if (name.find('\\') != std::string_view::npos) {
            scan.unusableNames.emplace_back(name);
            continue;
        }
        struct stat info;
        // PATH_MAX includes the closing null: where it is 4096, a base of 4000 bytes takes a name
        // of 95 but not of 96.
        const bool tooLong = base.size() + name.size() >= PATH_MAX;
        if (tooLong || ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            scan.unexamined.emplace_back(name);
            continue;
        }
        // info describes the entry itself here, so a link to a directory fails this test and goes
        // on to the link cases below.
        if (S_ISDIR(info.st_mode)) {
            scan.items.push_back({std::string(name), true, {}});
        } else if (S_ISREG(info.st_mode)) {
            scan.items.push_back({std::string(name), false, statusOf(info, name)});
        } else if (!S_ISLNK(info.st_mode)) {
            scan.specialFiles.emplace_back(name);
        } else if (::fstatat(folder, entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode)) {
            // The second fstatat has replaced the link's record by the target's, so size and time
            // are the target's while the hidden bit comes from the link's name.
            scan.items.push_back({std::string(name), false, statusOf(info, name)});
        } else if (S_ISDIR(info.st_mode)) {
            scan.linkedDirectories.emplace_back(name);   // never followed
        } else {
            scan.specialFiles.emplace_back(name);        // dangling, or a link to a special file
        }
    }
    ::closedir(dir);
    // readdir promises no order; std::string compares bytes as unsigned, so 'Z' comes before 'a'
    // whatever the locale.
    std::sort(scan.items.begin(), scan.items.end(),
              [](const DirectoryItem& a, const DirectoryItem& b) { return a.name < b.name; });
    return true;
}

bool fileIdentity(const std::string& path, FileIdentity& identity) {
    struct stat info;
    if (!statPath(path, info, true)) return false;
    identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

PathKind pathKind(const std::string& path) {
    struct stat info;
    if (!statPath(path, info, true)) return PathKind::Missing;
    if (S_ISDIR(info.st_mode)) return PathKind::Directory;
    if (S_ISREG(info.st_mode)) return PathKind::RegularFile;
    return PathKind::Other;
}

bool isRealDirectory(const std::string& path) {
    struct stat info;
    // A trailing separator would make lstat resolve a link; strip it.
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    return statPath(trimmed, info, false) && S_ISDIR(info.st_mode);
}

bool makeDirectory(const std::string& path) {
    return ::mkdir(nativePath(path).c_str(), 0777) == 0;
}

bool deleteFile(const std::string& path) {
    return ::unlink(nativePath(path).c_str()) == 0;
}

bool fileStatus(const std::string& path, FileStatus& status) {
    struct stat info;
    if (!statPath(path, info, true) || !S_ISREG(info.st_mode)) return false;
    status = statusOf(info, path);
    return true;
}

bool setFileTime(const std::string& path, int64_t modified) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is, and the tv_sec beside it is ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modified);
    times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, nativePath(path).c_str(), times, 0) == 0;
}

bool setFileAttributes(const std::string& path, uint32_t attributes) {
    struct stat info;
    const std::string native = nativePath(path);
    if (::stat(native.c_str(), &info) != 0) return false;
    // The mask drops the file type bits and keeps set-user-ID, set-group-ID and sticky.
    mode_t mode = info.st_mode & 07777;
    if (attributes & AttributeReadOnly) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        // Only the owner's bit comes back: 0644 made read-only is 0444, and clearing read-only
        // gives 0644 again, but 0664 also returns as 0644.
        mode |= S_IWUSR;
    }
    if (mode == (info.st_mode & 07777)) return true;
    return ::chmod(native.c_str(), mode) == 0;
}

bool setOpenFileTime(int fd, int64_t modified) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modified);
    times[1].tv_nsec = 0;
    return ::futimens(fd, times) == 0;
}

bool setOpenFileAttributes(int fd, uint32_t attributes, int& createdMode) {
    // The first call with -1 stores the file's mode in createdMode, so later files created alike
    // need no fstat. It must stay the mode at creation, so the mode computed below is not stored
    // back.
    if (createdMode < 0) {
        struct stat info;
        if (::fstat(fd, &info) != 0) return false;
        createdMode = static_cast<int>(info.st_mode & 07777);
    }
    const mode_t had = static_cast<mode_t>(createdMode);
    mode_t mode = had;
    if (attributes & AttributeReadOnly)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    // Skipping the call relies on createdMode being this file's current mode.
    if (mode == had) return true;
    return ::fchmod(fd, mode) == 0;
}

}  // namespace platform
