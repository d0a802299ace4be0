#include "archive/Creator.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <climits>
#include <span>
#include <unordered_map>

#include "archive/Settings.h"
#include "archive/UserInterface.h"
#include "archive/FileOrder.h"
#include "archive/FileSelect.h"
#include "blockcoder/BlockCoder.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "crypto/Cipher.h"
#include "crypto/KeySetup.h"
#include "crypto/Wipe.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Machine.h"
#include "platform/Signals.h"
#include "stream/BufferIO.h"
#include "stream/DiskIO.h"
#include "stream/MultiVolume.h"

namespace {

const char* const kMethodNames[3] = {"basic", "improved", "advanced"};
const char* const kSolidModeNames[5] = {"normal", "analyse", "by filename", "analysis+name", "solid"};
constexpr double kMiB = 1048576.0;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(const std::string& a, size_t length, const std::string& b) {
    if (a.size() < length || b.size() < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool endsWithIgnoreCase(const std::string& name, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    if (name.size() < n) return false;
    size_t at = name.size() - n;
    for (size_t i = 0; i < n; ++i)
        if (lowerAscii(name[at + i]) != suffix[i]) return false;
    return true;
}

size_t directoryPartLength(const std::string& pattern) {
    size_t at = pattern.find_last_of("/\\:");
    return at == std::string::npos ? 0 : at + 1;
}

// Clamps a real-number divisor to at least 1.
double atLeastOne(uint64_t v) { return v == 0 ? 1.0 : static_cast<double>(v); }

}  // namespace

bool IsMediaName(const std::string& name) {
    static const char* const kExtensions[] = {".wav", ".voc", ".aif", ".tif", ".tiff", ".tga", ".bmp",
                                              ".psp", ".png", ".jpg", ".gif", ".mp3", ".kyt", ".zip"};
    if (name.size() <= 4) return false;
    for (const char* ext : kExtensions)
        if (endsWithIgnoreCase(name, ext)) return true;
    return false;
}

bool IsWaveName(const std::string& name) { return endsWithIgnoreCase(name, ".wav"); }

namespace KYTArchiver {

// ------------------------------------------------------------ CoderBase

CoderBase::CoderBase(KYTUI& userInterface, Options& runOptions) : ui(userInterface), options(runOptions) {
    input = new DiskIO(0);
    output = new DiskIO(1);
    inputHead = input;
    outputHead = output;
}

CoderBase::~CoderBase() { releaseStreams(); }

uint32_t CoderBase::workerCount(uint64_t dataSize) const {
    if (options.workers != 0) return std::min<uint32_t>(options.workers, MaxWorkerCount);
    const uint64_t budget = memoryBudget();
    const uint64_t block = blockSizeOfCode(options.blockSizeCode);
    uint32_t n = std::min(processorCount(), MaxWorkerCount);
    n = static_cast<uint32_t>(std::min<uint64_t>(n, dataSize / block + 2));
    while (n > 1 && memoryEstimate(n) > static_cast<double>(budget)) --n;
    return std::max(n, 1u);
}

uint64_t CoderBase::memoryBudget() {
    constexpr uint64_t MaxBudget = uint64_t{2} << 30;
    const uint64_t physical = physicalMemoryBytes();
    return physical != 0 ? std::min(physical / 4, MaxBudget) : MaxBudget;
}

double CoderBase::memoryEstimate(uint32_t workers, uint32_t slots) const {
    const double filesInHand = decoding && workers > 1 ? static_cast<double>(FinisherRoomBytes) : 0.0;
    return 2.0 * std::max(options.bufferSize, 0) + 65536.0 + filesInHand +
           static_cast<double>(BlockCoder::passMemory(blockSizeOfCode(options.blockSizeCode), options.method, workers,
                                                      decoding, slots));
}

std::unique_ptr<BlockCoder> CoderBase::makeBlockCoder(DataPipe* stream, Checksum* digest, uint32_t workerCount,
                                                      uint32_t slots) const {
    for (uint32_t n : {workerCount, 1u}) {
        try {
            return std::make_unique<BlockCoder>(blockSizeOfCode(options.blockSizeCode), options.method, stream, digest,
                                                n, n == workerCount ? slots : 0);
        } catch (int) {
        } catch (const std::bad_alloc&) {
        }
        if (n == 1) break;
    }
    return nullptr;
}

uint32_t CoderBase::waitedMs() const {
    return ui.waitedMs;
}

std::string CoderBase::outputErrorText() const {
    return platform::errorText(output != nullptr && output->errorNumber != 0 ? output->errorNumber : EIO);
}

namespace {
// A layer stacked directly on a file stream owns it; the volume layer does
// not, so a file stream below a volume layer (or with nothing on it) is
// deleted on its own.
void releaseChain(DataPipe*& head, DiskIO*& disk, bool volumeBelow) {
    bool diskInChain = head != disk && !volumeBelow;
    if (head != disk) delete head;
    if (!diskInChain) delete disk;
    head = nullptr;
    disk = nullptr;
}
}  // namespace

void CoderBase::releaseStreams() {
    bool volume = volumeStream != nullptr;
    releaseChain(inputHead, input, volume && volumeOnInput);
    releaseChain(outputHead, output, volume && !volumeOnInput);
    volumeStream = nullptr;
}

// ---------------------------------------------------------- FileEndList

bool FileEndList::build(const std::vector<uint64_t>& fileSizes, uint32_t fileCount, uint32_t n) {
    ends.clear();
    uint64_t pos = 0;
    while (true) {
        if (file >= fileCount) {
            ends.push_back(n + 1);
            return pos >= n;
        }
        uint64_t rest = fileSizes[file] - placed;
        if (pos + rest < n) {
            pos += rest;
            ends.push_back(static_cast<uint32_t>(pos));
            ++file;
            placed = 0;
        } else if (pos + rest == n) {
            ends.push_back(n);
            ends.push_back(n);
            ++file;
            placed = 0;
            return true;
        } else {
            placed += n - pos;
            ends.push_back(n + 1);
            return true;
        }
    }
}

// ----------------------------------------------------------- FileFeeder

// Reads the files' contents with its own buffer, exactly as many bytes per
// file as the directory records, so that bytes a file gained after it was
// listed never leak into the next file. Bytes given back (a block ended
// earlier than it was filled) are delivered again first, file by file, and
// the file being read when they were given back then goes on from its disk
// position.
class Encoder::FileFeeder {
public:
    FileFeeder(DiskIO& diskIO, uint32_t bufferBytes) : disk(diskIO), buffer(std::max<uint32_t>(bufferBytes, 4096)) {}
    ~FileFeeder() {
        if (wipe) {
            wipeMemory(buffer.data(), buffer.size());
            wipeMemory(replay.data(), replay.capacity());
            wipeMemory(spare.data(), spare.capacity());
        }
    }

    bool open(const std::string& path, uint64_t size) {
        left = size;
        if (replaying()) {
            replayLeft = static_cast<uint32_t>(std::min<uint64_t>(size, replay.size() - replayPos));
            return true;
        }
        replayLeft = 0;
        disk.close();
        disk.clearStatus();
        pos = end = 0;
        return disk.open(platform::nativePath(path).c_str()) == 0;
    }
    // The file being read when bytes were given back stays open for the
    // rest of its bytes.
    void close() {
        if (!replaying()) disk.close();
    }

    // Copies k bytes of the file; false on a read error or a short file.
    bool take(uint8_t* out, uint32_t k) {
        if (k > left) return false;
        if (replayLeft > 0) {
            const uint32_t m = std::min(k, replayLeft);
            std::copy_n(replay.data() + replayPos, m, out);
            skip(m);
            out += m;
            k -= m;
        }
        while (k > 0) {
            if (pos == end) {
                if (k >= buffer.size()) return readDirect(out, k);
                if (!refill()) return false;
            }
            uint32_t m = std::min<uint32_t>(k, static_cast<uint32_t>(end - pos));
            std::copy_n(buffer.data() + pos, m, out);
            pos += m;
            out += m;
            k -= m;
            left -= m;
        }
        return true;
    }

    // The file's next bytes in the buffer (refilled when empty), without
    // taking them: their count, or 0 on a read error or a short file.
    uint32_t peek(const uint8_t*& bytes) {
        if (left == 0) return 0;
        if (replayLeft > 0) {
            bytes = replay.data() + replayPos;
            return replayLeft;
        }
        if (pos == end && !refill()) return 0;
        bytes = buffer.data() + pos;
        return static_cast<uint32_t>(std::min<uint64_t>(end - pos, left));
    }
    // Takes k of the bytes peek showed.
    void skip(uint32_t k) {
        left -= k;
        if (replayLeft > 0) {
            replayPos += k;
            replayLeft -= k;
            if (replayPos == replay.size()) {
                replay.clear();
                replayPos = 0;
            }
            return;
        }
        pos += k;
    }

    // The last n bytes delivered come again, before any still waiting.
    void giveBack(const uint8_t* bytes, uint32_t n) {
        spare.assign(bytes, bytes + n);
        spare.insert(spare.end(), replay.begin() + static_cast<std::ptrdiff_t>(replayPos), replay.end());
        replay.swap(spare);
        replayPos = 0;
        replayLeft = 0;
    }

    bool wipe = false;

private:
    bool replaying() const { return replayPos < replay.size(); }

    // Large requests bypass the buffer (which is empty then).
    bool readDirect(uint8_t* out, uint32_t k) {
        left -= k;
        while (k > 0) {
            uint32_t got = disk.read(out, k);
            if (got == 0 || disk.status() != 0) return false;
            out += got;
            k -= got;
        }
        return true;
    }

    // Refills the empty buffer with undelivered bytes of the file.
    bool refill() {
        uint64_t want64 = std::min<uint64_t>(buffer.size(), left);
        uint32_t got = disk.read(buffer.data(), static_cast<uint32_t>(want64));
        pos = 0;
        end = got;
        return got > 0 && disk.status() == 0;
    }

    DiskIO& disk;
    std::vector<uint8_t> buffer;
    size_t pos = 0;
    size_t end = 0;
    uint64_t left = 0;
    std::vector<uint8_t> replay;   // bytes given back, files in order
    std::vector<uint8_t> spare;
    size_t replayPos = 0;
    uint32_t replayLeft = 0;       // of the current file, still in replay
};

// -------------------------------------------------------------- Encoder

Encoder::Encoder(KYTUI& userInterface, Options& runOptions) : CoderBase(userInterface, runOptions) {}

Encoder::~Encoder() {
    discardArchive();
    feeder.reset();
}

int Encoder::run() {
    int result;
    try {
        result = create();
    } catch (const std::bad_alloc&) {
        result = CreateOutOfMemory;
    }
    if (result != CreateDone && result != CreateIncomplete) {
        discardArchive();
        reportFailure(result);
    }
    return result & 15;
}

void Encoder::reportFailure(int result) {
    switch (result) {
    case CreateOutOfMemory:
    case CreateCompressOutOfMemory: ui.message(EncMessage::OutOfMemory); break;
    case CreateNoFiles: ui.message(EncMessage::NoFiles); break;
    case CreateKept: ui.message(EncMessage::ArchiveKept); break;
    case CreatePasswordFailed: ui.message(EncMessage::PasswordFailed); break;
    case CreateFileUnreadable: ui.message(EncMessage::FileUnreadable, {failedFile}); break;
    case CreateTooManyFiles: ui.message(EncMessage::TooManyFiles); break;
    case CreateKeySetupFailed: ui.message(EncMessage::KeySetupFailed); break;
    case CreateCannotCreate:
        ui.message(EncMessage::CannotCreate, {options.archiveName, platform::errorText(createError ? createError : EIO)});
        break;
    case CreateCannotOpenFirst:
    case CreateReadError: ui.message(EncMessage::CannotRead, {failedFile}); break;
    case CreateWriteError:
        if (volumeStream != nullptr && (volumeStream->status() & DataPipe::StatusVolumeDeclined) != 0)
            ui.message(EncMessage::VolumeDeclined, {volumeStream->currentName()});
        else
            ui.message(EncMessage::WriteError, {outputErrorText()});
        break;
    default: ui.message(EncMessage::OtherFailure); break;
    }
}

// Comb sort by pattern length (shrink 10/13, gaps 9 and 10 become 11, down
// to gap 6), then a stable insertion pass.
void Encoder::sortPatterns() {
    std::vector<std::string>& p = options.files;
    size_t n = p.size();
    auto shrink = [](size_t g) {
        g = g * 10 / 13;
        return g == 9 || g == 10 ? size_t{11} : g;
    };
    for (size_t gap = shrink(n); gap >= 6; gap = shrink(gap))
        for (size_t i = 0; i + gap < n; ++i)
            if (p[i].size() > p[i + gap].size()) std::swap(p[i], p[i + gap]);
    for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && p[j - 1].size() > p[j].size(); --j) std::swap(p[j - 1], p[j]);
}

int Encoder::collect() {
    ui.message(EncMessage::Collecting);
    const OwnFiles own(options.archiveName);
    leftOut = CollectReport{};
    int r = CollectFiles(options.files, options.excludes, options.recurse != 0, names, &leftOut, &own, &statuses);
    reportLeftOut();
    if (r == CollectNothingFound) return CreateNoFiles;
    if (r == CollectTooMany) return CreateTooManyFiles;
    if (r == CollectOutOfMemory) return CreateOutOfMemory;
    if (names.empty()) return CreateNoFiles;
    if (names.size() > MaxCollectedFiles) return CreateTooManyFiles;
    count = static_cast<uint32_t>(names.size());
    prefixLengths.clear();
    for (const std::string& pattern : options.files)
        prefixLengths.push_back(static_cast<uint16_t>(std::min<size_t>(directoryPartLength(pattern), 0xFFFF)));
    return CreateDone;
}

void Encoder::reportLeftOut() {
    for (const std::string& path : leftOut.unreadableFolders) ui.message(EncMessage::FolderUnreadable, {path});
    for (const std::string& path : leftOut.pathsTooLong) ui.message(EncMessage::PathTooLong, {path});
    for (const std::string& path : leftOut.unexamined) ui.message(EncMessage::CannotExamine, {path});
    for (const std::string& path : leftOut.unusableNames) ui.message(EncMessage::UnusableName, {path});
    for (const std::string& pattern : leftOut.emptyPatterns) ui.message(EncMessage::NoMatch, {pattern});
}

// A name longer than an archive name can be would come back cut, as
// another file: such files are left out, each named. Every character
// takes one symbol, so the length in bytes is the length in symbols.
int Encoder::dropUnstorableNames() {
    if (statuses.size() != names.size()) statuses.clear();
    const bool withStatuses = !statuses.empty();
    size_t kept = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (storedName(names[i]).size() > MaxNameSymbols) {
            ui.message(EncMessage::NameTooLong, {names[i]});
            ++namesSkipped;
            continue;
        }
        if (kept != i) {
            names[kept] = std::move(names[i]);
            if (withStatuses) statuses[kept] = statuses[i];
        }
        ++kept;
    }
    names.resize(kept);
    if (withStatuses) statuses.resize(kept);
    count = static_cast<uint32_t>(kept);
    return kept == 0 ? CreateNoFiles : CreateDone;
}

// Two different files stored under one name would overwrite each other on
// extraction: name both and write nothing. Names are compared as the
// archive stores them (alphabet and case option applied). One file found
// twice (by two patterns) stays, once per pattern.
int Encoder::refuseNameClashes(int alphabet) {
    NameAlphabet table(alphabet);
    if (options.nameCase == 1) table.foldToLower();
    if (options.nameCase == 2) table.foldToUpper();
    std::unordered_map<std::string, uint32_t> first;
    first.reserve(names.size());
    std::vector<uint8_t> symbols;
    bool clash = false;
    for (uint32_t i = 0; i < count; ++i) {
        table.toSymbols(storedName(names[i]), symbols);
        auto [at, inserted] = first.try_emplace(std::string(symbols.begin(), symbols.end()), i);
        if (inserted) continue;
        const std::string& earlier = names[at->second];
        platform::FileIdentity a, b;
        if (platform::fileIdentity(earlier, a) && platform::fileIdentity(names[i], b) && a == b) continue;
        ui.message(EncMessage::NameClash, {storedName(names[i]), earlier, names[i]});
        clash = true;
    }
    return clash ? CreateOtherFailure : CreateDone;
}

std::string Encoder::storedName(const std::string& path) const {
    if (options.pathMode == 0) {
        size_t at = path.find_last_of("/\\");
        return at == std::string::npos ? path : path.substr(at + 1);
    }
    for (size_t k = options.files.size(); k-- > 0;) {
        size_t length = prefixLengths[k];
        if (equalsIgnoreCase(path, length, options.files[k])) return path.substr(length);
    }
    return path;
}

int Encoder::chooseAlphabet() const {
    if (options.nameAlphabet < 2) return options.nameAlphabet;
    for (const std::string& path : names)
        if (NameAlphabet::hasNonCompact(storedName(path))) return AlphabetExtended;
    return AlphabetCompact;
}

int Encoder::createArchiveFile() {
    // The archive is written under a temporary name beside its final place
    // and renamed over it only when complete, so a failed or interrupted run
    // leaves an older archive of that name untouched.
    // It is created, never opened: a file or link planted under that name
    // makes the run fail instead of being written through.
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%ld.tmp", static_cast<long>(getpid()));
    temporarySuffix = suffix;
    tempName = platform::nativePath(options.archiveName) + temporarySuffix;
    if (!registerCleanupPath(tempName.c_str())) {
        createError = ENAMETOOLONG;
        return CreateCannotCreate;
    }
    output->clearStatus();
    if (output->createExclusive(tempName.c_str()) != 0) {
        createError = output->errorNumber;
        unregisterCleanupPath();
        tempName.clear();
        return CreateCannotCreate;
    }
    ArchiveHeader header;
    header.multiVolume = options.volumeSize != 0;
    header.version = ArchiveHeaderVersion;
    header.cipher = static_cast<uint8_t>(options.hideCipher && options.cipher != 0 ? CipherHidden : options.cipher);
    uint8_t bytes[ArchiveHeaderSize];
    EncodeArchiveHeader(header, bytes);
    if (output->write(bytes, ArchiveHeaderSize) != ArchiveHeaderSize) {
        createError = output->errorNumber;
        return CreateCannotCreate;
    }
    return CreateDone;
}

int Encoder::setupLayers() {
    if (options.volumeSize != 0) {
        volumeStream = new MultiVolume(*output, 1, options.volumeSize * 1024u, options.archiveName.c_str(),
                                       VolumeSignature, sizeof VolumeSignature);
        volumeStream->setQuery(&ui);
        // Every further volume is written under a temporary name too; the
        // signal handlers remove those started so far.
        const std::string first = MultiVolume::volumeName(options.archiveName, 0);
        const std::string prefix = platform::nativePath(first.substr(0, first.size() - 3));
        if (!registerCleanupSeries(prefix.c_str(), temporarySuffix.c_str())) return CreateCannotCreate;
        volumeStream->setTemporaryNames(temporarySuffix, [](uint32_t k) { setCleanupSeriesCount(k + 1); });
        volumeOnInput = false;
        outputHead = volumeStream;
    }
    const char* cipherText = cipherName(options.cipher);
    ui.message(options.hideCipher && options.cipher != 0 ? EncMessage::HiddenCipher : EncMessage::Cipher, {cipherText});
    if (options.cipher != 0) {
        UIKeyDialog keyDialog(ui);
        int r = setupEncryption(keyDialog, outputHead, options.cipher);
        if (r == 3) return CreateKeySetupFailed;
        if (r != 0) return CreatePasswordFailed;
        encrypting = true;
    }
    outputHead = new BufferIO(static_cast<uint32_t>(std::max(options.bufferSize, 0)), outputHead, 1);
    feeder = std::make_unique<FileFeeder>(*input, static_cast<uint32_t>(std::max(options.bufferSize, 0)));
    feeder->wipe = encrypting;
    return CreateDone;
}

int Encoder::writeDirectory(RangeCoder& coder, int alphabet) {
    ui.message(EncMessage::WritingDirectory);
    uint32_t before = tickCount();
    std::string failedName;
    // The analysis scores on as many threads as the block coder may use
    // (its memory is small); the order does not depend on their number.
    const uint32_t orderThreads = options.workers != 0 ? std::min<uint32_t>(options.workers, MaxWorkerCount)
                                                       : std::min(processorCount(), MaxWorkerCount);
    // The collection's statuses follow the files into their order; without
    // them, each file is looked up.
    const bool statusesKnown = statuses.size() == names.size();
    std::vector<uint32_t> positions;
    int order = OrderFiles(names, options.solidMode, groupStarts, &failedName, orderThreads,
                           statusesKnown ? &positions : nullptr);
    ui.message(EncMessage::OrderTime, {static_cast<double>(tickCount() - before) / 1000.0});
    if (order != OrderOk) ui.message(EncMessage::AnalysisFailed);
    if (groupStarts.size() < count) groupStarts.resize(count, 1);
    if (statusesKnown) {
        std::vector<platform::FileStatus> ordered(count);
        for (uint32_t i = 0; i < count; ++i) ordered[i] = statuses[positions[i]];
        statuses.swap(ordered);
    }

    entries.assign(count, DirectoryEntry{});
    sizes.assign(count + 1, 0);
    totalSize = 0;
    for (uint32_t i = 0; i < count; ++i) {
        FileInfo info;
        if (statusesKnown) {
            info = FileInfoOf(statuses[i]);
        } else if (!GetFileInfo(names[i], info)) {
            failedFile = names[i];
            return CreateFileUnreadable;
        }
        entries[i].name = storedName(names[i]);
        entries[i].attributes = info.attributes;
        entries[i].time = info.time;
        entries[i].size = info.size;
        sizes[i] = info.size;
        totalSize += info.size;
    }

    NameAlphabet table(alphabet);
    if (options.nameCase == 1) table.foldToLower();
    if (options.nameCase == 2) table.foldToUpper();
    std::unique_ptr<Checksum> headerSum(createChecksum(options.headerChecksum));
    DirectoryWriteReport report;
    int r = WriteDirectory(coder, table, entries, headerSum.get(), &report);
    if (r == DirectoryBadCount) return CreateTooManyFiles;
    if (r == DirectoryOutOfMemory) return CreateOutOfMemory;
    if (r != DirectoryOk) return CreateOtherFailure;
    if (report.charactersLost) ui.message(EncMessage::NamesReduced);
    if (report.namesCut) ui.message(EncMessage::NamesCut);
    return CreateDone;
}

// Many small blocks (each group of files ends one) pass through the
// slots quickly: more of them keep the segment thread and the workers busy
// while a large block holds up the writing. The default count when the
// larger one would pass the memory budget.
uint32_t Encoder::encoderSlots() const {
    const uint32_t more = BlockCoder::encoderSlotsFor(workers);
    return memoryEstimate(workers, more) <= static_cast<double>(memoryBudget()) ? more : 0;
}

void Encoder::lowerBlockSize() {
    uint64_t blockSize = blockSizeOfCode(options.blockSizeCode);
    if (totalSize < blockSize - BlockSizeUnit)
        options.blockSizeCode = static_cast<uint8_t>(totalSize / BlockSizeUnit);
}

int Encoder::create() {
    sortPatterns();
    ui.message(EncMessage::Creating, {options.archiveName});
    if (options.solidMode == SolidModeNotChosen) options.solidMode = SolidAnalysisName;
    if (options.solidMode > SolidAll || options.method < 0 || options.method > 2) return CreateOtherFailure;

    if (platform::pathKind(options.archiveName) != platform::PathKind::Missing && !options.assumeYes) {
        ui.message(EncMessage::ReplaceQuestion, {options.archiveName});
        if (ui.choose("yn") != 0) return CreateKept;
    }
    if (platform::isRealDirectory(options.archiveName)) {
        createError = EISDIR;
        return CreateCannotCreate;
    }

    int r = collect();
    if (r != CreateDone) return r;
    if ((r = dropUnstorableNames()) != CreateDone) return r;
    int alphabet = chooseAlphabet();
    if ((r = refuseNameClashes(alphabet)) != CreateDone) return r;

    if ((r = createArchiveFile()) != CreateDone) return r;
    if ((r = setupLayers()) != CreateDone) return r;

    RangeCoder coder;
    coder.startEncoding(*outputHead);
    DirectoryStart start;
    start.headerChecksum = options.headerChecksum;
    start.dataChecksum = options.dataChecksum;
    start.nameAlphabet = alphabet;
    EncodeDirectoryStart(coder, start);
    if ((r = writeDirectory(coder, alphabet)) != CreateDone) return r;

    lowerBlockSize();
    DirectoryEnd end;
    end.blockSizeCode = options.blockSizeCode;
    end.method = static_cast<uint32_t>(options.method);
    EncodeDirectoryEnd(coder, end);
    coder.flush();

    if (openNextFile() == 2) {
        failedFile = names[fileIndex];
        return CreateCannotOpenFirst;
    }
    if (options.solidMode == SolidAnalyse || options.solidMode == SolidAnalysisName)
        ApplyGroupOverrides(sizes.data(), count, groupStarts.data());

    double blockSize = blockSizeOfCode(options.blockSizeCode);
    workers = workerCount(totalSize);
    slots = encoderSlots();
    double memory = memoryEstimate(workers, slots);
    ui.message(EncMessage::Settings, {kMethodNames[options.method], blockSize / kMiB,
                                      kSolidModeNames[options.solidMode], memory / kMiB});
    uint32_t startTick = tickCount();
    ui.message(EncMessage::Compressing);

    switch (compress()) {
    case 0: break;
    case 1: return CreateCompressOutOfMemory;
    case 2: return CreateCompressorFailed;
    case 3: return CreateWriteError;
    default: failedFile = names[std::min(fileIndex, count - 1)]; return CreateReadError;
    }

    outputHead->finish();
    if (outputHead->status() != 0) return CreateWriteError;
    archiveBytes = outputHead->tell(0);
    if (!finishArchive()) return CreateCannotCreate;
    reportResults(startTick);
    if (leftOut.linkedFolders != 0 || leftOut.specialFiles != 0 || leftOut.emptyFolders != 0) {
        auto clamp = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
        ui.message(EncMessage::NotStored,
                   {clamp(leftOut.linkedFolders), clamp(leftOut.specialFiles), clamp(leftOut.emptyFolders)});
    }
    if (leftOut.leftOutByName() || namesSkipped != 0) {
        ui.message(EncMessage::Incomplete);
        return CreateIncomplete;
    }
    return CreateDone;
}

void Encoder::reportResults(uint32_t startTick) {
    double input = atLeastOne(totalSize);
    double archive = static_cast<double>(archiveBytes);
    ui.message(EncMessage::Sizes, {totalSize, archiveBytes, archive / input * 100.0});
    if (options.volumeSize != 0) ui.message(EncMessage::Volumes, {volumesWritten});
    uint32_t elapsed = tickCount() - startTick;
    uint32_t waited = waitedMs();
    uint32_t ms = elapsed > waited ? elapsed - waited : 0;
    double seconds = std::max<uint32_t>(ms, 1) / 1000.0;
    ui.message(EncMessage::Speed, {archive * 8.0 / input, static_cast<double>(totalSize) / seconds / 1024.0});
}

std::string Encoder::temporaryVolumeName(uint32_t k) const {
    return platform::nativePath(MultiVolume::volumeName(options.archiveName, k)) + temporarySuffix;
}

// Closes the complete archive and moves it, with all its volumes, to the
// final names. Interrupts wait until the renames are done.
bool Encoder::finishArchive() {
    const uint32_t further = volumeStream != nullptr ? volumeStream->volumesStarted() : 0;
    volumesWritten = further + 1;
    output->close();
    bool placed;
    {
        InterruptsBlocked deferred;
        placed = placeVolumes(further) &&
                 std::rename(tempName.c_str(), platform::nativePath(options.archiveName).c_str()) == 0;
        if (!placed) {
            if (createError == 0) createError = errno;
            platform::deleteFile(tempName);
            for (uint32_t k = 0; k < further; ++k) platform::deleteFile(temporaryVolumeName(k));
        }
        unregisterCleanupPath();
        unregisterCleanupSeries();
        tempName.clear();
    }
    if (placed) removeStaleVolumes(further);
    return placed;
}

// Renames the further volumes into place, after checking that no final
// name is taken by a folder, so that a set is not left half replaced.
bool Encoder::placeVolumes(uint32_t further) {
    bool folderInTheWay = platform::isRealDirectory(options.archiveName);
    for (uint32_t k = 0; k < further && !folderInTheWay; ++k)
        folderInTheWay = platform::isRealDirectory(MultiVolume::volumeName(options.archiveName, k));
    if (folderInTheWay) {
        createError = EISDIR;
        return false;
    }
    for (uint32_t k = 0; k < further; ++k) {
        const std::string final = platform::nativePath(MultiVolume::volumeName(options.archiveName, k));
        if (std::rename(temporaryVolumeName(k).c_str(), final.c_str()) != 0) return false;
    }
    return true;
}

// Volumes of an older, longer set under the same name would be read as a
// continuation of the new one: remove them (only files that are volumes).
void Encoder::removeStaleVolumes(uint32_t from) {
    for (uint32_t k = from;; ++k) {
        const std::string name = MultiVolume::volumeName(options.archiveName, k);
        if (!IsVolumeFile(name) || !platform::deleteFile(name)) break;
    }
}

// Removes what a failed run wrote: the temporary first file and any further
// volume files started.
void Encoder::discardArchive() {
    if (output != nullptr) output->close();
    if (!tempName.empty()) {
        platform::deleteFile(tempName);
        unregisterCleanupPath();
        tempName.clear();
        if (volumeStream != nullptr)
            for (uint32_t k = 0; k < volumeStream->volumesStarted(); ++k) platform::deleteFile(temporaryVolumeName(k));
        unregisterCleanupSeries();
    }
}

// ------------------------------------------------------ reading the files

bool Encoder::currentFileHasBytes() const {
    return fileStarted && fileIndex < count && fileOffset < sizes[fileIndex];
}

uint32_t Encoder::nextNonEmpty(uint32_t from) const {
    while (from < count && sizes[from] == 0) ++from;
    return from;
}

// 0 a file is open, 1 no file left, 2 the file cannot be opened.
int Encoder::openNextFile() {
    uint32_t next = nextNonEmpty(fileStarted ? fileIndex + 1 : 0);
    feeder->close();
    if (next >= count) {
        filesDone = count;
        endOfInput = true;
        return 1;
    }
    filesDone = next;
    fileIndex = next;
    fileOffset = 0;
    fileStarted = true;
    return feeder->open(names[next], sizes[next]) ? 0 : 2;
}

// Takes k bytes of the current file into block; 0, or 4 on a read error.
int Encoder::takeBytes(uint8_t* block, uint32_t k) {
    if (!feeder->take(block, k)) return 4;
    fileOffset += k;
    bytesRead += k;
    if (fileOffset == sizes[fileIndex]) filesDone = fileIndex + 1;
    return 0;
}

bool Encoder::groupContinuesAfter(uint32_t file) const {
    switch (options.solidMode) {
    case SolidNormal: return false;
    case SolidAll: return file + 1 < count;
    default: return file + 1 < count && groupStarts[file + 1] == 0;
    }
}

int Encoder::fillBlock(uint8_t* block, uint32_t cap, uint32_t& n) {
    n = 0;
    return options.blockFill == 0 ? fillPlain(block, cap, n) : fillAdaptive(block, cap, n);
}

// Results of the fill routines: 0 filled (n may be 0 at end of input),
// 4 read error, 5 a file cannot be opened.
int Encoder::fillPlain(uint8_t* block, uint32_t cap, uint32_t& n) {
    while (n < cap) {
        if (!currentFileHasBytes()) {
            int r = openNextFile();
            if (r == 1) break;
            if (r == 2) return 5;
        }
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(cap - n, sizes[fileIndex] - fileOffset));
        if (takeBytes(block + n, k) != 0) return 4;
        n += k;
        if (fileOffset == sizes[fileIndex] && !groupContinuesAfter(fileIndex)) break;
    }
    return 0;
}

