#include "archive/OutputTree.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "platform/File.h"
#include "platform/Machine.h"
#include "platform/Signals.h"

namespace KYTArchiver {

namespace {

// Folders kept open between entries; beyond the limit they are all closed.
// Half the descriptors the process may hold, within bounds.
constexpr size_t FolderCacheLeast = 200;
constexpr size_t FolderCacheMost = 8192;
// Descriptors asked for: the folders kept, and as many again for the files
// being made and everything else.
constexpr uint64_t DescriptorsWanted = 2 * FolderCacheMost + 2048;

size_t folderCacheLimit() {
    // A tree of many folders would otherwise be walked again and again
    // under a small default limit.
    raiseOpenFileLimit(DescriptorsWanted);
    const uint64_t open = openFileLimit();
    return open == 0 ? FolderCacheMost : std::clamp<size_t>(open / 2, FolderCacheLeast, FolderCacheMost);
}
constexpr int TemporaryAttempts = 100;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t lastSeparator(const std::string& path) {
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? 0 : at + 1;
}

}  // namespace

OutputTree::~OutputTree() {
    discard();
    forgetFolders();
    platform::closeFolder(startFolder);
}

void OutputTree::setStart(const std::string& outputPrefix) {
    start = outputPrefix.substr(0, lastSeparator(outputPrefix));
    cacheLimit = folderCacheLimit();
}

void OutputTree::forgetFolders() {
    // A folder to be made only names its parent; none is used after this.
    for (auto& [path, known] : folders) platform::closeFolder(known.fd);
    folders.clear();
    platform::closeFolder(outsideFolder);
    outsideFolder = -1;
    folder = -1;
    lateFolder = nullptr;
    createdMode = &startMode;
}

bool OutputTree::unnamedFilesWork() {
    if (namingWorks < 0) namingWorks = platform::unnamedFilesCanBeNamed() ? 1 : 0;
    return namingWorks == 1;
}

bool OutputTree::keepsFoldersFor(const std::string& path) const {
    bool absolute = !path.empty() && isSeparator(path[0]);
    bool inside = path.compare(0, start.size(), start) == 0 && !(start.empty() && absolute);
    return inside && folders.size() < cacheLimit;
}

OutputTree::Reach OutputTree::reach(const std::string& path, bool lateFolders) {
    discard();
    folder = -1;
    lateFolder = nullptr;
    folderMade = false;
    finalName.clear();
    failedFolder.clear();
    // A name the system would read cut short at a 0 byte is never used.
    if (path.find('\0') != std::string::npos) return Reach::Unsafe;
    bool absolute = !path.empty() && isSeparator(path[0]);
    bool inside = path.compare(0, start.size(), start) == 0 && !(start.empty() && absolute);
    if (!inside) {
        // A name the user typed for a place of their choosing.
        platform::closeFolder(outsideFolder);
        outsideMode.store(-1);
        createdMode = &outsideMode;
        size_t cut = lastSeparator(path);
        outsideFolder = platform::openFolder(path.substr(0, cut));
        if (outsideFolder < 0) {
            lastError = errno;
            return Reach::Failed;
        }
        folder = outsideFolder;
        finalName = path.substr(cut);
        return finalName.empty() || finalName == "." || finalName == ".." ? Reach::Unsafe : Reach::Reached;
    }
    if (startFolder < 0) {
        startFolder = platform::openFolder(start);
        if (startFolder < 0) {
            lastError = errno;
            return Reach::Failed;
        }
    }
    if (folders.size() >= cacheLimit) forgetFolders();
    bool lateFailed = false;
    const Reach reached = walk(path, lateFolders, lateFailed);
    if (!lateFailed) return reached;
    // Walked again as if the folders left to be made had never been seen.
    forgetFolders();
    return walk(path, false, lateFailed);
}

// Walks the path from the start folder. Without lateFolders, a folder left
// to be made is made or opened here; lateFailed tells when that failed.
OutputTree::Reach OutputTree::walk(const std::string& path, bool lateFolders, bool& lateFailed) {
    int current = startFolder;
    platform::LateFolder* currentLate = nullptr;
    bool currentMade = false;
    std::atomic<int>* currentMode = &startMode;
    // Goes into a folder walked before; false when it was to be made here
    // and could not be.
    auto enter = [&](const Folder& known) {
        current = known.fd;
        currentLate = known.late.get();
        currentMade = known.made;
        currentMode = known.mode;
        if (currentLate == nullptr || lateFolders) return true;
        current = currentLate->open();
        currentLate = nullptr;
        return current >= 0;
    };
    std::string walked;
    size_t at = start.size();
    // A folder walked before is found at once when the path names it as
    // the walk does ('/' after each name, none of them empty or ".").
    if (const size_t cut = lastSeparator(path); cut > at) {
        auto known = folders.find(std::string_view(path).substr(at, cut - at));
        if (known != folders.end()) {
            if (!enter(known->second)) {
                lateFailed = true;
                return Reach::Failed;
            }
            at = cut;
        }
    }
    while (true) {
        size_t end = at;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        std::string name = path.substr(at, end - at);
        if (end == path.size()) {
            if (name.empty() || name == "." || name == "..") return Reach::Unsafe;
            folder = current;
            lateFolder = currentLate;
            folderMade = currentMade;
            createdMode = currentMode;
            finalName = std::move(name);
            return Reach::Reached;
        }
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return Reach::Unsafe;
        walked += name;
        walked += '/';
        auto known = folders.find(walked);
        if (known != folders.end()) {
            if (!enter(known->second)) {
                lateFailed = true;
                return Reach::Failed;
            }
            continue;
        }
        if (currentMade && lateFolders) {
            // In a folder this run made, a missing folder is the likely case:
            // it is made with the first file in it.
            auto late = std::make_unique<platform::LateFolder>(current, currentLate, name);
            currentLate = late.get();
            current = -1;
            folders.try_emplace(walked, -1, true, std::move(late), currentMode);
            continue;
        }
        bool made = currentMade && platform::makeChildFolder(current, name.c_str());
        int next = platform::openChildFolder(current, name.c_str());
        if (next < 0 && errno == ENOENT && !made) {
            made = platform::makeChildFolder(current, name.c_str());
            if (!made && errno != EEXIST) {
                lastError = errno;
                failedFolder = path.substr(0, end);
                return Reach::Failed;
            }
            next = platform::openChildFolder(current, name.c_str());
        }
        if (next < 0) {
            bool inTheWay = errno == ENOTDIR || errno == ELOOP;
            lastError = inTheWay ? EEXIST : errno;
            failedFolder = path.substr(0, end);
            return inTheWay ? Reach::Unsafe : Reach::Failed;
        }
        currentMode = folders.try_emplace(walked, next, made, nullptr, currentMode).first->second.mode;
        current = next;
        currentMade = made;
    }
}

platform::ChildKind OutputTree::existing(bool& isProtected) const {
    platform::FileIdentity identity;
    platform::ChildKind kind = platform::childKind(folder, finalName.c_str(), &identity);
    isProtected = kind != platform::ChildKind::Missing &&
                  std::find(protectedFiles.begin(), protectedFiles.end(), identity) != protectedFiles.end();
    return kind;
}

int OutputTree::createTemporary(bool replacing) {
    if (!replacing && unnamedFilesWork()) {
        int fd = platform::createUnnamedFile(folder);
        if (fd >= 0) {
            unnamed = Unnamed::Open;
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            lastError = errno;
            return -1;
        }
    }
    return namedTemporary();
}

int OutputTree::namedTemporary() {
    if (temporaryStem.empty()) temporaryStem = ".kyt" + std::to_string(static_cast<long>(getpid())) + "-";
    for (int attempt = 0; attempt < TemporaryAttempts; ++attempt) {
        std::string name = temporaryStem + std::to_string(serial++) + ".part";
        // A signal between creating and registering would leave the file.
        InterruptsBlocked held;
        int fd = platform::createChildFile(folder, name.c_str());
        if (fd >= 0) {
            temporaryName = std::move(name);
            registerCleanupName(folder, temporaryName.c_str());
            return fd;
        }
        if (errno != EEXIST) break;
    }
    lastError = errno;
    return -1;
}

void OutputTree::forgetTemporary() {
    unregisterCleanupName();
    temporaryName.clear();
}

void OutputTree::nameOpenFile(int fd) {
    if (unnamed != Unnamed::Open) return;
    const bool named = fileNamer.name(fd, folder, finalName.c_str());
    if (!named) lastError = errno;
    unnamed = named ? Unnamed::Named : Unnamed::NotNamed;
}

bool OutputTree::commit() {
    if (unnamed != Unnamed::None) {
        const bool named = unnamed == Unnamed::Named;
        unnamed = Unnamed::None;
        return named;
    }
    if (temporaryName.empty()) return false;
    if (!platform::renameChild(folder, temporaryName.c_str(), finalName.c_str())) {
        lastError = errno;
        discard();
        return false;
    }
    forgetTemporary();
    return true;
}

void OutputTree::discard() {
    // The name was given to the file this run made; a close that failed
    // takes it back.
    if (unnamed == Unnamed::Named) platform::removeChild(folder, finalName.c_str());
    unnamed = Unnamed::None;
    if (temporaryName.empty()) return;
    platform::removeChild(folder, temporaryName.c_str());
    forgetTemporary();
}

}  // namespace KYTArchiver
