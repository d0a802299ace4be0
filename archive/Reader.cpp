#include "archive/Reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/FileSelect.h"
#include "archive/Format.h"
#include "archive/Settings.h"
#include "archive/UserInterface.h"
#include "archive/Version.h"
#include "blockcoder/BlockCoder.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "crypto/Cipher.h"
#include "crypto/KeySetup.h"
#include "crypto/Wipe.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/FolderAt.h"
#include "platform/Machine.h"
#include "platform/Process.h"
#include "platform/TextWidth.h"
#include "stream/BufferIO.h"
#include "stream/CipherIO.h"
#include "stream/DiskIO.h"
#include "stream/MultiVolume.h"

namespace {

const uint8_t kVolumeSignature[5] = {'K', 'Y', 'T', 0, 0};
const char* const kMethodNames[3] = {"basic", "improved", "advanced"};
constexpr double kMiB = 1048576.0;
constexpr uint8_t kSelected = 0x80;
// With workers, new files are made on threads of their own; their bytes
// are copied, so the blocks need not wait.
constexpr uint32_t FinisherThreadsMost = 8;
constexpr uint32_t FilesInHandMost = 1024;

const char* methodName(uint32_t method) { return method < 3 ? kMethodNames[method] : "?"; }

// Block records read ahead of the block in use, decoded on the coder's
// workers, as far as the coder's slots and the bytes it lets be in flight
// allow. Everything that touches the archive stream (the records, the
// data digest stored after each block) happens here, in stream order; each
// block keeps the stream's state as it was after its own record, so that a
// failure is told as it would have been without reading ahead.
class BlockQueue {
public:
    struct Block {
        int32_t result = 0;          // what BlockCoder::decodeBlock returns
        const uint8_t* data = nullptr;
        const uint8_t* digest = nullptr;  // the data digest stored after it
        uint32_t statusAfterRecord = 0;
        uint32_t statusAfterDigest = 0;
        std::string volumeAfterRecord;   // multi-volume: the volume read then
        std::string volumeAfterDigest;
    };

    // digestSize: bytes of the data digest after each block (0: none);
    // depth: records read ahead at most (1: none).
    BlockQueue(BlockCoder& blockCoder, DataPipe& archive, MultiVolume* volumes, uint32_t digestBytes,
               uint32_t depth)
        : coder(blockCoder), stream(archive), volumeStream(volumes), digestSize(digestBytes),
          slots(std::clamp(depth, 1u, blockCoder.slotCount())), blocks(slots), digests(size_t{slots} * digestBytes) {}

    // Reads and hands to the workers as many blocks as there is room for.
    void readAhead() { fill(); }

    // The next block in stream order (waits for its decoding); the bytes of
    // the one before are given up.
    const Block& next() {
        if (handedOut) coder.releaseBlock(handed);
        handedOut = false;
        fill();
        const uint32_t slot = oldest;
        Block& b = blocks[slot];
        // Blocks decoded meanwhile may leave room to read on.
        if (b.result > 0)
            while (!coder.waitDecoded(slot, !stopped && inFlight < slots)) fill();
        oldest = (oldest + 1) % slots;
        --inFlight;
        handed = slot;
        handedOut = true;
        if (b.result > 0) {
            b.result = coder.decodedBlock(slot);
            b.data = coder.slotOutput(slot);
        }
        return b;
    }

private:
    void fill() {
        while (!stopped && inFlight < slots && (inFlight == 0 || coder.roomToReadAhead())) {
            const uint32_t slot = (oldest + inFlight) % slots;
            ++inFlight;
            Block& b = blocks[slot];
            b.result = coder.readBlock(slot);
            b.statusAfterRecord = b.statusAfterDigest = stream.status();
            if (volumeStream != nullptr) b.volumeAfterRecord = b.volumeAfterDigest = volumeStream->currentName();
            if (b.result <= 0 || b.statusAfterRecord != 0) {
                stopped = true;
                return;
            }
            uint8_t* digest = digests.data() + size_t{slot} * digestSize;
            for (uint32_t i = 0; i < digestSize; ++i) digest[i] = static_cast<uint8_t>(stream.getByte());
            b.digest = digest;
            b.statusAfterDigest = stream.status();
            if (volumeStream != nullptr) b.volumeAfterDigest = volumeStream->currentName();
            coder.submitDecode(slot);
        }
    }