namespace {

// Block position of the first byte that can end a block by its statistics.
constexpr uint32_t FirstDecision = 16384;

// How many of the next bytes (from block position i) need no check of the
// file's or the block's end: short of the stretch's last byte of a file
// (`beforeFileEnd`, the bytes before it) and of the byte before `end`.
uint32_t plainRun(uint32_t avail, uint32_t beforeFileEnd, uint32_t end, uint32_t i) {
    const uint32_t beforeEnd = end > i + 1 ? end - 1 - i : 0;
    return std::min({avail, beforeFileEnd, beforeEnd});
}

}  // namespace

// Byte by byte, ending the block early where the statistics of byte pairs
// show that the content changes, or where a large file or a group ends.
// The bytes are taken from the file buffer a stretch at a time.
int Encoder::fillAdaptive(uint8_t* block, uint32_t cap, uint32_t& n) {
    pairCounts.assign(65536, 0);
    uint32_t* const counts = pairCounts.data();
    uint32_t distinct = 0;
    uint32_t streak = 0;
    uint32_t context = 0;
    uint32_t i = 0;
    const uint32_t defaultEnd = cap - cap / 32;
    uint32_t end = defaultEnd;
    uint64_t leftNow = fileStarted && fileIndex < count ? sizes[fileIndex] - fileOffset : 0;
    uint32_t noted = leftNow >= 1024 ? fileIndex : fileIndex + 1;
    bool media = false;
    bool stop = false;
    // The statistics at block position `at` past the first decision point:
    // true where the content changes, which ends the block there (or makes
    // the rest media).
    auto endsHere = [&](uint32_t pair, uint32_t at) {
        if ((distinct >> 13) + pair > (at >> 15)) {
            if (streak > 0) --streak;
            return false;
        }
        const uint32_t old = streak++;
        const uint32_t limit = at <= 65535 ? (distinct >> 7) + 54 : (distinct >> 6) + 34;
        if (old <= limit) return false;
        if (options.blockFill == 2 && fileIndex <= noted && IsMediaName(names[fileIndex]))
            media = true;
        else
            end = at;
        return true;
    };

    while (!stop) {
        if (!currentFileHasBytes()) {
            int r = openNextFile();
            if (r == 1) break;
            if (r == 2) {
                n = i;
                return 5;
            }
        }
        const uint8_t* bytes = nullptr;
        const uint32_t avail = feeder->peek(bytes);
        if (avail == 0) {
            n = i;
            return 4;
        }
        const uint64_t fileSize = sizes[fileIndex];
        // The stretch's last byte is the file's last one.
        const uint32_t fileEndsAt = fileOffset + avail == fileSize ? avail : 0;
        uint32_t k = 0;
        while (k < avail) {
            // A run of bytes that end neither the file nor, by position, the
            // block: counted only below the first decision point, judged
            // after it.
            uint32_t run = plainRun(avail - k, fileEndsAt == 0 ? avail : fileEndsAt - 1 - k, end, i);
            if (i < FirstDecision) {
                const uint32_t quiet = std::min(run, FirstDecision - i);
                for (uint32_t q = 0; q < quiet; ++q) {
                    const uint32_t c = bytes[k + q];
                    block[i + q] = static_cast<uint8_t>(c);
                    context = ((context << 8) | c) & 0xFFFF;
                    distinct += ++counts[context] == 1;
                }
                k += quiet;
                i += quiet;
                run -= quiet;
            }
            bool ended = false;
            for (; run > 0 && !ended; --run) {
                const uint32_t c = bytes[k++];
                block[i] = static_cast<uint8_t>(c);
                context = ((context << 8) | c) & 0xFFFF;
                const uint32_t pair = ++counts[context];
                distinct += pair == 1;
                ended = endsHere(pair, i);
                ++i;
            }
            if (ended) {   // the block ends after this byte (or media follow)
                stop = true;
                break;
            }
            if (k == avail) break;
            const uint32_t c = bytes[k];
            block[i] = static_cast<uint8_t>(c);
            if (++k == fileEndsAt) {
                filesDone = fileIndex + 1;
                if (fileSize > uint64_t{i} + 1024 || !groupContinuesAfter(fileIndex)) end = i;
            }
            context = ((context << 8) | c) & 0xFFFF;
            const uint32_t pair = ++counts[context];
            if (pair == 1) ++distinct;
            if (i >= FirstDecision) endsHere(pair, i);
            ++i;
            if (media) {
                stop = true;
                break;
            }
            if (i >= end) {
                bool atDefault = end == defaultEnd && i == defaultEnd && uint64_t{i} + 1024 <= cap;
                if (atDefault && (distinct <= 999 || 2 * distinct > 200 * (cap >> 21) + 6000)) {
                    end = cap;
                    continue;
                }
                stop = true;
                break;
            }
        }
        feeder->skip(k);
        fileOffset += k;
        bytesRead += k;
    }
    n = i;
    return media ? takeMediaRest(block, cap, n) : 0;
}

