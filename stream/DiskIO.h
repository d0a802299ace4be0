#pragma once
// A stream over one operating-system file at a time, reopened for each file.
#include <cstdint>
#include "stream/DataPipe.h"

class DiskIO : public DataPipe {
public:
    explicit DiskIO(int32_t streamMode) : DataPipe(streamMode) {}
    ~DiskIO() override;

    int32_t sync() override { return 0; }
    uint32_t read(void* buffer, uint32_t length) override;
    uint32_t write(const void* buffer, uint32_t length) override;
    int32_t getByte() override;
    void putByte(int32_t value) override;
    uint32_t status() override { return flags; }

    // Closes any open file, then opens path: mode 0 read-only, mode 1
    // write-only, created if missing and not truncated. Returns the whole
    // status word afterwards (non-zero on failure or an earlier bit).
    int32_t open(const char* path);
    // As open, but in mode 1 an existing file is emptied first.
    int32_t openTruncated(const char* path);
    // Closes any open file and takes over descriptor, already open in the
    // stream's mode; the whole status word as for open.
    int32_t adopt(int descriptor);
    // As open in mode 1, but the file must not exist yet (not even as a
    // link): it is created.
    int32_t createExclusive(const char* path);
    // Closes the open file; the close result, or -1 when nothing was open.
    int32_t close();
    // Length of the open file (position unchanged); 0 when none is open.
    uint64_t size();
    // Moves to the end of the open file and returns that position.
    uint64_t seekToEnd();

    // True when a file is open and its position is at its end.
    bool atEnd();

    int fd = -1;
    int errorNumber = 0;   // the system's error number of the last failure

private:
    int32_t openWith(const char* path, int how);
};
