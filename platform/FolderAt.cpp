/*
 * Works on single names relative to an open directory descriptor, so renaming the folder meanwhile
 * does not redirect the work. openFolder starts a walk, and openChildFolder and createChildFile
 * refuse a link at the name they get. A file can also be made by createUnnamedFile and get its
 * name later from UnnamedFileNamer. LateFolder makes a folder on first demand, parents first, with
 * its state deciding which thread does the work.
 */
#include "platform/FolderAt.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileSystem.h"

namespace platform {

namespace {

int openRetrying(int folder, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileIdentity identityFrom(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

int openFolder(const std::string& path) {
    const std::string native = nativePath(path.empty() ? std::string_view(".") : std::string_view(path));
    return openRetrying(AT_FDCWD, native.c_str(), O_RDONLY | O_DIRECTORY);
}

void closeFolder(int folder) {
    if (folder >= 0) ::close(folder);
}

ChildKind childKind(int folder, const char* name, FileIdentity* identity) {
    struct stat info;
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ChildKind::Missing : ChildKind::Other;
    if (identity) *identity = identityFrom(info);
    if (S_ISDIR(info.st_mode)) return ChildKind::Folder;
    if (S_ISREG(info.st_mode)) return ChildKind::RegularFile;
    if (S_ISLNK(info.st_mode)) return ChildKind::Link;
    return ChildKind::Other;
}

int openChildFolder(int folder, const char* name) {
    return openRetrying(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool makeChildFolder(int folder, const char* name) { return ::mkdirat(folder, name, 0777) == 0; }

int createChildFile(int folder, const char* name) {
    return openRetrying(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

int createUnnamedFile(int folder) {
    // O_TMPFILE takes the directory itself as the path, and without O_EXCL the file may be linked
    // to a name later.
    return openRetrying(folder, ".", O_RDWR | O_TMPFILE, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

bool unnamedFilesCanBeNamed() { return ::access("/proc/self/fd", X_OK) == 0; }

namespace {

bool nameThroughProc(int fd, int folder, const char* name) {
    char self[32] = "/proc/self/fd/";
    const std::string number = std::to_string(fd);
    // The prefix fills 14 bytes and the rest of self is zero; copying at most 17 characters keeps
    // the last byte as terminator. Descriptor 7 gives /proc/self/fd/7.
    number.copy(self + 14, sizeof self - 15);
    return ::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

bool UnnamedFileNamer::name(int fd, int folder, const char* name) {
    // Relaxed order is enough: the flag guards no other data, and a thread that misses it just
    // tries the direct way again.
    if (throughProc.load(std::memory_order_relaxed)) return nameThroughProc(fd, folder, name);
    if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
    // A refusal comes as ENOENT before the name is looked at.
    if (errno != ENOENT) return false;
    if (!nameThroughProc(fd, folder, name)) return false;
    throughProc.store(true, std::memory_order_relaxed);
    return true;
}

LateFolder::~LateFolder() { closeFolder(fd); }

int LateFolder::open() {
    uint32_t seen = state.load();
    // Only the thread that turns Waiting into Making does the work; one that loses the race gets
    // the current state in seen and waits below if needed.
    if (seen == Waiting && state.compare_exchange_strong(seen, Making)) {
        const int in = parent != nullptr ? parent->open() : parentFd;
        if (in >= 0 && makeChildFolder(in, name.c_str())) fd = openChildFolder(in, name.c_str());
        error = errno;
        seen = fd >= 0 ? Made : Failed;
        // Publishes fd and error, so both must be written before it; a failure is final and is not
        // tried again.
        state.store(seen);
        state.notify_all();
    }
    while (seen == Making) {
        state.wait(Making);
        seen = state.load();
    }
    if (seen == Failed) {
        errno = error;
        return -1;
    }
    return fd;
}

bool renameChild(int folder, const char* from, const char* to) { return ::renameat(folder, from, folder, to) == 0; }

bool removeChild(int folder, const char* name) { return ::unlinkat(folder, name, 0) == 0; }

void reserveDescriptors(uint32_t count) {
    if (count == 0) return;
    // Asking for a copy numbered at least count - 1 forces the growth: a count of 256 asks for 255
    // or above.
    const int high = ::fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (high >= 0) ::close(high);
}

bool identityOfOpen(int fd, FileIdentity& identity) {
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) return false;
    identity = identityFrom(info);
    return true;
}

}  // namespace platform