// Media mode: the rest of the current file, then whole .wav files that fit.
int Encoder::takeMediaRest(uint8_t* block, uint32_t cap, uint32_t& n) {
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(cap - n, sizes[fileIndex] - fileOffset));
    if (takeBytes(block + n, k) != 0) return 4;
    n += k;
    while (fileOffset == sizes[fileIndex]) {
        uint32_t next = nextNonEmpty(fileIndex + 1);
        if (next >= count || !IsWaveName(names[next]) || sizes[next] > cap - n) break;
        if (openNextFile() != 0) return 5;
        uint32_t whole = static_cast<uint32_t>(sizes[fileIndex]);
        if (takeBytes(block + n, whole) != 0) return 4;
        n += whole;
    }
    return 0;
}

// ------------------------------------------------------ compression loop

void Encoder::reportFinishedFiles(uint32_t upTo) {
    if (!options.verbose) return;
    for (; filesReported < upTo && filesReported < count; ++filesReported)
        ui.message(EncMessage::FileDone, {names[filesReported], sizes[filesReported] / 1024});
}

// 0 done, 1 out of memory, 2 block compressor failure, 3 write error,
// 4 read error, 5 a file cannot be opened.
int Encoder::compress() {
    std::unique_ptr<Checksum> headerSum(createChecksum(options.headerChecksum));
    std::unique_ptr<Checksum> dataSum(createChecksum(options.dataChecksum));
    std::unique_ptr<BlockCoder> coder = makeBlockCoder(outputHead, headerSum.get(), workers, slots);
    if (!coder || coder->start() != 0) return 1;
    if (options.noSpecialDetection) coder->disableMediaDetection();

    FileEndList endList;
    int r;
    try {
        r = compressBlocks(*coder, dataSum.get(), endList);
    } catch (const std::bad_alloc&) {
        r = 1;
    }
    if (r == 0) {
        coder->finish();
        reportFinishedFiles(count);
    }
    if (encrypting) coder->wipe();
    return r;
}

