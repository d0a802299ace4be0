#include "archive/FileFinisher.h"

#include <cerrno>
#include <cstring>

#include "archive/FileSelect.h"
#include "platform/File.h"

namespace KYTArchiver {

namespace {

// Files handed over before the threads are told, and files per thread woken.
constexpr uint64_t FilesPerBatch = 16;
constexpr uint64_t FilesPerWake = 4;

}  // namespace

FileFinisher::FileFinisher(uint32_t threadCount, uint32_t capacity, size_t roomBytes,
                           platform::UnnamedFileNamer& fileNamer)
    : slots(capacity < 1 ? 1 : capacity),
      room(new uint8_t[std::max<size_t>(roomBytes, 1)]),
      roomSize(std::max<size_t>(roomBytes, 1)),
      namer(fileNamer) {
    try {
        for (uint32_t t = 0; t < std::max(threadCount, 1u); ++t) threads.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        throw;
    }
}

FileFinisher::~FileFinisher() {
    waitForDone(handed);
    stop();
}

void FileFinisher::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    work.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
}

bool FileFinisher::hasRoomFor(uint32_t size) const {
    if (handed - settled == slots.size()) return false;
    // A file's bytes lie in one piece: those that do not fit before the end
    // of the room start again at its beginning.
    const uint64_t at = roomHead % roomSize;
    const uint64_t start = at + size > roomSize ? roomHead + (roomSize - at) : roomHead;
    return start + size - roomTail <= roomSize;
}

void FileFinisher::hand(const File& file) {
    uint8_t* bytes = reserve(file);
    if (file.size != 0) std::memcpy(bytes, file.data, file.size);
    handReserved(file.block);
}

uint8_t* FileFinisher::reserve(const File& file) {
    Slot& slot = at(handed);
    slot.file.folder = file.folder;
    slot.file.name = file.name;
    slot.file.size = file.size;
    slot.file.time = file.time;
    slot.file.attributes = file.attributes;
    slot.file.entry = file.entry;
    slot.file.outcome = Outcome::Dropped;
    slot.file.error = 0;
    reservedFrom = roomHead;
    const uint64_t at = roomHead % roomSize;
    if (at + file.size > roomSize) roomHead += roomSize - at;
    uint8_t* bytes = room.get() + roomHead % roomSize;
    slot.file.data = bytes;
    roomHead += file.size;
    slot.roomEnd = roomHead;
    slot.fd = -1;
    // No thread looks at a slot before it is published.
    slot.made = false;
    reserved = true;
    return bytes;
}

void FileFinisher::handReserved(uint32_t block) {
    at(handed).file.block = block;
    reserved = false;
    ++handed;
    if (handed - publishedHere >= FilesPerBatch) publish();
}

void FileFinisher::dropReserved() {
    roomHead = reservedFrom;
    reserved = false;
}

void FileFinisher::publish() {
    if (publishedHere == handed) return;
    uint64_t wake;
    {
        std::lock_guard<std::mutex> guard(lock);
        wake = std::min<uint64_t>(sleeping, (handed - publishedHere + FilesPerWake - 1) / FilesPerWake);
        published = handed;
    }
    publishedHere = handed;
    for (; wake > 0; --wake) work.notify_one();
}

uint64_t FileFinisher::settleNamed() {
    uint64_t bytes = 0;
    std::lock_guard<std::mutex> guard(lock);
    while (settled < done && at(settled).file.outcome == Outcome::Named) {
        Slot& slot = at(settled);
        bytes += slot.file.size;
        roomTail = slot.roomEnd;
        ++settled;
    }
    if (settled == handed && !reserved) roomTail = roomHead;
    return bytes;
}

void FileFinisher::waitForOldest() {
    publish();
    waitForDone(settled + 1);
}

bool FileFinisher::troubled() {
    std::lock_guard<std::mutex> guard(lock);
    return trouble;
}

void FileFinisher::waitForDone(uint64_t count) {
    publish();
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return done >= count; });
}

// Creates, writes and stamps the file, leaving it open without a name; the
// outcome is set when that fails.
void FileFinisher::make(Slot& slot) const {
    File& file = slot.file;
    file.outcome = Outcome::Named;
    const int fd = platform::createUnnamedFile(file.folder);
    if (fd < 0) {
        file.error = errno;
        const bool unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        file.outcome = unsupported ? Outcome::Unnameable : Outcome::NotCreated;
        return;
    }
    if (file.size != 0 && platform::fileWrite(fd, file.data, file.size) != static_cast<int64_t>(file.size)) {
        file.error = errno != 0 ? errno : EIO;
        file.outcome = Outcome::NotWritten;
        platform::fileClose(fd);
        return;
    }
    SetOpenFileInfo(fd, file.time, file.attributes);
    slot.fd = fd;
}

// Takes the files handed over one by one and makes each; then, unless
// another thread is naming files, names in order every file made whose
// turn has come.
void FileFinisher::run() {
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        while (claimed == published && !stopping) {
            ++sleeping;
            work.wait(guard);
            --sleeping;
        }
        if (claimed == published) return;
        Slot& slot = at(claimed++);
        guard.unlock();
        make(slot);
        guard.lock();
        slot.made = true;
        if (!naming) {
            naming = true;
            nameReady(guard);
            naming = false;
        }
    }
}

// Names the files ready in order, the lock released meanwhile.
void FileFinisher::nameReady(std::unique_lock<std::mutex>& guard) {
    while (true) {
        const uint64_t from = done;
        uint64_t to = from;
        while (to < published && at(to).made) ++to;
        if (to == from) return;
        guard.unlock();
        bool notNamed = false;
        for (uint64_t k = from; k < to; ++k) {
            nameInTurn(at(k));
            notNamed = notNamed || at(k).file.outcome != Outcome::Named;
        }
        guard.lock();
        done = to;
        trouble = trouble || notNamed;
        changed.notify_all();
    }
}

void FileFinisher::nameInTurn(Slot& slot) {
    File& file = slot.file;
    if (halted) {
        file.outcome = Outcome::Dropped;
    } else if (file.outcome == Outcome::Named && !namer.name(slot.fd, file.folder, file.name.c_str())) {
        file.error = errno;
        file.outcome = errno == EEXIST ? Outcome::NameTaken : Outcome::NotNamed;
    }
    if (slot.fd >= 0 && platform::fileClose(slot.fd) != 0 && file.outcome == Outcome::Named) {
        // A close that fails takes the name back.
        file.error = errno;
        file.outcome = Outcome::NotWritten;
        platform::removeChild(file.folder, file.name.c_str());
    }
    slot.fd = -1;
    const Outcome o = file.outcome;
    if (o == Outcome::Unnameable || o == Outcome::NameTaken || o == Outcome::NotWritten) halted = true;
}

}  // namespace KYTArchiver
