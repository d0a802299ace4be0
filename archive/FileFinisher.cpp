#include "archive/FileFinisher.h"

#include <cerrno>
#include <cstring>

#include "archive/FileSelect.h"
#include "platform/File.h"
#include "platform/Machine.h"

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
    stopping.store(true);
    workSignal.fetch_add(1);
    workSignal.notify_all();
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
    slot.file.late = file.late;
    slot.file.name = file.name;
    slot.file.size = file.size;
    slot.file.time = file.time;
    slot.file.attributes = file.attributes;
    slot.file.createdMode = file.createdMode;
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
    slot.made.store(false, std::memory_order_relaxed);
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
    const uint64_t fresh = handed - publishedHere;
    publishedHere = handed;
    published.store(handed);
    const uint32_t asleep = sleeping.load();
    if (asleep == 0) return;
    // A thread going to sleep looks at published after it counts itself
    // sleeping, and sleeps only while workSignal is what it saw before.
    workSignal.fetch_add(1);
    const uint64_t wake = (fresh + FilesPerWake - 1) / FilesPerWake;
    if (wake >= asleep) {
        workSignal.notify_all();
        return;
    }
    for (uint64_t k = 0; k < wake; ++k) workSignal.notify_one();
}

uint64_t FileFinisher::settleNamed() {
    uint64_t bytes = 0;
    const uint64_t ready = done.load();
    while (settled < ready && at(settled).file.outcome == Outcome::Named) {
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

bool FileFinisher::troubled() { return trouble.load(); }

void FileFinisher::waitForDone(uint64_t count) {
    publish();
    while (done.load() < count) {
        const uint32_t seen = doneSignal.load();
        awaited.store(true);
        if (done.load() >= count) break;
        doneSignal.wait(seen);
    }
    awaited.store(false);
}

// Creates, writes and stamps the file, leaving it open without a name; the
// outcome is set when that fails.
void FileFinisher::make(Slot& slot) const {
    File& file = slot.file;
    file.outcome = Outcome::Named;
    if (file.late != nullptr) file.folder = file.late->open();
    if (file.folder < 0) {
        file.error = errno;
        file.outcome = Outcome::FolderNotMade;
        return;
    }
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
    int mode = file.createdMode != nullptr ? file.createdMode->load(std::memory_order_relaxed) : -1;
    SetOpenFileInfo(fd, file.time, file.attributes, mode);
    if (file.createdMode != nullptr) file.createdMode->store(mode, std::memory_order_relaxed);
    slot.fd = fd;
}

// Takes the files handed over one by one and makes each; then, unless
// another thread is naming files, names in order every file made whose
// turn has come.
void FileFinisher::run() {
    yieldOnWakeup();
    while (true) {
        uint64_t k;
        if (claim(k)) {
            Slot& slot = at(k);
            make(slot);
            slot.made.store(true);
            nameWhenFree();
            continue;
        }
        const uint32_t seen = workSignal.load();
        sleeping.fetch_add(1);
        if (claimed.load() >= published.load() && !stopping.load()) workSignal.wait(seen);
        sleeping.fetch_sub(1);
        if (stopping.load() && claimed.load() >= published.load()) return;
    }
}

bool FileFinisher::claim(uint64_t& k) {
    k = claimed.load();
    while (k < published.load())
        if (claimed.compare_exchange_weak(k, k + 1)) return true;
    return false;
}

// Names what is ready unless another thread does; a thread that found the
// naming taken leaves its file to the namer, who looks again after letting
// go.
void FileFinisher::nameWhenFree() {
    while (!naming.exchange(true)) {
        nameReady();
        naming.store(false);
        if (!nextIsReady()) return;
    }
}

bool FileFinisher::nextIsReady() {
    const uint64_t next = done.load();
    return next < published.load() && at(next).made.load();
}

// Names the files ready in order; the naming thread only.
void FileFinisher::nameReady() {
    while (true) {
        const uint64_t from = done.load();
        const uint64_t last = published.load();
        uint64_t to = from;
        while (to < last && at(to).made.load()) ++to;
        if (to == from) return;
        bool notNamed = false;
        for (uint64_t k = from; k < to; ++k) {
            nameInTurn(at(k));
            notNamed = notNamed || at(k).file.outcome != Outcome::Named;
        }
        if (notNamed) trouble.store(true);
        done.store(to);
        // The handing thread, before it sleeps, says so and looks at done.
        if (awaited.load()) {
            doneSignal.fetch_add(1);
            doneSignal.notify_one();
        }
    }
}

void FileFinisher::nameInTurn(Slot& slot) {
    File& file = slot.file;
    if (halted.load(std::memory_order_relaxed)) {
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
    if (o == Outcome::Unnameable || o == Outcome::NameTaken || o == Outcome::NotWritten || o == Outcome::FolderNotMade)
        halted.store(true, std::memory_order_relaxed);
}

}  // namespace KYTArchiver
