#pragma once
// Archive creation: collecting, ordering, the directory and the block loop.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/FileSelect.h"
#include "archive/Format.h"

struct Options;
class KYTUI;
class DataPipe;
class DiskIO;
class MultiVolume;
class BlockCoder;
class Checksum;

namespace KYTArchiver {

// What creator and reader share: the interface, the options, the two file
// streams with the chains stacked on them, and the per-file arrays.
class CoderBase {
public:
    CoderBase(KYTUI& userInterface, Options& runOptions);
    virtual ~CoderBase();
    CoderBase(const CoderBase&) = delete;
    CoderBase& operator=(const CoderBase&) = delete;

    virtual int run() = 0;

protected:
    // Milliseconds the interface spent waiting for the user so far.
    uint32_t waitedMs() const;
    // Destroys both chains and the file streams below them.
    void releaseStreams();
    // The system's reason for the last failure of the output file.
    std::string outputErrorText() const;
    // Workers for the block coder: -j, or every core as far as the blocks
    // in flight fit the memory budget, and no more than the data's blocks
    // can keep busy.
    uint32_t workerCount(uint64_t dataSize) const;
    // Memory of a pass with that many workers and block slots (0 the
    // default), stream buffers included (and, extracting with workers, the
    // bytes of the files made on threads of their own).
    double memoryEstimate(uint32_t workers, uint32_t slots = 0) const;
    // At most a quarter of physical memory and at most 2 GiB.
    static uint64_t memoryBudget();
    // The pass's block coder on stream; with one worker (and its one slot)
    // when the memory for more cannot be had; null when not even that can.
    std::unique_ptr<BlockCoder> makeBlockCoder(DataPipe* stream, Checksum* digest, uint32_t workerCount,
                                               uint32_t slots = 0) const;

    KYTUI& ui;
    Options& options;
    DiskIO* input = nullptr;
    DiskIO* output = nullptr;
    DataPipe* inputHead = nullptr;
    DataPipe* outputHead = nullptr;
    MultiVolume* volumeStream = nullptr;   // owned by the layer above it, or the head
    bool volumeOnInput = false;            // which chain the volume layer is in
    std::vector<std::string> names;
    std::vector<platform::FileStatus> statuses;   // beside names as collected, while known
    uint32_t count = 0;
    std::vector<uint64_t> sizes;           // count + 1 entries, the last 0
    std::vector<uint8_t> groupStarts;
    uint32_t fileIndex = 0;
    uint64_t fileOffset = 0;
    bool endOfInput = false;
    uint64_t bytesRead = 0;
    uint64_t totalSize = 0;
    uint32_t workers = 1;                  // of the block coder
    uint32_t slots = 0;                    // its blocks in flight (0 its default)
    bool decoding = false;                 // the pass decodes blocks
};

// Ascending end offsets of the files inside one block, as the block
// compressor wants them.
class FileEndList {
public:
    // Builds the list for the next block of n bytes; false when the files
    // hold fewer bytes than the block (sizes changed underneath).
    bool build(const std::vector<uint64_t>& sizes, uint32_t count, uint32_t n);
    const std::vector<uint32_t>& list() const { return ends; }

    // Where the next block starts; a block built from here can be built
    // again, shorter, after rewinding to it.
    struct Position {
        uint32_t file = 0;
        uint64_t placed = 0;
    };
    Position position() const { return {file, placed}; }
    void rewind(Position p) {
        file = p.file;
        placed = p.placed;
    }

private:
    std::vector<uint32_t> ends;
    uint32_t file = 0;      // file the next block starts in
    uint64_t placed = 0;    // bytes of that file in earlier blocks
};

// The create command.
class Encoder : public CoderBase {
public:
    Encoder(KYTUI& userInterface, Options& runOptions);
    ~Encoder() override;

    // The creation result code (0 done, see CreateResult), masked to 4 bits.
    int run() override;

private:
    class FileFeeder;