    BlockCoder& coder;
    DataPipe& stream;
    MultiVolume* volumeStream;
    uint32_t digestSize;
    uint32_t slots;
    std::vector<Block> blocks;
    std::vector<uint8_t> digests;
    uint32_t oldest = 0;
    uint32_t inFlight = 0;
    uint32_t handed = 0;
    bool handedOut = false;
    bool stopped = false;
};

uint64_t addSaturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A name component ".." would lead out of the target directory; '\\'
// separates names as '/' does.
bool hasParentComponent(const std::string& name) {
    if (name.find("..") == std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

namespace KYTArchiver {

Decoder::Decoder(KYTUI& userInterface, Options& runOptions) : CoderBase(userInterface, runOptions) {
    decoding = true;
}

Decoder::~Decoder() {
    if (outputOpen) output->close();
    delete dataSum;
}

int Decoder::run() {
    try {
        switch (options.command) {
        case CommandExtract: return Extract();
        case CommandInfo: return PrintInfo();
        default: break;
        }
        int r = Open();
        if (r != 0) return r;
        bool listing = options.command == CommandList;
        r = ReadDirectory(listing ? DirectoryNoTarget : DirectoryNoTarget | DirectoryNoSelection | DirectoryKeepCount);
        if (r != 0) {
            reportDirectoryFailure(r);
            return r;
        }
        bool unmatched = reportUnmatchedPatterns();
        if (listing) {
            PrintListing();
            return unmatched ? ExtractIncomplete : 0;
        }
        r = TestOrVerify(options.command == CommandVerify);
        return r == 0 && unmatched ? ExtractIncomplete : r;
    } catch (const std::bad_alloc&) {
        ui.message(DecMessage::OutOfMemory);
        return ExtractOutOfMemory;
    }
}

// ----------------------------------------------------------------- Open

int Decoder::Open() {
    input->clearStatus();
    if (input->open(platform::nativePath(options.archiveName).c_str()) != 0) {
        ui.message(DecMessage::CannotOpen, {options.archiveName, platform::errorText(input->errorNumber)});
        return OpenCannotOpen;
    }
    archiveFileSize = input->size();
    uint8_t bytes[ArchiveHeaderSize];
    uint32_t got = 0;
    while (got < ArchiveHeaderSize) {
        uint32_t k = input->read(bytes + got, ArchiveHeaderSize - got);
        if (k == 0) break;
        got += k;
    }
    ArchiveHeader header;
    int h = DecodeArchiveHeader(bytes, got, header);
    if (h == HeaderNotArchive) {
        ui.message(DecMessage::NotAnArchive);
        return OpenNotArchive;
    }
    if (h == HeaderInvalid) {
        ui.message(DecMessage::InvalidHeader);
        return OpenBadVersion;
    }
    if (h == HeaderOtherVersion) {
        ui.message(DecMessage::OtherVersion, {VersionString(header.version)});
        return OpenBadVersion;
    }
    options.volumeSize = header.multiVolume ? 1 : 0;
    options.archiveVersion = header.version;
    if (options.verbose >= 2) ui.message(DecMessage::ArchiveVersion, {VersionString(header.version)});

    if (header.multiVolume) {
        if (archiveFileSize <= ArchiveHeaderSize || archiveFileSize > UINT32_MAX) {
            ui.message(DecMessage::OutOfMemory);
            return OpenStreamFailure;
        }
        volumeStream = new MultiVolume(*input, 0, static_cast<uint32_t>(archiveFileSize),
                                       options.archiveName.c_str(), kVolumeSignature, sizeof kVolumeSignature);
        volumeStream->setQuery(&ui);
        volumeOnInput = true;
        inputHead = volumeStream;
    }

    if (header.cipher != 0) {
        int32_t cipher = header.cipher;
        cipherHidden = cipher == CipherHidden;
        UIKeyDialog keyDialog(ui);
        int r = cipher == CipherHidden ? setupHiddenCipher(header.multiVolume, cipher)
                                       : setupDecryption(keyDialog, inputHead, cipher, options.cipher);
        if (r != 0 && inputHead->status() != 0) r = -1;
        switch (r) {
        case 0: break;
        case 1: ui.message(DecMessage::WrongPassword); return OpenWrongPassword;
        case 2:
        case 4: ui.message(DecMessage::Cancelled); return OpenCancelled;
        case 3: ui.message(DecMessage::KeySetupFailed); return OpenKeySetupFailed;
        case -1: ui.message(DecMessage::OutOfMemory); return OpenStreamFailure;
        default: ui.message(DecMessage::OtherError); return OpenOtherFailure;
        }
        options.cipher = cipher;
    }

    auto* buffer = new BufferIO(static_cast<uint32_t>(std::max(options.bufferSize, 0)), inputHead, 0);
    inputHead = buffer;
    return OpenOk;
}

// A hidden cipher is found by trial, and one wrong cipher in 256 passes the
// one-byte password check. Accepting the first that passes would make a
// correct password fail now and then, so every cipher that passes is first
// tried on the directory in a separate pass over the archive; the first one
// under which the directory decodes whole is taken (if none does, the first
// that passed, and the damage is reported later). Results as for
// setupDecryption.
int Decoder::setupHiddenCipher(bool multiVolume, int32_t& cipherNumber) {
    ui.message(DecMessage::HiddenCipher);
    EncryptionHeader header{};
    uint8_t* parts[2] = {header.salt, header.checkBlock};
    for (uint8_t* part : parts)
        for (uint32_t got = 0, k = 1; got < 16 && k > 0; got += k) k = inputHead->read(part + got, 16 - got);

    std::string password(PasswordBufferSize + 1, '\0');
    int answer = ui.askPassword(password.data());
    password.resize(std::char_traits<char>::length(password.c_str()));
    auto wipePassword = [&] { wipeMemory(password.data(), password.size()); };
    if (answer != PasswordGiven) {
        wipePassword();
        if (answer == PasswordNotConfirmed || answer == PasswordEmpty) return 2;
        return answer == 3 ? 4 : 5;
    }
    int32_t order[6];
    buildTrialOrder(options.cipher, order);
    int32_t fallback = 0;
    for (int32_t number : order) {
        ui.message(DecMessage::TryingCipher, {cipherName(number)});
        Cipher* cipher = nullptr;
        int32_t outcome = tryPassword(password.c_str(), header, number, cipher);
        delete cipher;
        if (outcome == 3) {
            wipePassword();
            return 3;
        }
        if (outcome != 0) continue;
        if (fallback == 0) fallback = number;
        if (directoryDecodesWith(multiVolume, password, number)) {
            fallback = number;
            break;
        }
    }
    if (fallback == 0) {
        wipePassword();
        return 1;
    }
    Cipher* cipher = nullptr;
    int32_t outcome = tryPassword(password.c_str(), header, fallback, cipher);
    wipePassword();
    if (outcome != 0) {
        delete cipher;
        return outcome == 3 ? 3 : 1;
    }
    inputHead = new CipherIO(cipher, inputHead, 0);
    cipherNumber = fallback;
    ui.message(DecMessage::CipherFound, {cipherName(fallback)});
    return 0;
}

// Decodes the directory through a private chain over the archive with the
// given cipher; true when it decodes whole, or when that cannot be told (a
// further volume is needed).
bool Decoder::directoryDecodesWith(bool multiVolume, const std::string& password, int32_t number) {
    auto* disk = new DiskIO(0);
    DataPipe* head = disk;
    bool decodes = false;
    uint8_t skipped[ArchiveHeaderSize];
    if (disk->open(platform::nativePath(options.archiveName).c_str()) == 0 && disk->read(skipped, ArchiveHeaderSize) == ArchiveHeaderSize) {
        if (multiVolume) {
            head = new MultiVolume(*disk, 0, static_cast<uint32_t>(archiveFileSize), options.archiveName.c_str(),
                                   kVolumeSignature, sizeof kVolumeSignature);
        }
        EncryptionHeader header{};
        uint8_t* parts[2] = {header.salt, header.checkBlock};
        for (uint8_t* part : parts)
            for (uint32_t got = 0, k = 1; got < 16 && k > 0; got += k) k = head->read(part + got, 16 - got);
        Cipher* cipher = nullptr;
        if (tryPassword(password.c_str(), header, number, cipher) == 0) {
            head = new BufferIO(4096, new CipherIO(cipher, head, 0), 0);
            RangeCoder coder;
            coder.startDecoding(*head);
            DirectoryStart start;
            DecodeDirectoryStart(coder, start);
            NameAlphabet table(start.nameAlphabet);
            std::unique_ptr<Checksum> headerSum(createChecksum(start.headerChecksum));
            std::vector<DirectoryEntry> entries;
            uint64_t maxEntries = multiVolume ? MaxDirectoryEntries : MaxEntriesForBytes(archiveFileSize);
            int r = ReadDirectoryEntries(coder, table, headerSum.get(), entries, maxEntries);
            DirectoryEnd end;
            if (r == DirectoryOk) DecodeDirectoryEnd(coder, end);
            decodes = r == DirectoryOk && coder.errorFlag == 0 && head->status() == 0 && end.blockSizeCode <= 62 &&
                      end.method <= 2;
            if (!decodes && (head->status() & (DataPipe::StatusVolumeOpenFailed | DataPipe::StatusVolumeMismatch)))
                decodes = true;
        } else {
            delete cipher;
        }
    }
    // The layers own what is below them, except that a volume layer does not
    // own its file stream.
    bool diskInChain = head != disk && !multiVolume;
    if (head != disk) delete head;
    if (!diskInChain) delete disk;
    return decodes;
}

// -------------------------------------------------------- ReadDirectory

// The prefix that output paths get from the target directory; creates the
// directory when missing (after asking). result is set on failure.
std::string Decoder::targetPrefix(int& result) {
    std::string t = options.targetDir;
    result = 0;
    if (t == ".") return "./";
    if (t == "..") return "../";
    if (t.size() == 2 && (t[1] == '.' || t[1] == '/' || t[1] == ':' || t[1] == '\\')) return t;
    bool driveLetter = (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z');
    if (t.size() == 3 && driveLetter && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) return t;
    if (t.size() > 1 && (t.back() == '/' || t.back() == '\\')) t.pop_back();
    if (!IsDirectory(t)) {
        if (!options.assumeYes) {
            ui.message(DecMessage::CreateTargetQuestion, {t});
            if (ui.choose("yn") != 0) {
                result = DirectoryCancelled;
                return {};
            }
        }
        if (MakeDirectories(t) != 0 || !IsDirectory(t)) {
            noteFolderFailure(t);
            result = DirectoryCannotCreate;
            return {};
        }
    }
    if (t.back() != '/' && t.back() != '\\') t += '/';
    return t;
}

void Decoder::selectEntries() {
    const bool everything = options.files.empty() ||
                            std::any_of(options.files.begin(), options.files.end(),
                                        [](const std::string& pattern) { return MatchesEverything(pattern); });
    for (uint32_t i = 0; i < entryCount; ++i) {
        const std::string& name = storedNames[i];
        bool take = everything;
        for (size_t k = options.files.size(); !take && k-- > 0;) take = MatchPath(name, options.files[k]);
        for (size_t k = 0; take && k < options.excludes.size(); ++k)
            if (MatchPath(name, options.excludes[k])) take = false;
        if (!take) deselect(i);
    }
}

// Entries whose stored name climbs out of the target are never extracted.
void Decoder::skipUnsafeEntries() {
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (selected(i) && hasParentComponent(storedNames[i])) {
            ui.message(DecMessage::Skipped, {storedNames[i]});
            deselect(i);
            ++entriesNotWritten;
        }
    }
}

int Decoder::ReadDirectory(int mode) {
    RangeCoder coder;
    coder.startDecoding(*inputHead);
    DirectoryStart start;
    DecodeDirectoryStart(coder, start);
    if (coder.errorFlag != 0 || inputHead->status() != 0) return DirectoryDamagedResult;
    options.headerChecksum = static_cast<uint8_t>(start.headerChecksum);
    options.dataChecksum = static_cast<uint8_t>(start.dataChecksum);
    if (start.headerChecksum == ChecksumNone) {
        ui.message(DecMessage::NoHeaderChecksumQuestion);
        if (ui.choose("yn") != 0) return DirectoryCancelled;
    }

    NameAlphabet table(start.nameAlphabet);
    if (options.nameAlphabet == AlphabetCompact && start.nameAlphabet == AlphabetExtended) table.restrictToCompact();
    options.nameAlphabet = static_cast<uint8_t>(start.nameAlphabet);
    if (options.nameCase == 1)
        table.foldToLower();
    else if (options.nameCase == 2)
        table.foldToUpper();
    else if (options.nameCase != 0)
        return DirectoryBadNameCase;

    std::string prefix;
    if ((mode & DirectoryNoTarget) == 0 && !options.targetDir.empty()) {
        int r = 0;
        prefix = targetPrefix(r);
        if (r != 0) return r;
    }

    std::unique_ptr<Checksum> headerSum(createChecksum(start.headerChecksum));
    std::vector<DirectoryEntry> entries;
    uint64_t maxEntries = volumeStream != nullptr ? MaxDirectoryEntries : MaxEntriesForBytes(archiveFileSize);
    int r = ReadDirectoryEntries(coder, table, headerSum.get(), entries, maxEntries);
    if (r == DirectoryOutOfMemory) return DirectoryOutOfMemoryResult;
    if (r != DirectoryOk) return DirectoryDamagedResult;

    entryCount = static_cast<uint32_t>(entries.size());
    names.resize(entryCount);
    storedNames.resize(entryCount);
    entryFlags.resize(entryCount);
    times.resize(entryCount);
    sizes.assign(entryCount + 1, 0);
    total = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        DirectoryEntry& e = entries[i];
        // Stored names are relative: a leading separator never reaches the disk.
        size_t lead = e.name.find_first_not_of("/\\");
        std::string stored = lead == 0 ? std::move(e.name) : lead == std::string::npos ? std::string() : e.name.substr(lead);
        if (options.pathMode == 0) {
            size_t at = stored.find_last_of("/\\");
            if (at != std::string::npos) stored = stored.substr(at + 1);
        }
        names[i] = prefix + stored;
        storedNames[i] = std::move(stored);
        entryFlags[i] = static_cast<uint8_t>((e.attributes & 7) | kSelected);
        times[i] = e.time;
        sizes[i] = e.size;
        total = addSaturating(total, e.size);
    }

    if ((mode & DirectoryNoSelection) == 0) selectEntries();

    DirectoryEnd end;
    DecodeDirectoryEnd(coder, end);
    if (coder.errorFlag != 0 || inputHead->status() != 0 || end.blockSizeCode > 62 || end.method > 2)
        return DirectoryDamagedResult;
    options.blockSizeCode = static_cast<uint8_t>(end.blockSizeCode);
    options.method = static_cast<int>(end.method);

    // The folders of the entries are made as each entry is written.
    if ((mode & DirectoryNoTarget) == 0) {
        skipUnsafeEntries();
        outputTree.setStart(prefix);
    }

    lastSelected = 0;
    for (uint32_t i = 0; i < entryCount; ++i)
        if (selected(i)) lastSelected = i + 1;
    count = entryCount;
    readToEnd = true;
    if ((mode & DirectoryKeepCount) == 0) {
        count = lastSelected;
        readToEnd = count == entryCount;
    }
    return 0;
}

// Called right after the failure, while errno still holds its reason.
void Decoder::noteFolderFailure(const std::string& folder) {
    failedFolderError = errno != 0 ? errno : EIO;
    failedFolder = folder;
}

void Decoder::reportDirectoryFailure(int result) {
    switch (result) {
    case DirectoryOutOfMemoryResult: ui.message(DecMessage::OutOfMemory); break;
    case DirectoryCancelled: ui.message(DecMessage::Cancelled); break;
    case DirectoryDamagedResult:
        if (volumeMissing()) {
            ui.message(DecMessage::StoppedAt, {volumeStream->currentName()});
            ui.message(DecMessage::VolumeMissing);
        } else {
            ui.message(archiveTruncated() ? DecMessage::DirectoryTruncated : DecMessage::DirectoryFailure);
        }
        break;
    case DirectoryCannotCreate:
        ui.message(DecMessage::CannotCreateFolder, {failedFolder, platform::errorText(failedFolderError)});
        break;
    default: ui.message(DecMessage::OtherError); break;
    }
}

// The stream state: the one streamFailure kept when a block read ahead
// failed, else the stream's own.
uint32_t Decoder::streamStatus() { return stoppedStatus.has_value() ? *stoppedStatus : inputHead->status(); }

bool Decoder::volumeMissing() {
    return volumeStream != nullptr &&
           (streamStatus() & (DataPipe::StatusVolumeOpenFailed | DataPipe::StatusVolumeDeclined)) != 0;
}

// The archive file ended where more of it was to be read: the layers above
// the file report a failure while the file read without error to its end.
bool Decoder::archiveTruncated() {
    return streamStatus() != 0 && input->errorNumber == 0 && input->atEnd();
}

void Decoder::reportStreamState(uint32_t block) {
    if (volumeStream != nullptr)
        ui.message(DecMessage::StoppedAt, {stoppedStatus.has_value() ? stoppedVolume : volumeStream->currentName()});
    if (volumeMissing())
        ui.message(DecMessage::VolumeMissing);
    else if (archiveTruncated())
        block != 0 ? ui.message(DecMessage::DataTruncated, {block}) : ui.message(DecMessage::EndTruncated);
    else
        block != 0 ? ui.message(DecMessage::DamagedBlock, {block}) : ui.message(DecMessage::EndDamaged);
}

void Decoder::reportExtractionStop() {
    if (blockAt == 0 || entryCount == 0) return;   // every entry was written before the end record
    uint32_t extracted = 0, notExtracted = 0;
    uint32_t affected = entryCount;
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (!selected(i)) continue;
        if (i < fileIndex) {
            ++extracted;
        } else {
            ++notExtracted;
            if (affected == entryCount) affected = i;
        }
    }
    if (affected == entryCount) affected = std::min(fileIndex, entryCount - 1);
    ui.message(DecMessage::ExtractStopped, {blockAt, storedNames[affected], extracted, notExtracted});
}

void Decoder::reportEntryAt(uint64_t offset) {
    uint64_t end = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        end = addSaturating(end, sizes[i]);
        if (end > offset) {
            ui.message(DecMessage::EntryAffected, {storedNames[i]});
            return;
        }
    }
}

// With the workers extraction would use.
double Decoder::memoryEstimateMiB() const { return memoryEstimate(decodingWorkers()) / kMiB; }

// Blocks often end where a file ends, so an archive may hold up to one block
// per entry beyond what its size alone makes.
uint32_t Decoder::decodingWorkers() const {
    const uint64_t extraBlocks = uint64_t{entryCount} * blockSizeOfCode(options.blockSizeCode);
    return workerCount(addSaturating(total, extraBlocks));
}

// The decoder's pairs of buffers: those beyond the default cost address
// space only, and let small blocks be read far ahead of a slow large one
// while the bytes in flight stay within what the default pairs hold. There
// are as many as keep even blocks that grow far beyond their records
// within the memory budget.
uint32_t Decoder::decodingSlots(uint32_t workers) const {
    if (workers <= 1) return 0;
    const double budget = static_cast<double>(memoryBudget());
    const double estimate = memoryEstimate(workers);
    const double pair = 2.0 * (blockSizeOfCode(options.blockSizeCode) + BlockCoder::BufferSlack);
    const double extra = budget > estimate ? (budget - estimate) / pair : 0.0;
    return static_cast<uint32_t>(
        std::min<double>(BlockCoder::slotsFor(workers) + extra, BlockCoder::MaxDecodePairs));
}

// -------------------------------------------------------------- Extract

int Decoder::Extract() {
    if (!IsFile(options.archiveName)) {
        ui.message(DecMessage::NotFound, {options.archiveName});
        return ExtractNoArchive;
    }
    ui.message(DecMessage::Opening, {options.archiveName});
    int r = Open();
    if (r != 0) return r;
    r = ReadDirectory(0);
    if (r != 0) {
        reportDirectoryFailure(r);
        return r;
    }
    bool unmatched = reportUnmatchedPatterns();
    protectArchiveFiles();
    uint32_t selectedEntries = 0;
    uint64_t selectedBytes = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (!selected(i)) continue;
        ++selectedEntries;
        selectedBytes = addSaturating(selectedBytes, sizes[i]);
    }
    if (selectedEntries < entryCount)
        ui.message(DecMessage::SelectedSummary, {selectedEntries, entryCount, selectedBytes, total});
    else
        ui.message(DecMessage::Summary, {entryCount, total});
    ui.message(DecMessage::Settings, {methodName(options.method), blockSizeOfCode(options.blockSizeCode) / kMiB,
                                      memoryEstimateMiB()});
    ui.message(DecMessage::ExtractBegins);
    uint32_t startTick = tickCount();