// Keeps up to the coder's slot count of blocks in flight: fills and submits
// blocks while a slot is free, otherwise writes the oldest one.
int Encoder::compressBlocks(BlockCoder& coder, Checksum* dataSum, FileEndList& endList) {
    const uint32_t cap = coder.blockCapacity();
    const uint32_t slots = coder.slotCount();
    const uint64_t startPosition = outputHead->tell(0);
    std::vector<uint32_t> single(1);
    const uint32_t digestSize = dataSum != nullptr ? static_cast<uint32_t>(dataSum->size()) : 0;
    std::vector<uint8_t> digests(size_t{slots} * digestSize);
    InFlight flight(slots);
    uint32_t& oldest = flight.oldest;
    uint32_t& inFlight = flight.count;
    bool inputEnded = false;
    for (uint32_t blocks = 0;;) {
        if (!inputEnded && inFlight < slots) {
            reportFinishedFiles(filesDone);
            const uint32_t slot = (oldest + inFlight) % slots;
            uint8_t* block = coder.slotBuffer(slot);
            uint32_t n = 0;
            flight.starts[slot] = endList.position();
            int r = fillBlock(block, cap, n);
            if (r != 0) return r;
            if (n == 0) {
                inputEnded = true;
                continue;
            }
            // The block about to be compressed, counted from 1, and the bytes before it.
            const uint64_t done = bytesRead - n;
            const double written = static_cast<double>(outputHead->tell(0) - startPosition);
            ui.message(EncMessage::Progress, {names[std::min(fileIndex, count - 1)], blocks + 1,
                                              written * 8.0 / atLeastOne(done),
                                              static_cast<double>(done) / atLeastOne(totalSize) * 100.0, done});

            std::span<const uint32_t> ends;
            if (options.noSpecialDetection) {
                single[0] = n;
                ends = single;
            } else {
                if (!endList.build(sizes, count, n)) return 1;
                ends = endList.list();
            }
            if (dataSum != nullptr) {
                dataSum->reset();
                dataSum->update(block, n);
                std::memcpy(digests.data() + size_t{slot} * digestSize, dataSum->result(), digestSize);
            }
            coder.submitBlock(slot, n, ends);
            flight.lengths[slot] = n;
            ++inFlight;
            ++blocks;
            continue;
        }
        if (inFlight == 0) return 0;
        int e = coder.writeBlock(oldest);
        if (e == 2 && coder.headerOverflow(oldest) && !options.noSpecialDetection) {
            const uint32_t dropped = inFlight - 1;
            if (!endBlockEarlier(coder, dataSum, endList, flight, digests)) return 2;
            blocks -= dropped;
            inputEnded = false;
            continue;
        }
        if (e != 0) return e == 1 ? 1 : 2;
        if (dataSum != nullptr) outputHead->write(digests.data() + size_t{oldest} * digestSize, digestSize);
        if (outputHead->status() != 0) return 3;
        oldest = (oldest + 1) % slots;
        --inFlight;
    }
}