    int create();
    void reportFailure(int result);
    void sortPatterns();
    int collect();
    void reportLeftOut();
    int dropUnstorableNames();
    int refuseNameClashes(int alphabet);
    std::string storedName(const std::string& path) const;
    int chooseAlphabet() const;
    int createArchiveFile();
    int setupLayers();
    int writeDirectory(RangeCoder& coder, int alphabet);
    void lowerBlockSize();
    uint32_t encoderSlots() const;
    int compress();
    int compressBlocks(BlockCoder& coder, Checksum* dataSum, FileEndList& endList);
    int fillBlock(uint8_t* block, uint32_t cap, uint32_t& n);
    int fillPlain(uint8_t* block, uint32_t cap, uint32_t& n);
    int fillAdaptive(uint8_t* block, uint32_t cap, uint32_t& n);
    int takeMediaRest(uint8_t* block, uint32_t cap, uint32_t& n);
    // The blocks in flight, by slot: where each started and its length.
    struct InFlight {
        explicit InFlight(uint32_t slots) : starts(slots), lengths(slots) {}
        std::vector<FileEndList::Position> starts;
        std::vector<uint32_t> lengths;
        uint32_t oldest = 0;
        uint32_t count = 0;
    };
    bool endBlockEarlier(BlockCoder& coder, Checksum* dataSum, FileEndList& endList, InFlight& flight,
                         std::vector<uint8_t>& digests);
    void resumeAfterFileEnd(FileEndList::Position start, uint32_t cut, uint64_t returned);
    int openNextFile();
    int takeBytes(uint8_t* block, uint32_t k);
    bool currentFileHasBytes() const;
    bool groupContinuesAfter(uint32_t file) const;
    uint32_t nextNonEmpty(uint32_t from) const;
    void reportFinishedFiles(uint32_t upTo);
    bool finishArchive();
    bool placeVolumes(uint32_t further);
    void removeStaleVolumes(uint32_t from);
    void discardArchive();
    std::string temporaryVolumeName(uint32_t k) const;
    void reportResults(uint32_t startTick);

    std::vector<uint16_t> prefixLengths;
    std::vector<DirectoryEntry> entries;
    std::unique_ptr<FileFeeder> feeder;
    std::vector<uint32_t> pairCounts;
    std::string tempName;
    std::string temporarySuffix;   // ".<pid>.tmp", after the archive's and each volume's name
    CollectReport leftOut;
    uint32_t namesSkipped = 0;     // names an archive cannot hold whole
    std::string failedFile;
    int createError = 0;           // the system's reason the archive could not be made
    bool fileStarted = false;      // fileIndex names a file that was opened
    bool encrypting = false;
    uint32_t filesReported = 0;    // verbose: files announced as done
    uint32_t filesDone = 0;        // files whose bytes have all been read
    uint64_t archiveBytes = 0;
    uint32_t volumesWritten = 0;
};

}  // namespace KYTArchiver

// Result codes of the create command (run's value).
enum CreateResult : int {
    CreateDone = 0,
    CreateOutOfMemory = 1,
    CreateNoFiles = 2,
    CreateKept = 3,
    CreatePasswordFailed = 4,
    CreateIncomplete = 5,          // written, but some files were left out (named)
    CreateFileUnreadable = 6,
    CreateTooManyFiles = 7,
    CreateKeySetupFailed = 8,
    CreateCannotCreate = 9,
    CreateOtherFailure = 10,
    CreateCannotOpenFirst = 11,
    CreateCompressOutOfMemory = 12,
    CreateCompressorFailed = 13,
    CreateWriteError = 14,
    CreateReadError = 15,
};

// Where to end a block earlier when its segment headers do not fit a
// block record: the end of the last piece (file end entry) of the first
// `fittingPieces` that lies inside the block; 0 when there is none.
uint32_t EarlierBlockEnd(std::span<const uint32_t> fileEnds, uint32_t n, uint32_t fittingPieces);

// True for names whose extension marks audio, images or already packed
// data (the media handling of adaptive block filling).
bool IsMediaName(const std::string& name);
// True for names ending in ".wav" (any case).
bool IsWaveName(const std::string& name);