    std::unique_ptr<Checksum> headerSum(createChecksum(options.headerChecksum));
    dataSum = createChecksum(options.dataChecksum);
    reserveOutputDescriptors();
    const uint32_t workers = decodingWorkers();
    std::unique_ptr<BlockCoder> coder = makeBlockCoder(inputHead, headerSum.get(), workers, decodingSlots(workers));
    if (!coder || coder->start() != 0) r = ExtractOutOfMemory;
    // Work areas that held decrypted data are wiped at the end instead.
    if (r == 0 && options.cipher == 0) coder->giveBackWorkAreasAtEnd();

    output->clearStatus();
    outputHead = new BufferIO(static_cast<uint32_t>(std::max(options.bufferSize, 0)), output, 1);
    static_cast<BufferIO*>(outputHead)->wipeOnDestroy = options.cipher != 0 ? 1 : 0;

    bool checksumFailed = false;
    if (r == 0) r = decodeAll(*coder, checksumFailed);
    abandonOutput();
    if (coder && options.cipher != 0) coder->wipe();
    if (r == 0 && checksumFailed) r = ExtractChecksumMismatch;

    switch (r) {
    case ExtractDone: {
        uint32_t elapsed = tickCount() - startTick;
        uint32_t waited = waitedMs();
        double seconds = std::max<uint32_t>(elapsed > waited ? elapsed - waited : 0, 1) / 1000.0;
        ui.message(DecMessage::Timing, {seconds, static_cast<double>(bytesDecoded) / seconds / 1024.0});
        ui.message(DecMessage::BytesWritten, {bytesWritten});
        break;
    }
    case ExtractOutOfMemory: ui.message(DecMessage::OutOfMemory); break;
    case ExtractDamaged:
        reportStreamState(blockAt);
        reportExtractionStop();
        break;
    case ExtractBadData:
        ui.message(DecMessage::DamagedBlock, {blockAt});
        reportExtractionStop();
        break;
    case ExtractWriteError:
        ui.message(DecMessage::WriteError, {names[std::min(fileIndex, count - 1)], outputErrorText()});
        reportExtractionStop();
        break;
    case ExtractQuit: ui.message(DecMessage::Cancelled); break;
    case ExtractSizeMismatch:
        ui.message(DecMessage::SizeMismatch);
        ui.message(DecMessage::OtherError);
        break;
    case ExtractChecksumMismatch:
        if (!options.continueOnChecksumError) reportExtractionStop();
        break;
    default: ui.message(DecMessage::OtherError); break;
    }
    if (r == ExtractDone && entriesNotWritten > 0) ui.message(DecMessage::NotAllWritten, {entriesNotWritten});
    if (r == ExtractDone && (entriesNotWritten > 0 || unmatched)) r = ExtractIncomplete;
    return r;
}

