#pragma once
// Extracted files made on threads of their own. A new file whose bytes are
// all at hand is handed over with its folder and final name; its bytes are
// copied into the finisher's room, so that the block they came from can be
// reused at once. A thread creates the file without a name in its folder,
// writes it, sets its time and attributes; then it is named. A file is named
// only once every file handed over before it is made without a failure that
// stops the naming; the names themselves are given by any thread, side by
// side (naming in one file system is slow work, and one thread naming in
// turn held up the rest). The outcomes are then taken in the order the files
// were handed over, by whichever thread finds the next one named; from a
// file whose naming failed on, the names given ahead of it are taken back,
// so that once a file fails, none handed over after it keeps a name: what
// is left on disk is what making them one by one would leave. The thread
// that hands the files over takes the outcomes back in the same order.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/FolderAt.h"

namespace KYTArchiver {

class FileFinisher {
public:
    enum class Outcome {
        Named,
        NotCreated,   // the file could not be created (error)
        NotNamed,     // written, but the name could not be given (error)
        // These stop the naming: the files handed over after them are dropped
        // (a name one of those got meanwhile is taken back).
        Unnameable,   // the folder does not take files without a name: nothing was made
        FolderNotMade,  // its folder could not be made: nothing was made
        NameTaken,    // something appeared at the name: nothing was made
        NotWritten,   // not taken whole, or its close failed (error): removed
        Dropped,      // after one of the four above: nothing was made
    };

    struct File {
        int folder = -1;       // stays open until the file is settled
        platform::LateFolder* late = nullptr;   // or the folder, made with the file
        std::string name;
        const uint8_t* data = nullptr;   // its bytes, in the finisher's room until settled
        uint32_t size = 0;
        uint32_t time = 0;
        uint8_t attributes = 0;
        // The modes files made in its folder get, learnt from the first (as
        // OutputTree::createdModeReached); stays valid until it is settled.
        std::atomic<int>* createdMode = nullptr;
        uint32_t entry = 0;
        uint32_t block = 0;    // the block it came from
        Outcome outcome = Outcome::Dropped;
        int error = 0;         // errno of the failure
    };

    // capacity files in hand at most, roomBytes for their bytes. Throws
    // std::system_error when the threads cannot be started.
    FileFinisher(uint32_t threads, uint32_t capacity, size_t roomBytes, platform::UnnamedFileNamer& namer);
    // Waits for the files in hand (they are named unless one before failed).
    ~FileFinisher();
    FileFinisher(const FileFinisher&) = delete;
    FileFinisher& operator=(const FileFinisher&) = delete;

    bool idle() const { return handed == settled; }
    // Whether a file of size bytes can be handed over now.
    bool hasRoomFor(uint32_t size) const;
    // Whether a file of size bytes could ever be handed over.
    bool takes(uint64_t size) const { return size <= roomSize / 4; }
    // Hands a file over (hasRoomFor must hold): its bytes are copied. The
    // threads see the files handed over in batches, or at publish.
    void hand(const File& file);
    // A file whose bytes come in parts (hasRoomFor must hold): its room is
    // kept, its bytes go where reserve points, and it is handed over by
    // handReserved (from the block given) or given up by dropReserved.
    // Nothing else is handed over, settled or waited for meanwhile.
    uint8_t* reserve(const File& file);
    void handReserved(uint32_t block);
    void dropReserved();
    void publish();
    // Takes back, in order and without waiting, the files named; stops at
    // the first one not done or not named (troubled then tells). Returns
    // the bytes written.
    uint64_t settleNamed();
    // Waits until the oldest file in hand is done.
    void waitForOldest();
    // A file in hand did not get its name: settleAll takes it back.
    bool troubled();
    // Waits until every file handed over is done, then visits them in
    // order; the finisher is idle during the visits, which must not hand it
    // files.
    template <typename Visit>
    void settleAll(Visit&& visit) {
        waitForDone(handed);
        const uint64_t first = settled;
        settled = handed;
        for (uint64_t k = first; k < handed; ++k) visit(static_cast<const File&>(at(k).file));
        roomTail = roomHead;
        startAfresh();
    }

private:
    struct Slot {
        File file;
        uint64_t roomEnd = 0;  // end of its bytes in the room (a running count)
        int fd = -1;           // its descriptor once made, until named
        bool nameGiven = false;  // the name is at the file (set by its naming)
        std::atomic<bool> made{false};
        std::atomic<bool> named{false};  // its naming is over, given or not
    };
    void run();
    bool claim(uint64_t& k);
    bool claimNaming(uint64_t& k);
    void stop();
    void make(Slot& slot) const;
    void advanceNameable();
    void name(uint64_t k);
    void lowerStop(uint64_t k);
    void takeInOrderWhenFree();
    bool isOver(uint64_t k);
    bool nextIsOver();
    void takeInOrder();
    void takeInTurn(Slot& slot);
    void wake(uint64_t fresh);
    void startAfresh();
    void waitForDone(uint64_t count);
    Slot& at(uint64_t k) { return slots[k % slots.size()]; }

    std::vector<Slot> slots;       // ring of the files in hand
    // Ring of their bytes, left uninitialised: only the pages used are touched.
    std::unique_ptr<uint8_t[]> room;
    size_t roomSize;
    uint64_t roomHead = 0;         // running counts: the handing thread only
    uint64_t roomTail = 0;
    uint64_t handed = 0;
    uint64_t settled = 0;
    uint64_t publishedHere = 0;    // the handing thread's copy of published
    uint64_t reservedFrom = 0;     // roomHead before the file reserved
    bool reserved = false;
    platform::UnnamedFileNamer& namer;
    // The threads share counts without a lock. A thread that finds no file
    // waits on workSignal, the handing thread on doneSignal; each is bumped
    // to wake them, and only when someone sleeps.
    std::atomic<uint64_t> published{0};   // files the threads may take
    std::atomic<uint64_t> claimed{0};     // files a thread has taken to make
    // Files before nameable are made, none with a failure that stops the
    // naming (a thread at a time moves it on, while advancing is held); the
    // first made with such a failure holds it for good (stalled) until the
    // handing thread takes the files back.
    std::atomic<uint64_t> nameable{0};
    std::atomic<uint64_t> namingClaimed{0};  // files a thread has taken to name
    std::atomic<bool> advancing{false};
    std::atomic<bool> stalled{false};
    // The first file known to stop the naming: later ones are not named.
    std::atomic<uint64_t> stopAt{UINT64_MAX};
    std::atomic<uint64_t> done{0};        // files taken in order, their outcome set
    std::atomic<bool> ordering{false};    // a thread is taking files in order
    std::atomic<bool> halted{false};      // later files are dropped (the ordering thread writes it)
    std::atomic<bool> trouble{false};     // a file was not named
    std::atomic<uint32_t> sleeping{0};    // threads waiting for files
    std::atomic<bool> awaited{false};     // the handing thread waits for files done
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> workSignal{0};
    std::atomic<uint32_t> doneSignal{0};
    std::vector<std::thread> threads;
};

}  // namespace KYTArchiver
