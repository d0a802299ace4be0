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
    slot.nameGiven = false;
    slot.made.store(false, std::memory_order_relaxed);
    slot.named.store(false, std::memory_order_relaxed);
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
    wake(fresh);
}

// Wakes threads for fresh new work, one per FilesPerWake files.
void FileFinisher::wake(uint64_t fresh) {
    const uint32_t asleep = sleeping.load();
    if (asleep == 0) return;
    // A thread going to sleep looks for work after it counts itself
    // sleeping, and sleeps only while workSignal is what it saw before.
    workSignal.fetch_add(1);
    const uint64_t wake = (fresh + FilesPerWake - 1) / FilesPerWake;
    if (wake >= asleep) {
        workSignal.notify_all();
        return;
    }
    for (uint64_t k = 0; k < wake; ++k) workSignal.notify_one();
}

// The files taken back: the threads are idle with every one of them done,
// except for a thread that may still be moving nameable on, which lets go
// at once.
void FileFinisher::startAfresh() {
    while (advancing.exchange(true)) {
    }
    nameable.store(handed);
    namingClaimed.store(handed);
    stalled.store(false);
    stopAt.store(UINT64_MAX);
    advancing.store(false);
    halted.store(false);
    trouble.store(false);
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

// Names the files that may be named, else makes the next file handed
// over; after either, takes in order what is over, unless another thread
// does.
void FileFinisher::run() {
    yieldOnWakeup();
    while (true) {
        uint64_t k;
        if (claimNaming(k)) {
            name(k);
            takeInOrderWhenFree();
            continue;
        }
        if (claim(k)) {
            Slot& slot = at(k);
            make(slot);
            slot.made.store(true);
            advanceNameable();
            takeInOrderWhenFree();
            continue;
        }
        const uint32_t seen = workSignal.load();
        sleeping.fetch_add(1);
        if (claimed.load() >= published.load() && namingClaimed.load() >= nameable.load() && !stopping.load())
            workSignal.wait(seen);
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

bool FileFinisher::claimNaming(uint64_t& k) {
    k = namingClaimed.load();
    while (k < nameable.load())
        if (namingClaimed.compare_exchange_weak(k, k + 1)) return true;
    return false;
}

namespace {

bool stopsNaming(FileFinisher::Outcome o) {
    using Outcome = FileFinisher::Outcome;
    return o == Outcome::Unnameable || o == Outcome::NameTaken || o == Outcome::NotWritten ||
           o == Outcome::FolderNotMade;
}

}  // namespace

// Moves nameable over the files made in order, unless another thread does;
// one that found it taken leaves its file to the advancing thread, who looks
// again after letting go. A file made with a failure that stops the naming
// holds it there.
void FileFinisher::advanceNameable() {
    while (!advancing.exchange(true)) {
        const uint64_t from = nameable.load();
        const uint64_t last = published.load();
        uint64_t to = from;
        bool stall = stalled.load();
        while (!stall && to < last && at(to).made.load()) {
            if (stopsNaming(at(to).file.outcome)) {
                stall = true;
                lowerStop(to);
                break;
            }
            ++to;
        }
        if (to != from) nameable.store(to);
        // After nameable: whoever sees it stalled sees where.
        if (stall) stalled.store(true);
        advancing.store(false);
        // The thread moving on is awake: others only for more than its share.
        if (to - from > FilesPerWake) wake(to - from - FilesPerWake);
        if (stall || to >= published.load() || !at(to).made.load()) return;
    }
}

void FileFinisher::lowerStop(uint64_t k) {
    uint64_t seen = stopAt.load();
    while (k < seen && !stopAt.compare_exchange_weak(seen, k)) {
    }
}

// Gives the file its name and closes it; not when a file before it is
// known to stop the naming.
void FileFinisher::name(uint64_t k) {
    Slot& slot = at(k);
    File& file = slot.file;
    slot.nameGiven = false;
    if (file.outcome == Outcome::Named && stopAt.load() > k) {
        if (namer.name(slot.fd, file.folder, file.name.c_str())) {
            slot.nameGiven = true;
        } else {
            file.error = errno;
            file.outcome = errno == EEXIST ? Outcome::NameTaken : Outcome::NotNamed;
        }
    }
    if (slot.fd >= 0 && platform::fileClose(slot.fd) != 0 && slot.nameGiven) {
        // A close that fails takes the name back.
        file.error = errno;
        file.outcome = Outcome::NotWritten;
        platform::removeChild(file.folder, file.name.c_str());
        slot.nameGiven = false;
    }
    slot.fd = -1;
    if (stopsNaming(file.outcome)) lowerStop(k);
    slot.named.store(true);
}

// Takes in order what is over unless another thread does; a thread that
// found the order taken leaves its file to the taking thread, who looks
// again after letting go.
void FileFinisher::takeInOrderWhenFree() {
    while (!ordering.exchange(true)) {
        takeInOrder();
        ordering.store(false);
        if (!nextIsOver()) return;
    }
}

// A file is over once named, or, at and after the file that stalled the
// naming, once made.
bool FileFinisher::isOver(uint64_t k) {
    if (k >= published.load()) return false;
    // Read first: once stalled, nameable moves no more.
    const bool stall = stalled.load();
    if (k < nameable.load()) return at(k).named.load();
    return stall && at(k).made.load();
}

bool FileFinisher::nextIsOver() { return isOver(done.load()); }

// Takes the files over in order; the ordering thread only.
void FileFinisher::takeInOrder() {
    while (true) {
        const uint64_t from = done.load();
        uint64_t to = from;
        bool notNamed = false;
        for (; isOver(to); ++to) {
            takeInTurn(at(to));
            notNamed = notNamed || at(to).file.outcome != Outcome::Named;
        }
        if (to == from) return;
        if (notNamed) trouble.store(true);
        done.store(to);
        // The handing thread, before it sleeps, says so and looks at done.
        if (awaited.load()) {
            doneSignal.fetch_add(1);
            doneSignal.notify_one();
        }
    }
}

// After a file that stops the naming, every later one is dropped: a name
// given ahead of it is taken back, a file never named is closed.
void FileFinisher::takeInTurn(Slot& slot) {
    File& file = slot.file;
    if (halted.load(std::memory_order_relaxed)) {
        if (slot.nameGiven) platform::removeChild(file.folder, file.name.c_str());
        slot.nameGiven = false;
        file.outcome = Outcome::Dropped;
    }
    if (slot.fd >= 0) platform::fileClose(slot.fd);
    slot.fd = -1;
    if (stopsNaming(file.outcome)) halted.store(true, std::memory_order_relaxed);
}

}  // namespace KYTArchiver