bool Decoder::allSelectedDone() const { return fileIndex >= lastSelected; }

// False when only empty entries at the start are to be made, which
// extraction does before it reads any block.
bool Decoder::blocksNeeded() const {
    if (readToEnd) return true;
    uint32_t firstData = 0;
    while (firstData < entryCount && sizes[firstData] == 0) ++firstData;
    return firstData < lastSelected;
}

// Checks the data checksum stored after a block.
bool Decoder::dataChecksumMatches(const uint8_t* data, uint32_t n, const uint8_t* stored) {
    if (dataSum == nullptr) return true;
    dataSum->reset();
    dataSum->update(data, n);
    const uint8_t* computed = dataSum->result();
    return std::equal(computed, computed + dataSum->size(), stored);
}

// Reads ahead only where no volume question can come before the questions
// about the files of earlier blocks.
uint32_t Decoder::readAheadDepth(const BlockCoder& coder) const {
    return volumeStream != nullptr && !options.assumeYes ? 1 : coder.slotCount();
}

// Keeps the stream state of the block that failed for reportStreamState.
int Decoder::streamFailure(int result, uint32_t status, const std::string& volume) {
    stoppedStatus = status;
    stoppedVolume = volume;
    return result;
}

int Decoder::decodeAll(BlockCoder& coder, bool& checksumFailed) {
    fileIndex = 0;
    fileOffset = 0;
    int r = decodeBlocks(coder, checksumFailed);
    if (const int made = makeInPartsHere(); made != 0) r = made;
    r = settledBefore(r);
    finisher.reset();
    return r;
}

