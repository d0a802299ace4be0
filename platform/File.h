#pragma once
// Low-level 64-bit file I/O on descriptors: the thin layer under DiskIO.
// Every function returns -1 on failure and never throws.
#include <cstdint>
#include <string>

namespace platform {

// Opens an existing file for reading.
int fileOpenRead(const char* path);
// Opens for writing, creating the file if missing; existing bytes stay.
int fileOpenWrite(const char* path);
// Opens for writing, creating the file if missing and emptying it.
int fileOpenWriteTruncate(const char* path);
// Creates a new file for writing; fails when anything (a link included)
// already has that name.
int fileCreateExclusive(const char* path);

// One read call; returns the bytes read (0 at end of file), -1 on error.
int64_t fileRead(int fd, void* buffer, uint32_t length);
// One read call at offset (the file position unchanged); as fileRead.
int64_t fileReadAt(int fd, void* buffer, uint32_t length, uint64_t offset);
// Writes all bytes, continuing short writes; returns the bytes written
// (fewer than length when writing stopped early), -1 when none could be.
int64_t fileWrite(int fd, const void* buffer, uint32_t length);

int fileClose(int fd);

enum class SeekFrom { Start, Current, End };
// Moves the file position; returns the new position or -1.
int64_t fileSeek(int fd, int64_t offset, SeekFrom from);
// Current file position or -1.
int64_t fileTell(int fd);

// The system's description of an error number ("No space left on device").
std::string errorText(int errorNumber);

}  // namespace platform