// The oldest block in flight was refused: its segment headers would not
// fit a block record. It ends earlier, at the last file end that fits; its
// rest and the blocks submitted after it (dropped by the coder) go back to
// the reading side, and the shorter block is submitted again. False when no
// file end can serve.
bool Encoder::endBlockEarlier(BlockCoder& coder, Checksum* dataSum, FileEndList& endList, InFlight& flight,
                              std::vector<uint8_t>& digests) {
    const uint32_t slots = coder.slotCount();
    const uint32_t k = flight.oldest;
    const uint32_t n = flight.lengths[k];
    endList.rewind(flight.starts[k]);
    if (!endList.build(sizes, count, n)) return false;
    const uint32_t cut = EarlierBlockEnd(endList.list(), n, coder.piecesWithinLimit(k));
    if (cut == 0) return false;
    // Later blocks were dropped unread and still hold their bytes; they go
    // back last to first, each in front of the ones after it.
    uint64_t returned = n - cut;
    for (uint32_t i = flight.count; i-- > 1;) {
        const uint32_t slot = (k + i) % slots;
        coder.writeBlock(slot);
        feeder->giveBack(coder.slotBuffer(slot), flight.lengths[slot]);
        returned += flight.lengths[slot];
    }
    feeder->giveBack(coder.slotBuffer(k) + cut, n - cut);
    resumeAfterFileEnd(flight.starts[k], cut, returned);
    coder.resumeAfterRefusal();

    endList.rewind(flight.starts[k]);
    if (!endList.build(sizes, count, cut)) return false;
    if (dataSum != nullptr) {
        const uint32_t digestSize = static_cast<uint32_t>(dataSum->size());
        dataSum->reset();
        dataSum->update(coder.slotBuffer(k), cut);
        std::memcpy(digests.data() + size_t{k} * digestSize, dataSum->result(), digestSize);
    }
    coder.submitBlock(k, cut, endList.list());
    flight.lengths[k] = cut;
    flight.count = 1;
    return true;
}

// Reading goes on after the last file that ends `cut` bytes into the block
// that started at `start`; `returned` bytes were given back.
void Encoder::resumeAfterFileEnd(FileEndList::Position start, uint32_t cut, uint64_t returned) {
    uint32_t file = start.file;
    uint64_t end = sizes[file] - start.placed;
    uint32_t last = file;
    while (end <= cut) {
        if (sizes[file] != 0) last = file;
        if (++file >= count) break;
        end += sizes[file];
    }
    fileIndex = last;
    fileOffset = sizes[last];
    fileStarted = true;
    endOfInput = false;
    filesDone = last + 1;
    bytesRead -= returned;
}

}  // namespace KYTArchiver

uint32_t EarlierBlockEnd(std::span<const uint32_t> fileEnds, uint32_t n, uint32_t fittingPieces) {
    for (size_t k = std::min<size_t>(fittingPieces, fileEnds.size()); k-- > 0;)
        if (fileEnds[k] > 0 && fileEnds[k] < n) return fileEnds[k];
    return 0;
}