int Decoder::decodeBlocks(BlockCoder& coder, bool& checksumFailed) {
    const uint32_t digestSize = dataSum != nullptr ? static_cast<uint32_t>(dataSum->size()) : 0;
    BlockQueue queue(coder, *inputHead, volumeStream, digestSize, readAheadDepth(coder));
    // The first blocks decode on the workers while the files are prepared,
    // when reading ahead asks nothing and some block will be needed.
    if (coder.workerCount() >= 2 && readAheadDepth(coder) > 1 && blocksNeeded()) queue.readAhead();
    startFinisher(coder);
    int r = completeEmptyEntries();
    for (uint32_t block = 0; r == 0; ++block) {
        if (!readToEnd && allSelectedDone()) return 0;
        // With all the data decoded, what is read next is the end record.
        blockAt = bytesDecoded == total ? 0 : block + 1;
        reportExtracted();
        ui.message(DecMessage::Progress, {names[std::min(fileIndex, entryCount - 1)], block + 1,
                                          static_cast<double>(bytesDecoded) / std::max<double>(total, 1) * 100.0,
                                          bytesDecoded});
        const BlockQueue::Block& b = queue.next();
        const int32_t n = b.result;
        if (n == -1) return ExtractOutOfMemory;
        if (n == -2 || n == -3) return streamFailure(ExtractDamaged, b.statusAfterRecord, b.volumeAfterRecord);
        if (n < 0) return ExtractBadData;
        if (b.statusAfterRecord != 0) return streamFailure(ExtractDamaged, b.statusAfterRecord, b.volumeAfterRecord);
        if (n == 0) break;
        if (!dataChecksumMatches(b.data, static_cast<uint32_t>(n), b.digest)) {
            // A file made aside that failed comes first.
            if (int made = makeInPartsHere(); made != 0) return made;
            if (int settled = settleFiles(); settled != 0) return settled;
            ui.message(DecMessage::ChecksumMismatch, {block + 1});
            if (options.continueOnChecksumError) reportEntryAt(bytesDecoded);
            if (b.statusAfterDigest != 0) return streamFailure(ExtractDamaged, b.statusAfterDigest, b.volumeAfterDigest);
            checksumFailed = true;
            if (!options.continueOnChecksumError) return ExtractChecksumMismatch;
        }
        bytesDecoded += static_cast<uint32_t>(n);
        r = writeBlock(b.data, static_cast<uint32_t>(n));
        if (finisher) finisher->publish();
    }
    if (r != 0) return r;
    reportExtracted();
    blockAt = 0;
    if (readToEnd) {
        if (coder.verifyEnd() != 0 || inputHead->status() != 0) return ExtractDamaged;
        if (bytesDecoded != total) return ExtractSizeMismatch;
    }
    // The end record came before every selected entry was complete.
    if (!allSelectedDone()) return ExtractSizeMismatch;
    return 0;
}

void Decoder::reportExtracted() {
    if (!options.verbose) return;
    for (; entriesReported < fileIndex && entriesReported < entryCount; ++entriesReported)
        if (selected(entriesReported))
            ui.message(DecMessage::Extracted, {names[entriesReported], sizes[entriesReported] / 1024});
}

// Distributes n decoded bytes over the entries in directory order.
int Decoder::writeBlock(const uint8_t* data, uint32_t n) {
    uint32_t pos = 0;
    while (pos < n && fileIndex < entryCount) {
        if (inParts) {
            pos += takePart(data + pos, n - pos);
            if (inParts) continue;
            int r = completeEmptyEntries();
            if (r != 0) return r;
            continue;
        }
        if (selected(fileIndex) && !outputOpen) {
            int r = 0;
            if (handOver(fileIndex, data + pos, n - pos, r)) {
                if (inParts) {
                    pos = n;
                    continue;
                }
                pos += static_cast<uint32_t>(sizes[fileIndex]);
                ++fileIndex;
                fileOffset = 0;
                r = completeEmptyEntries();
                if (r != 0) return r;
                continue;
            }
            if (r == 0) r = openEntry(fileIndex);
            if (r != 0) return r;
        }
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(sizes[fileIndex] - fileOffset, n - pos));
        if (outputOpen && k > 0) {
            outputHead->write(data + pos, k);
            if (outputHead->status() != 0) return ExtractWriteError;
            bytesWritten += k;
        }
        pos += k;
        fileOffset += k;
        if (fileOffset == sizes[fileIndex]) {
            int r = completeEntry(fileIndex);
            if (r == 0) r = completeEmptyEntries();
            if (r != 0) return r;
        }
    }
    return 0;
}

// Entries of size 0 at the current position are created and stamped at once.
int Decoder::completeEmptyEntries() {
    while (fileIndex < entryCount && sizes[fileIndex] == 0) {
        if (selected(fileIndex) && !outputOpen) {
            int r = 0;
            if (handOver(fileIndex, nullptr, 0, r)) {
                ++fileIndex;
                fileOffset = 0;
                continue;
            }
            if (r == 0) r = openEntry(fileIndex);
            if (r != 0) return r;
        }
        int r = completeEntry(fileIndex);
        if (r != 0) return r;
    }
    return 0;
}


// The folders kept open (half the descriptors at most) and the files in
// hand (a quarter) get their room before the threads start.
void Decoder::reserveOutputDescriptors() {
    const uint64_t descriptors = openFileLimit();
    constexpr uint64_t Most = 8192 + FilesInHandMost + 64;
    platform::reserveDescriptors(static_cast<uint32_t>(descriptors == 0 ? Most : std::min(descriptors * 3 / 4, Most)));
}

void Decoder::startFinisher(const BlockCoder& coder) {
    // Verbose runs name each file done, and a volume question must follow
    // the files before it: those make every file here.
    if (coder.workerCount() < 2 || options.verbose || (volumeStream != nullptr && !options.assumeYes)) return;
    if (!outputTree.unnamedFilesWork()) return;
    // Each file in hand holds a descriptor; the folders kept open hold half.
    const uint64_t descriptors = openFileLimit();
    const uint32_t capacity = static_cast<uint32_t>(
        descriptors == 0 ? FilesInHandMost : std::clamp<uint64_t>(descriptors / 4, 1, FilesInHandMost));
    try {
        finisher = std::make_unique<FileFinisher>(std::min(coder.workerCount(), FinisherThreadsMost), capacity,
                                                  FinisherRoomBytes, outputTree.namer());
        if (sharedPath.empty()) markSharedPaths();
    } catch (const std::system_error&) {
        finisher.reset();
    } catch (const std::bad_alloc&) {
        finisher.reset();
    }
}

namespace {

// FNV-1a over a path's names without letter case, '/' between them; the
// folders on the way are given, outermost first, by the hashes of the path
// up to each.
constexpr uint64_t PathHashStart = 14695981039346656037ull;
constexpr uint64_t PathHashStep = 1099511628211ull;

uint64_t foldedPathHash(const std::string& path, std::vector<uint64_t>& folders) {
    folders.clear();
    uint64_t hash = PathHashStart;
    bool named = false;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = at;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        const size_t length = end - at;
        if (length != 0 && !(length == 1 && path[at] == '.')) {
            if (named) {
                folders.push_back(hash);
                hash = (hash ^ '/') * PathHashStep;
            }
            named = true;
            for (size_t k = at; k < end; ++k) {
                const char c = path[k];
                const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                hash = (hash ^ static_cast<uint8_t>(folded)) * PathHashStep;
            }
        }
        at = end + 1;
    }
    return hash;
}

}  // namespace

// A path that another selected entry names too, or passes through as a
// folder, is made here in turn: what the later entry finds there depends on
// the earlier one being complete. Paths are compared by a hash of their
// names without letter case, as some file systems compare them; a false
// match only makes a file here.
void Decoder::markSharedPaths() {
    std::vector<uint64_t> own(entryCount, 0);
    std::vector<uint64_t> files, folders, onTheWay, before;
    files.reserve(entryCount);
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (!selected(i)) continue;
        own[i] = foldedPathHash(names[i], onTheWay);
        files.push_back(own[i]);
        // Entries of one folder come together: a folder the entry before
        // passed at the same depth is noted already.
        for (size_t depth = 0; depth < onTheWay.size(); ++depth)
            if (depth >= before.size() || before[depth] != onTheWay[depth]) folders.push_back(onTheWay[depth]);
        std::swap(onTheWay, before);
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    sharedPath.assign(entryCount, false);
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (!selected(i)) continue;
        auto same = std::equal_range(files.begin(), files.end(), own[i]);
        sharedPath[i] = same.second - same.first > 1 || std::binary_search(folders.begin(), folders.end(), own[i]);
    }
}

