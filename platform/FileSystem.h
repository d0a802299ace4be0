#pragma once
// File-system services on POSIX: directory listing, directories, deletion,
// file times and the three archive attributes. Paths may use '\' or '/'.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Attribute bits as stored in archives.
enum : uint32_t { AttributeReadOnly = 1, AttributeHidden = 2, AttributeSystem = 4 };

// The path with every '\' turned into '/'.
std::string nativePath(std::string_view path);

struct FileStatus {
    uint64_t size = 0;
    int64_t modified = 0;       // seconds since 1970, UTC
    uint32_t attributes = 0;    // read-only: no owner write permission; hidden: name starts with '.'
};

struct DirectoryItem {
    std::string name;
    bool isDirectory = false;   // a real directory, not a link to one
    FileStatus status;          // of a file (through a link), as fileStatus gives it
};

// Entries of a directory except "." and "..", sorted by name (byte order)
// so that every machine lists them alike. Only real directories and regular
// files (also through a link) are listed; links to directories, anything
// else and names containing '\' (which paths here read as a separator) are
// left out. False when the directory cannot be read.
bool listDirectory(const std::string& path, std::vector<DirectoryItem>& items);

// Device and inode of a file or directory.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A directory listing as listDirectory gives it, with what it left out.
struct DirectoryScan {
    std::vector<DirectoryItem> items;
    FileIdentity identity;                    // of the directory itself
    uint64_t entries = 0;                     // every entry but "." and ".."
    std::vector<std::string> linkedDirectories;
    std::vector<std::string> specialFiles;    // not regular: devices, pipes, sockets, dangling links
    std::vector<std::string> unusableNames;   // hold a '\'
    std::vector<std::string> unexamined;      // could not be examined (a path too long, ...)
    int error = 0;                            // errno when the directory could not be read
};
// Lists a directory as listDirectory does and says what was left out.
// False (with error set) when the directory cannot be read.
bool scanDirectory(const std::string& path, DirectoryScan& scan);
// False when nothing can be found under the path; links are followed.
bool fileIdentity(const std::string& path, FileIdentity& identity);

enum class PathKind { Missing, Directory, RegularFile, Other };
// Kind of what the path names, following links.
PathKind pathKind(const std::string& path);
// True for a real directory (a link to a directory gives false).
bool isRealDirectory(const std::string& path);

bool makeDirectory(const std::string& path);
bool deleteFile(const std::string& path);

// Status of a regular file (through links); false otherwise.
bool fileStatus(const std::string& path, FileStatus& status);

// Sets the last-modification time of an existing file (access time kept).
bool setFileTime(const std::string& path, int64_t modified);
// Read-only clears the write permissions, otherwise owner write is granted;
// hidden and system cannot be set here and are ignored.
bool setFileAttributes(const std::string& path, uint32_t attributes);
// The same two on a file open for writing; createdMode is the permission
// bits files made alike get, when known (otherwise -1: they are looked up
// and given back there).
bool setOpenFileTime(int fd, int64_t modified);
bool setOpenFileAttributes(int fd, uint32_t attributes, int& createdMode);

}  // namespace platform
