#pragma once
// Archive reading: opening, the directory with selection and target
// directory, extraction, listing, info, test and verify.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/Creator.h"
#include "archive/FileFinisher.h"
#include "archive/OutputTree.h"
#include "platform/Format.h"

class BlockCoder;

namespace KYTArchiver {

// ReadDirectory mode flags.
enum : int {
    DirectoryNoTarget = 1,      // no target directory, no directory creation
    DirectoryNoSelection = 2,   // every entry counts as selected
    DirectoryKeepCount = 4,     // do not lower the entry count
};

// Results of Open.
enum OpenResult : int {
    OpenOk = 0,
    OpenNotArchive = -1,
    OpenBadVersion = -2,
    OpenCancelled = -3,
    OpenWrongPassword = -4,
    OpenStreamFailure = -6,
    OpenCannotOpen = -7,
    OpenKeySetupFailed = -8,
    OpenOtherFailure = -9,
};

// Results of ReadDirectory besides 0.
enum DirectoryReadResult : int {
    DirectoryOutOfMemoryResult = -1,
    DirectoryCancelled = -3,
    DirectoryBadNameCase = 250,
    DirectoryDamagedResult = 252,
    DirectoryCannotCreate = 254,
};

// Results of Extract.
enum ExtractResult : int {
    ExtractDone = 0,
    ExtractOutOfMemory = 1,
    ExtractDamaged = 2,
    ExtractBadData = 3,
    ExtractWriteError = 5,
    ExtractQuit = 6,
    ExtractSizeMismatch = 7,
    ExtractChecksumMismatch = 8,
    ExtractNoArchive = 9,
    ExtractIncomplete = 10,   // a selected entry not written, or a pattern matching no entry
};

// The five reading commands.
class Decoder : public CoderBase {
public:
    Decoder(KYTUI& userInterface, Options& runOptions);
    ~Decoder() override;

    // Runs the command of the options (x, l, i, t, v); 0 on success.
    int run() override;

    // Checks the header and stacks the volume, cipher and buffer layers.
    int Open();
    // Decodes the directory; mode is a combination of the Directory* flags.
    int ReadDirectory(int mode);
    int Extract();
    void PrintListing();
    int PrintInfo();
    // verify false: test (skip-only decoding); true: verify (full decoding).
    int TestOrVerify(bool verify);

private:
    bool selected(uint32_t entry) const { return (entryFlags[entry] & 0x80) != 0; }
    void deselect(uint32_t entry) { entryFlags[entry] &= 0x7F; }
    int setupHiddenCipher(bool multiVolume, int32_t& cipherNumber);
    bool directoryDecodesWith(bool multiVolume, const std::string& password, int32_t number);
    std::string targetPrefix(int& result);
    void selectEntries();
    void skipUnsafeEntries();
    bool reportUnmatchedPatterns();
    void protectArchiveFiles();
    void reportDirectoryFailure(int result);
    // After a read failure at block (from 1; 0 for the end record).
    void reportStreamState(uint32_t block);
    uint32_t streamStatus();
    bool volumeMissing();
    bool archiveTruncated();
    // Where a failed extraction stopped, and what it had extracted by then.
    void reportExtractionStop();
    // Names the entry whose data holds byte offset of the data section.
    void reportEntryAt(uint64_t offset);
    void noteFolderFailure(const std::string& folder);
    double memoryEstimateMiB() const;
    uint32_t decodingWorkers() const;
    uint32_t decodingSlots(uint32_t workers) const;
    int decodeAll(BlockCoder& coder, bool& checksumFailed);
    int decodeBlocks(BlockCoder& coder, bool& checksumFailed);
    bool blocksNeeded() const;
    bool dataChecksumMatches(const uint8_t* data, uint32_t n, const uint8_t* stored);
    uint32_t readAheadDepth(const BlockCoder& coder) const;
    int streamFailure(int result, uint32_t status, const std::string& volume);
    int writeBlock(const uint8_t* data, uint32_t n);
    int completeEmptyEntries();
    // lookFirst: what is at the name is looked at even in a folder this run made.
    int openEntry(uint32_t entry, bool lookFirst = false);
    bool foundAtName();
    int remakeChecked(uint32_t entry);
    int copyWritten(int from, uint64_t size);
    void reserveOutputDescriptors();
    void startFinisher(const BlockCoder& coder);
    void markSharedPaths();
    bool handOver(uint32_t entry, const uint8_t* data, uint64_t atHand, int& result);
    uint32_t takePart(const uint8_t* data, uint32_t n);
    int makeInPartsHere();
    int settleFiles();
    int settledFile(const FileFinisher::File& file);
    int makeHere(const FileFinisher::File& file);
    int settledBefore(int result);
    int completeEntry(uint32_t entry);
    void abandonOutput();
    int notWritten(uint32_t entry);
    int notWritten(uint32_t entry, int message, FormatArgs values);
    int skippedByChoice(uint32_t entry);
    void reportExtracted();
    bool allSelectedDone() const;

    std::vector<std::string> storedNames;   // as stored, for listing and selection
    std::vector<uint8_t> entryFlags;        // bits 0-2 attributes, bit 7 selected
    std::vector<uint32_t> times;
    uint32_t entryCount = 0;                // entries in the archive
    uint64_t total = 0;
    bool readToEnd = true;
    bool skipAllExisting = false;
    bool outputOpen = false;
    bool entryReplaces = false;             // something is at the open entry's name
    bool entryUnchecked = false;            // its name was not looked at (a folder this run made)
    uint32_t entriesNotWritten = 0;         // selected entries skipped for a reason not the user's
    OutputTree outputTree;
    // Files made on threads of their own (with workers); declared after the
    // tree, whose folders they use.
    std::unique_ptr<FileFinisher> finisher;
    std::vector<bool> sharedPath;           // another entry names the path or a folder at it
    bool settling = false;                  // the finisher's files are being taken back
    // The file at fileIndex is handed over in parts: its first fileOffset
    // bytes are at partBytes, in the finisher's room.
    bool inParts = false;
    uint8_t* partBytes = nullptr;
    uint64_t bytesWritten = 0;
    uint64_t bytesDecoded = 0;
    uint32_t lastSelected = 0;              // one past the last selected entry
    uint32_t entriesReported = 0;           // verbose: entries announced as done
    uint64_t archiveFileSize = 0;
    Checksum* dataSum = nullptr;
    bool cipherHidden = false;              // the archive does not name its cipher
    uint32_t blockAt = 0;                   // block being read (from 1; 0: the end record)
    std::string failedFolder;               // folder that could not be created
    int failedFolderError = 0;              // and the system's error number
    std::optional<uint32_t> stoppedStatus;  // stream state of a failed block read ahead
    std::string stoppedVolume;
};

}  // namespace KYTArchiver