// Hands the entry's file to the finisher when it is new (true); otherwise
// it is opened here, and result may hold a failure of a file made aside,
// which comes first. A file whose bytes are not all at hand is handed over
// in parts (inParts) when it is small enough that writing it here would
// have written nothing before its last bytes came: a failure to write it
// then belongs to the block that completes it either way.
bool Decoder::handOver(uint32_t entry, const uint8_t* data, uint64_t atHand, int& result) {
    result = 0;
    const uint64_t size = sizes[entry];
    const bool whole = size <= atHand;
    if (!finisher || fileOffset != 0 || !finisher->takes(size) || sharedPath[entry])
        return false;
    if (!whole && size >= static_cast<uint64_t>(std::max(options.bufferSize, 0))) return false;
    const std::string& path = names[entry];
    if (path.empty() || !outputTree.keepsFoldersFor(path)) return false;
    // In a folder this run made, only an entry that shares the path could
    // have put something there.
    bool isArchive = false;
    if (outputTree.reach(path, true) != OutputTree::Reach::Reached ||
        (!outputTree.reachedMadeFolder() && outputTree.existing(isArchive) != platform::ChildKind::Missing)) {
        // Something is said about this entry: it follows what is said about
        // the files made aside before it.
        result = settleFiles();
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    while (!finisher->hasRoomFor(length)) {
        bytesWritten += finisher->settleNamed();
        if (finisher->hasRoomFor(length)) break;
        if (finisher->troubled()) {
            result = settleFiles();
            return false;
        }
        finisher->waitForOldest();
    }
    FileFinisher::File file;
    file.folder = outputTree.folderReached();
    file.late = outputTree.lateFolderReached();
    file.name = outputTree.nameReached();
    file.data = data;
    file.size = length;
    file.time = times[entry];
    file.attributes = static_cast<uint8_t>(entryFlags[entry] & 7);
    file.createdMode = &outputTree.createdModeReached();
    file.entry = entry;
    file.block = blockAt;
    if (whole) {
        finisher->hand(file);
        return true;
    }
    partBytes = finisher->reserve(file);
    std::memcpy(partBytes, data, atHand);
    fileOffset = atHand;
    inParts = true;
    return true;
}

// Takes the next bytes of the file handed over in parts; handed over whole
// (the entry done) when they complete it. Returns the bytes taken.
uint32_t Decoder::takePart(const uint8_t* data, uint32_t n) {
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(sizes[fileIndex] - fileOffset, n));
    std::memcpy(partBytes + fileOffset, data, k);
    fileOffset += k;
    if (fileOffset == sizes[fileIndex]) {
        finisher->handReserved(blockAt);
        inParts = false;
        ++fileIndex;
        fileOffset = 0;
    }
    return k;
}

// Before anything is said while a file is handed over in parts: the file
// is made here as it would have been from its start, with its bytes so far.
int Decoder::makeInPartsHere() {
    if (!inParts) return 0;
    inParts = false;
    const uint64_t taken = fileOffset;
    // Settling the files before it may end the finisher, its room with it.
    const std::vector<uint8_t> bytes(partBytes, partBytes + taken);
    finisher->dropReserved();
    fileOffset = 0;
    int r = openEntry(fileIndex);
    if (r != 0) return r;
    if (outputOpen) {
        outputHead->write(bytes.data(), static_cast<uint32_t>(taken));
        if (outputHead->status() != 0) return ExtractWriteError;
        bytesWritten += taken;
    }
    fileOffset = taken;
    return 0;
}

// Takes back every file handed over, in order. The first one that could
// not be written ends the extraction as writing it here would have: it is
// the entry reported, and nothing after it was named. From a file that
// found its name taken or its folder not made, or a folder that takes no
// file without a name, on, the files of this settling are made here; after
// a folder that takes no file without a name, every later file is too.
int Decoder::settleFiles() {
    if (!finisher || finisher->idle() || settling) return 0;
    settling = true;
    int r = 0;
    bool makingHere = false;
    bool unnameable = false;
    finisher->settleAll([&](const FileFinisher::File& file) {
        if (r != 0) return;
        if (file.outcome == FileFinisher::Outcome::Unnameable) unnameable = true;
        // A folder not made is tried again here, where a failure is reported.
        if (file.outcome == FileFinisher::Outcome::Unnameable || file.outcome == FileFinisher::Outcome::NameTaken ||
            file.outcome == FileFinisher::Outcome::FolderNotMade)
            makingHere = true;
        r = makingHere ? makeHere(file) : settledFile(file);
    });
    settling = false;
    if (unnameable) finisher.reset();
    return r;
}

int Decoder::settledFile(const FileFinisher::File& file) {
    const uint32_t entry = file.entry;
    switch (file.outcome) {
    case FileFinisher::Outcome::Named:
        bytesWritten += file.size;
        return 0;
    case FileFinisher::Outcome::NotCreated:
    case FileFinisher::Outcome::NotNamed:
        return notWritten(entry, DecMessage::SkippedUnwritable, {names[entry], platform::errorText(file.error)});
    case FileFinisher::Outcome::NotWritten:
        fileIndex = entry;
        fileOffset = 0;
        blockAt = file.block;
        output->errorNumber = file.error;
        return ExtractWriteError;
    default: return 0;
    }
}

// A file the finisher did not make, made here as it would have been
// without it; the entry position is kept unless it fails.
int Decoder::makeHere(const FileFinisher::File& file) {
    const uint32_t index = fileIndex;
    const uint64_t offset = fileOffset;
    const uint32_t block = blockAt;
    fileIndex = file.entry;
    fileOffset = 0;
    blockAt = file.block;
    int r = openEntry(file.entry, true);
    if (r == 0 && outputOpen && file.size != 0) {
        outputHead->write(file.data, file.size);
        if (outputHead->status() != 0) r = ExtractWriteError;
        bytesWritten += file.size;
    }
    if (r == 0) r = completeEntry(file.entry);
    if (r != 0) return r;
    fileIndex = index;
    fileOffset = offset;
    blockAt = block;
    return 0;
}

// A result reached with files in hand: a failure among those came first.
int Decoder::settledBefore(int result) {
    const int r = settleFiles();
    return r != 0 ? r : result;
}

// Finishes the entry at fileIndex. A file written whole gets its time and
// attributes and moves to its name; one the system did not take whole is
// removed (ExtractWriteError, the entry still current).
int Decoder::completeEntry(uint32_t entry) {
    if (outputOpen) {
        outputHead->sync();
        bool written = outputHead->status() == 0;
        if (written) {
            std::atomic<int>& created = outputTree.createdModeReached();
            int mode = created.load(std::memory_order_relaxed);
            SetOpenFileInfo(output->fd, times[entry], entryFlags[entry] & 7, mode);
            created.store(mode, std::memory_order_relaxed);
            // An unnamed file is named while open; a close that fails
            // takes the name back (discard).
            outputTree.nameOpenFile(output->fd);
            if (entryUnchecked && foundAtName()) return remakeChecked(entry);
        }
        if (output->close() != 0 && written) {
            output->errorNumber = errno;
            written = false;
        }
        outputOpen = false;
        if (!written) {
            outputTree.discard();
            return ExtractWriteError;
        }
        if (!outputTree.commit()) {
            if (entryReplaces) {
                ui.message(DecMessage::CannotDelete, {names[entry]});
                notWritten(entry);
            } else {
                notWritten(entry, DecMessage::SkippedUnwritable,
                           {names[entry], platform::errorText(outputTree.lastError)});
            }
        }
    }
    ++fileIndex;
    fileOffset = 0;
    return 0;
}

