#pragma once
// Where extraction writes. Every output path is walked name by name from
// the folder it starts in, creating missing folders and never following a
// link; each file is written in its folder without a name, or under a
// temporary one, and gets its final name only when complete; the archive's
// own files are never replaced.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/FolderAt.h"

namespace KYTArchiver {

class OutputTree {
public:
    OutputTree() = default;
    ~OutputTree();
    OutputTree(const OutputTree&) = delete;
    OutputTree& operator=(const OutputTree&) = delete;

    // The leading part of every output path that names the user's folder
    // (links along it are followed); output paths are walked from there.
    void setStart(const std::string& outputPrefix);
    // A file that must never be replaced (the archive, a volume file).
    void protect(const platform::FileIdentity& identity) { protectedFiles.push_back(identity); }

    enum class Reach { Reached, Unsafe, Failed };
    // Opens the folder of an output path, creating what is missing below the
    // start. Unsafe: a name on the way is a link or not a folder (failedFolder
    // set), "..", or the path names no file. A path that does not begin with the start (a name
    // the user typed) has its folder opened as named and nothing created.
    // With lateFolders, a missing folder in a folder this run made is left
    // to be made where the file is made (lateFolderReached); otherwise
    // every folder on the way is open when reach returns, and a folder left
    // to be made that could not be made is walked again from the start.
    Reach reach(const std::string& path, bool lateFolders = false);

    // What is at the final name of the path reached; isProtected tells
    // whether it is one of the protected files.
    platform::ChildKind existing(bool& isProtected) const;
    // Creates the temporary file in the folder reached; its descriptor, or
    // -1. Where the file system allows and nothing is to be replaced, the
    // file has no name until it is complete (nothing is left behind whatever
    // ends the process); otherwise it has a temporary name, registered for
    // removal on a signal.
    int createTemporary(bool replacing);
    // Names the complete temporary file while it is still open (fd), when it
    // has no name (failing, without replacing it, when something has
    // appeared there); a temporary name is kept until commit.
    void nameOpenFile(int fd);
    // Whether the unnamed file could not be named because something is there.
    bool nameTaken() const { return unnamed == Unnamed::NotNamed && lastError == EEXIST; }
    bool hasTemporaryName() const { return !temporaryName.empty(); }
    // After the file is closed: moves a named temporary file over the final
    // name; false, the temporary file removed, when that fails or the
    // unnamed file could not be named.
    bool commit();
    // After the file is closed: removes the temporary file, or the name an
    // unnamed file was given.
    void discard();

    // Whether new files can be made without a name and named when complete.
    bool unnamedFilesWork();
    // The folder reached (open until the folders are next forgotten) and
    // the final name, for making the file elsewhere.
    int folderReached() const { return folder; }
    // The folder reached when it is still to be made (folderReached is -1 then).
    platform::LateFolder* lateFolderReached() const { return lateFolder; }
    // Whether this run made the folder reached: what is in it, this run put there.
    bool reachedMadeFolder() const { return folderMade; }
    // The permission bits a file created in the folder reached gets, -1
    // until the first one is looked at; files in a folder this run made get
    // what they get in the folder it was made in (the same file system and
    // inherited defaults). Stays valid while the folders are kept.
    std::atomic<int>& createdModeReached() const { return *createdMode; }
    const std::string& nameReached() const { return finalName; }
    // False when reaching the path may close folders reached before.
    bool keepsFoldersFor(const std::string& path) const;
    platform::UnnamedFileNamer& namer() { return fileNamer; }

    // errno of the last failure, and the folder it concerns when a folder
    // on the way could not be made (EEXIST: something else is there).
    int lastError = 0;
    std::string failedFolder;

private:
    // Closes the folders reached so far; no file may be being made in them.
    void forgetFolders();
    void forgetTemporary();
    Reach walk(const std::string& path, bool lateFolders, bool& lateFailed);

    std::string start;                        // the output paths' leading part
    int startFolder = -1;
    struct Folder {
        Folder(int descriptor, bool madeHere, std::unique_ptr<platform::LateFolder> toMake,
               std::atomic<int>* modeOfParent)
            : fd(descriptor), made(madeHere), late(std::move(toMake)),
              mode(madeHere ? modeOfParent : &ownMode) {}
        int fd;
        bool made;   // made by this run: what it holds this run made
        std::unique_ptr<platform::LateFolder> late;   // to be made (fd -1 then)
        std::atomic<int> ownMode{-1};
        std::atomic<int>* mode;   // ownMode, or its parent's for a folder made by this run
    };
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    // Folders below the start already walked, by their path from it ('/' after each name).
    std::unordered_map<std::string, Folder, NameHash, std::equal_to<>> folders;
    size_t cacheLimit = 200;                  // folders kept open at most
    int outsideFolder = -1;                   // folder of a path outside the start
    int folder = -1;                          // folder reached
    platform::LateFolder* lateFolder = nullptr;   // or the folder reached, to be made
    bool folderMade = false;                  // and made by this run
    std::atomic<int> startMode{-1};           // created modes of files in the start folder
    std::atomic<int> outsideMode{-1};         // and the outside folder
    std::atomic<int>* createdMode = &startMode;   // and the folder reached
    std::string finalName;
    int namedTemporary();
    std::string temporaryName;
    enum class Unnamed { None, Open, Named, NotNamed };
    Unnamed unnamed = Unnamed::None;          // the temporary file has no name of its own
    platform::UnnamedFileNamer fileNamer;
    int namingWorks = -1;                     // unnamedFilesCanBeNamed(), once asked (-1 before)
    std::string temporaryStem;                // start of every temporary name
    uint32_t serial = 0;
    std::vector<platform::FileIdentity> protectedFiles;
};

}  // namespace KYTArchiver
