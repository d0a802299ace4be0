/*
 * Wraps the POSIX descriptor calls so that failure comes back as -1. The four open functions
 * differ only in their flags and share openRetrying; opening, reading and writing start again when
 * a signal interrupts them. A read may return fewer bytes than asked, while fileWrite loops until
 * all are written or a call fails.
 */
#include "platform/File.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

int openRetrying(const char* path, int flags) {
    if (path == nullptr) return -1;
    int fd;
    do {
        // The permission bits count only when O_CREAT makes a file, and the umask trims them;
        // O_CLOEXEC closes the descriptor in programs started by exec.
        fd = ::open(path, flags | O_CLOEXEC, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

}  // namespace

int fileOpenRead(const char* path) { return openRetrying(path, O_RDONLY); }

int fileOpenWrite(const char* path) { return openRetrying(path, O_WRONLY | O_CREAT); }

int fileOpenWriteTruncate(const char* path) {
    return openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC);
}

int fileCreateExclusive(const char* path) {
    return openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

int64_t fileRead(int fd, void* buffer, uint32_t length) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, length);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int64_t>(got);
}

int64_t fileReadAt(int fd, void* buffer, uint32_t length, uint64_t offset) {
    ssize_t got;
    do {
        got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int64_t>(got);
}

int64_t fileWrite(int fd, const void* buffer, uint32_t length) {
    // Short writes are continued, so a result below length means the rest
    // could not be written (disk full, I/O error).
    const char* p = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t put = ::write(fd, p + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        // With 100 bytes asked and 60 written before the disk fills, the result is 60; a failure
        // on the first write gives -1.
        if (put <= 0) return done == 0 ? -1 : static_cast<int64_t>(done);
        done += static_cast<uint32_t>(put);
    }
    return static_cast<int64_t>(done);
}

// Not retried on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another thread's file.
int fileClose(int fd) { return ::close(fd) < 0 ? -1 : 0; }

int64_t fileSeek(int fd, int64_t offset, SeekFrom from) {
    int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

int64_t fileTell(int fd) { return fileSeek(fd, 0, SeekFrom::Current); }

std::string errorText(int errorNumber) { return std::generic_category().message(errorNumber); }

}  // namespace platform