// Whether something is at the name of the file written without looking
// there first: an unnamed file found its name taken, or a named temporary
// file would replace something.
bool Decoder::foundAtName() {
    if (outputTree.nameTaken()) return true;
    bool isArchive = false;
    return outputTree.hasTemporaryName() && outputTree.existing(isArchive) != platform::ChildKind::Missing;
}

// Something appeared at the name of a file written in a folder this run made
// (another process put it there, or an earlier entry was renamed to it): the
// entry is opened again as if it had been found there at first, and the
// bytes already written are copied into the file it makes.
int Decoder::remakeChecked(uint32_t entry) {
    const int written = std::exchange(output->fd, -1);
    outputOpen = false;
    outputTree.discard();
    bytesWritten -= sizes[entry];
    int r = openEntry(entry, true);
    if (r == 0 && outputOpen) r = copyWritten(written, sizes[entry]);
    platform::fileClose(written);
    return r != 0 ? r : completeEntry(entry);
}

int Decoder::copyWritten(int from, uint64_t size) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
    int r = 0;
    for (uint64_t at = 0; at < size && r == 0;) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), size - at));
        const int64_t got = platform::fileReadAt(from, buffer.data(), want, at);
        if (got <= 0) {
            output->errorNumber = got < 0 ? errno : EIO;
            r = ExtractWriteError;
            break;
        }
        outputHead->write(buffer.data(), static_cast<uint32_t>(got));
        if (outputHead->status() != 0) r = ExtractWriteError;
        bytesWritten += static_cast<uint64_t>(got);
        at += static_cast<uint64_t>(got);
    }
    if (options.cipher != 0) wipeMemory(buffer.data(), buffer.size());
    return r;
}

// Closes and removes a file left incomplete.
void Decoder::abandonOutput() {
    if (!outputOpen) return;
    output->close();
    outputOpen = false;
    outputTree.discard();
}

// Opens the output file of an entry: its folder is reached without following
// a link and the file is created under a temporary name there. Whatever is
// at the final name is asked about first and is replaced only when the file
// is complete. 0 (open, or skipped and deselected) or ExtractQuit.
int Decoder::openEntry(uint32_t entry, bool lookFirst) {
    // Files made here follow those made aside, and so do their messages.
    if (int r = settleFiles(); r != 0) return r;
    std::string& path = names[entry];
    entryReplaces = false;
    entryUnchecked = false;
    if (sharedPath.empty()) markSharedPaths();
    while (true) {
        OutputTree::Reach reached = path.empty() ? OutputTree::Reach::Unsafe : outputTree.reach(path);
        if (reached != OutputTree::Reach::Reached) {
            std::string reason = platform::errorText(outputTree.lastError);
            if (!outputTree.failedFolder.empty())
                return notWritten(entry, DecMessage::SkippedNoFolder, {path, outputTree.failedFolder, reason});
            if (reached == OutputTree::Reach::Failed)
                return notWritten(entry, DecMessage::SkippedUnwritable, {path, reason});
            return notWritten(entry);
        }
        // In a folder this run made, only an entry that shares the path
        // could have put something there: what else appears is found when
        // the file is named (remakeChecked).
        if (!lookFirst && outputTree.reachedMadeFolder() && !sharedPath[entry]) {
            entryUnchecked = true;
            break;
        }
        bool isArchive = false;
        platform::ChildKind kind = outputTree.existing(isArchive);
        if (isArchive) return notWritten(entry, DecMessage::SkippedArchive, {path});
        if (kind == platform::ChildKind::Missing) break;
        if (skipAllExisting) return skippedByChoice(entry);
        if (!options.assumeYes) {
            ui.message(DecMessage::ExistsQuestion, {path});
            int answer = ui.choose("ynaqre");
            if (answer == 2) {
                options.assumeYes = 1;
            } else if (answer == 3) {
                return ExtractQuit;
            } else if (answer == 4) {
                ui.editName(path);
                lookFirst = true;
                continue;
            } else if (answer != 0) {
                if (answer == 5) skipAllExisting = true;
                // A "no" given because input ended is not the user's choice.
                return ui.inputEnded ? notWritten(entry) : skippedByChoice(entry);
            }
        }
        if (kind == platform::ChildKind::Folder) {
            ui.message(DecMessage::CannotDelete, {path});
            return notWritten(entry);
        }
        entryReplaces = true;
        break;
    }
    int fd = outputTree.createTemporary(entryReplaces);
    if (fd < 0)
        return notWritten(entry, DecMessage::SkippedUnwritable, {path, platform::errorText(outputTree.lastError)});
    outputHead->clearStatus();
    output->adopt(fd);
    outputOpen = true;
    return 0;
}

// A selected entry that could not be written: reported (by the skipped
// message, or one that also gives the reason), and the run fails.
int Decoder::notWritten(uint32_t entry) { return notWritten(entry, DecMessage::Skipped, {names[entry]}); }

int Decoder::notWritten(uint32_t entry, int message, FormatArgs values) {
    ui.message(message, values);
    deselect(entry);
    ++entriesNotWritten;
    return 0;
}

int Decoder::skippedByChoice(uint32_t entry) {
    ui.message(DecMessage::Skipped, {names[entry]});
    deselect(entry);
    return 0;
}

// The archive file and the volume files beside it are never replaced.
void Decoder::protectArchiveFiles() {
    platform::FileIdentity identity;
    if (platform::identityOfOpen(input->fd, identity)) outputTree.protect(identity);
    if (platform::fileIdentity(options.archiveName, identity)) outputTree.protect(identity);
    if (volumeStream == nullptr) return;
    for (uint32_t k = 0; platform::fileIdentity(MultiVolume::volumeName(options.archiveName, k), identity); ++k)
        outputTree.protect(identity);
}

// Names every file pattern that matches no entry; true when there was one.
bool Decoder::reportUnmatchedPatterns() {
    bool unmatched = false;
    for (const std::string& pattern : options.files) {
        bool found = false;
        for (uint32_t i = 0; !found && i < entryCount; ++i) found = MatchPath(storedNames[i], pattern);
        if (!found) {
            ui.message(DecMessage::NoEntryMatches, {pattern});
            unmatched = true;
        }
    }
    return unmatched;
}

// -------------------------------------------------------- PrintListing

