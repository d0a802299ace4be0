/*
 * Connects the stream operations to a file descriptor through the platform file functions, without
 * buffering. The open variants share openWith, which closes the previous file first, so one object
 * can serve many files in turn. Failures set bits in flags and, when a system call failed, keep
 * its errno in errorNumber. Those bits last across close and reopen until clearStatus.
 */
#include "stream/DiskIO.h"

#include <cerrno>

#include "platform/File.h"

DiskIO::~DiskIO() { close(); }

namespace {
enum OpenHow { OpenKeeping, OpenTruncating, OpenCreating };
}

int32_t DiskIO::openWith(const char* path, int how) {
    close();
    // A reading stream ignores how, so openTruncated cannot empty a file in mode 0.
    if (mode == 0)
        fd = platform::fileOpenRead(path);
    else if (how == OpenCreating)
        fd = platform::fileCreateExclusive(path);
    else
        fd = how == OpenTruncating ? platform::fileOpenWriteTruncate(path) : platform::fileOpenWrite(path);
    if (fd < 0) {
        fd = -1;
        // errno is copied right away, before another call can change it.
        errorNumber = errno;
        flags |= StatusNotOpen;
    }
    // After an earlier read error this is non-zero even when the open succeeded, so clear the
    // status before reusing the stream.
    return static_cast<int32_t>(flags);
}

int32_t DiskIO::open(const char* path) { return openWith(path, OpenKeeping); }

int32_t DiskIO::openTruncated(const char* path) { return openWith(path, OpenTruncating); }

int32_t DiskIO::createExclusive(const char* path) { return openWith(path, OpenCreating); }

int32_t DiskIO::adopt(int descriptor) {
    close();
    fd = descriptor < 0 ? -1 : descriptor;
    errorNumber = 0;
    if (fd < 0) flags |= StatusNotOpen;
    return static_cast<int32_t>(flags);
}

int32_t DiskIO::close() {
    if (fd < 0) return fd;
    int result = platform::fileClose(fd);
    // Forgotten even when closing failed, so the destructor cannot close the same number again,
    // which might by then belong to another file.
    fd = -1;
    return result;
}

uint64_t DiskIO::size() {
    if (fd < 0) return 0;
    int64_t here = platform::fileTell(fd);
    int64_t last = platform::fileSeek(fd, 0, platform::SeekFrom::End);
    // Seeking to the end moved the shared file position, so it is put back for the next read or
    // write.
    if (here >= 0) platform::fileSeek(fd, here, platform::SeekFrom::Start);
    return last < 0 ? 0 : static_cast<uint64_t>(last);
}

uint64_t DiskIO::seekToEnd() {
    if (fd < 0) return 0;
    int64_t last = platform::fileSeek(fd, 0, platform::SeekFrom::End);
    return last < 0 ? 0 : static_cast<uint64_t>(last);
}

bool DiskIO::atEnd() {
    if (fd < 0) return false;
    int64_t here = platform::fileTell(fd);
    return here >= 0 && static_cast<uint64_t>(here) >= size();
}

uint32_t DiskIO::read(void* buffer, uint32_t length) {
    if (fd < 0) {
        // An empty transfer on a closed stream is not an error.
        if (length != 0) flags |= StatusNotOpen;
        return 0;
    }
    int64_t got = platform::fileRead(fd, buffer, length);
    if (got < 0) {
        errorNumber = errno;
        flags |= StatusIoError;
        return 0;
    }
    // At the end of the file got is 0, and no status bit is set; callers see the end from the
    // count.
    transferred += static_cast<uint64_t>(got);
    return static_cast<uint32_t>(got);
}

uint32_t DiskIO::write(const void* buffer, uint32_t length) {
    if (fd < 0) {
        if (length != 0) flags |= StatusNotOpen;
        return 0;
    }
    int64_t put = platform::fileWrite(fd, buffer, length);
    if (put < 0) {
        errorNumber = errno;
        flags |= StatusIoError;
        return 0;
    }
    // Bytes the file did not take are lost to the buffering layers above,
    // which do not retry: report it instead of succeeding quietly.
    if (static_cast<uint64_t>(put) < length) {
        errorNumber = errno;
        flags |= StatusIoError;
    }
    transferred += static_cast<uint64_t>(put);
    return static_cast<uint32_t>(put);
}

int32_t DiskIO::getByte() {
    if (fd < 0) {
        // The returned 0 looks like a real zero byte, so only the status tells the caller that
        // nothing was read.
        flags |= StatusNotOpen | StatusIoError;
        return 0;
    }
    uint8_t b = 0;
    int64_t got = platform::fileRead(fd, &b, 1);
    // Unlike in read, the end of the file counts as an error here. errno is kept only for a
    // negative result, since reaching the end does not set it.
    if (got <= 0) {
        if (got < 0) errorNumber = errno;
        flags |= StatusIoError;
        return 0;
    }
    ++transferred;
    return b;
}

void DiskIO::putByte(int32_t value) {
    if (fd < 0) {
        flags |= StatusNotOpen | StatusIoError;
        return;
    }
    uint8_t b = static_cast<uint8_t>(value);
    if (platform::fileWrite(fd, &b, 1) <= 0) {
        errorNumber = errno;
        flags |= StatusIoError;
        return;
    }
    ++transferred;
}
