#pragma once
// Operations on names inside an open folder (a directory descriptor). None
// of them follows a symbolic link at the name it is given, so a walk built
// from them never leaves the folder it starts from. Descriptors returned
// belong to the caller; failures keep errno for the caller to read.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/FileSystem.h"

namespace platform {

// Opens a folder the user named (links along it followed); -1 on failure.
int openFolder(const std::string& path);
void closeFolder(int folder);

enum class ChildKind { Missing, Folder, RegularFile, Link, Other };
// What name holds in folder, the link itself for a link; identity is
// filled when something is there. Other also when it cannot be told.
ChildKind childKind(int folder, const char* name, FileIdentity* identity);

// Opens the subfolder name; -1 when it is missing (errno ENOENT), a link or
// not a folder (ENOTDIR or ELOOP), or cannot be opened.
int openChildFolder(int folder, const char* name);
bool makeChildFolder(int folder, const char* name);
// Creates name for writing (and reading back); fails when anything, a
// dangling link included, is already there.
int createChildFile(int folder, const char* name);
// Creates a file without a name in folder, open for writing and reading
// back (the system removes it when its last descriptor closes); -1 also
// where the file system cannot do this.
int createUnnamedFile(int folder);
// Whether an unnamed file can be given a name by an unprivileged process.
bool unnamedFilesCanBeNamed();

// Gives unnamed files their names. Naming a file by its descriptor is
// cheapest, but the system may refuse it to an unprivileged process; then
// the file is named through its entry under /proc, from then on. Safe to
// use from several threads.
class UnnamedFileNamer {
public:
    // Gives the unnamed file open as fd the name in folder; fails when
    // anything is there already.
    bool name(int fd, int folder, const char* name);

private:
    std::atomic<bool> throughProc{false};
};
// A folder to be made in a folder made by this run, made and opened by
// whichever thread needs it first (the others wait for it). Its parent is
// an open folder or another such folder. Safe to use from several threads;
// it closes its descriptor when destroyed.
class LateFolder {
public:
    LateFolder(int parentFolder, LateFolder* parentToMake, std::string folderName)
        : parentFd(parentFolder), parent(parentToMake), name(std::move(folderName)) {}
    ~LateFolder();
    LateFolder(const LateFolder&) = delete;
    LateFolder& operator=(const LateFolder&) = delete;

    // Its descriptor, the folder made and opened on the first call; -1,
    // errno set, when it (or its parent) could not be made or opened.
    int open();

private:
    enum State : uint32_t { Waiting, Making, Made, Failed };
    int parentFd;
    LateFolder* parent;
    std::string name;
    std::atomic<uint32_t> state{Waiting};
    int fd = -1;       // written before state becomes Made or Failed
    int error = 0;
};

// Moves from over to (replacing a file or a link there, never following it).
bool renameChild(int folder, const char* from, const char* to);
bool removeChild(int folder, const char* name);

// Grows the process's table of descriptors to hold count at once. Growing
// it waits for every thread of the process to pass a quiet point, so it is
// best done once, early.
void reserveDescriptors(uint32_t count);

// Identity of an open file (fileIdentity in FileSystem.h names one by path).
bool identityOfOpen(int fd, FileIdentity& identity);

}  // namespace platform