void Decoder::PrintListing() {
    static const char* const kTitles[5] = {"Name", "Size", "Date", "Time", "Attr"};
    static const size_t kColumns[5] = {19, 45, 54, 65, 73};
    std::string titles, rules;
    for (int k = 0; k < 5; ++k) {
        titles.resize(kColumns[k], ' ');
        rules.resize(kColumns[k], ' ');
        titles += kTitles[k];
        rules.append(std::char_traits<char>::length(kTitles[k]), '=');
    }
    ui.print(("\n\n" + titles + "\n" + rules + "\n").c_str());

    // On a terminal a name is fitted to its column, counted in display
    // columns; elsewhere it is shown whole, so that a script gets every name
    // intact. Verbose listings show the whole name on a line of its own.
    constexpr size_t kNameColumns = 42;
    const bool fitNames = Console::outputIsTerminal();
    const char* format = "%s %13.U %02u/%02u/%04u %02u:%02u:%02u %c%c%c%c\n";
    uint32_t listed = 0;
    uint64_t listedSize = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!selected(i)) continue;
        uint32_t t = times[i];
        uint8_t a = entryFlags[i];
        std::string line = options.verbose ? names[i] + "\n" : std::string();
        std::string name = options.verbose ? std::string(kNameColumns, ' ')
                           : fitNames      ? platform::fitColumns(names[i], kNameColumns)
                                           : names[i];
        size_t shown = platform::displayColumns(name);
        if (shown < kNameColumns) name.append(kNameColumns - shown, ' ');
        line += FormatString(format, {name, sizes[i], (t >> 21) & 15u, (t >> 16) & 31u, (t >> 25) + 1980u,
                                      (t >> 11) & 31u, (t >> 5) & 63u, (t & 31u) * 2u, 'A', (a & 1) ? 'R' : ' ',
                                      (a & 2) ? 'H' : ' ', (a & 4) ? 'S' : ' '});
        ui.print(line.c_str());
        ++listed;
        listedSize = addSaturating(listedSize, sizes[i]);
    }
    ui.print("\n");
    // The totals count the whole archive, not only up to the last entry listed.
    if (listed < entryCount) ui.print(FormatString("%u files listed, %.U bytes\n", {listed, listedSize}).c_str());
    ui.print(FormatString("%u files, %.U bytes\n", {entryCount, total}).c_str());
}

// ----------------------------------------------------------- PrintInfo

int Decoder::PrintInfo() {
    options.verbose = 2;
    int wholeFileKind = options.headerChecksum;
    int r = Open();
    if (r == 0) {
        r = ReadDirectory(DirectoryNoTarget);
        if (r != 0) reportDirectoryFailure(r);
    }
    if (r == 0) {
        const char* cipherLine =
            cipherHidden ? "\nCipher:           %s, not named in the archive\n" : "\nCipher:           %s\n";
        ui.print(FormatString(cipherLine, {cipherName(options.cipher)}).c_str());
        ui.print(FormatString("Method:           %s\n", {methodName(options.method)}).c_str());
        ui.print(FormatString("Block size:       %.2f MiB (memory %.2f MiB)\n",
                              {blockSizeOfCode(options.blockSizeCode) / kMiB, memoryEstimateMiB()})
                     .c_str());
        ui.print(FormatString("Checksums:        %s (directory), %s (data)\n",
                              {checksumName(options.headerChecksum), checksumName(options.dataChecksum)})
                     .c_str());
        ui.print(FormatString("Entries:          %u\n", {entryCount}).c_str());
        ui.print(FormatString("Total size:       %.U bytes\n", {total}).c_str());
    }
    if (IsFile(options.archiveName)) {
        std::unique_ptr<Checksum> sum(createChecksum(wholeFileKind));
        DiskIO file(0);
        if (file.open(platform::nativePath(options.archiveName).c_str()) == 0) {
            std::vector<uint8_t> piece(8192);
            uint32_t got;
            if (sum) sum->reset();
            while ((got = file.read(piece.data(), 8192)) > 0)
                if (sum) sum->update(piece.data(), got);
            if (sum) {
                uint32_t size = static_cast<uint32_t>(sum->size());
                // After a failure this line follows a message, not the report.
                const char* format = r == 0 ? "Archive %-9s %z\n" : "\nArchive %-9s %z\n";
                ui.print(FormatString(format, {checksumName(wholeFileKind), FormatBytes{sum->result(), size}}).c_str());
            }
        }
    }
    return r;
}

// -------------------------------------------------------- TestOrVerify

int Decoder::TestOrVerify(bool verify) {
    ui.message(DecMessage::TestSettings, {checksumName(options.headerChecksum), checksumName(options.dataChecksum)});
    if (options.headerChecksum == ChecksumNone) {
        ui.message(DecMessage::NoHeaderChecksum);
        if (!verify) {
            ui.message(DecMessage::TestImpossible);
            return 9;
        }
        if (options.dataChecksum == ChecksumNone) ui.message(DecMessage::NoDataChecksum);
    }
    ui.message(verify ? DecMessage::VerifyBegins : DecMessage::TestBegins);
    std::unique_ptr<Checksum> headerSum(createChecksum(options.headerChecksum));
    std::unique_ptr<Checksum> blockSum(createChecksum(options.dataChecksum));
    const uint32_t workers = verify ? decodingWorkers() : 1;
    std::unique_ptr<BlockCoder> coder = makeBlockCoder(inputHead, headerSum.get(), workers, decodingSlots(workers));
    if (!coder || coder->start() != 0) {
        ui.message(DecMessage::OutOfMemory);
        return 1;
    }
    if (options.cipher == 0) coder->giveBackWorkAreasAtEnd();
    uint64_t decoded = 0;
    const uint32_t digestSize = blockSum ? static_cast<uint32_t>(blockSum->size()) : 0;
    std::unique_ptr<BlockQueue> queue;
    if (verify)
        queue = std::make_unique<BlockQueue>(*coder, *inputHead, volumeStream, digestSize, readAheadDepth(*coder));
    for (uint32_t block = 0;; ++block) {
        ui.message(DecMessage::TestProgress, {block + 1, static_cast<double>(decoded) / std::max<double>(total, 1) * 100.0,
                                              decoded});
        // Verifying decodes on the workers; testing only reads.
        BlockQueue::Block tested;
        if (!verify) {
            tested.result = coder->decodeBlock(true);
            tested.statusAfterRecord = inputHead->status();
        }
        const BlockQueue::Block& b = verify ? queue->next() : tested;
        const int32_t n = b.result;
        if (n == -1) {
            ui.message(DecMessage::OutOfMemory);
            return 1;
        }
        if (n < 0 || b.statusAfterRecord != 0) {
            if (verify) streamFailure(0, b.statusAfterRecord, b.volumeAfterRecord);
            // With all the data decoded, what failed is the end record.
            bool atEnd = verify && decoded == total;
            reportStreamState(atEnd ? 0 : block + 1);
            if (verify && !atEnd) reportEntryAt(decoded);
            return 4;
        }
        if (n == 0) break;
        if (blockSum) {
            uint32_t size = digestSize;
            if (verify) {
                blockSum->reset();
                blockSum->update(b.data, static_cast<uint32_t>(n));
                if (!std::equal(b.digest, b.digest + size, blockSum->result())) {
                    if (b.statusAfterDigest != 0) {
                        streamFailure(0, b.statusAfterDigest, b.volumeAfterDigest);
                        reportStreamState(block + 1);
                        return 4;
                    }
                    ui.message(DecMessage::ChecksumMismatch, {block + 1});
                    reportEntryAt(decoded);
                    if (options.cipher != 0) coder->wipe();
                    return 8;
                }
            } else {
                uint8_t skipped[64];
                inputHead->read(skipped, std::min<uint32_t>(size, sizeof skipped));
                if (inputHead->status() != 0) {
                    reportStreamState(block + 1);
                    return 4;
                }
            }
        }
        decoded += static_cast<uint32_t>(n);
    }
    if (options.cipher != 0) coder->wipe();
    if (coder->verifyEnd() != 0 || inputHead->status() != 0) {
        reportStreamState(0);
        return 2;
    }
    if (verify && decoded != total) {
        ui.message(DecMessage::SizeMismatch);
        ui.message(DecMessage::OtherError);
        return 6;
    }
    ui.message(verify ? DecMessage::VerifyPassed : DecMessage::TestPassed);
    return 0;
}

}  // namespace KYTArchiver
