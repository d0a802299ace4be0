#pragma once
// The settings of one run, as the command line gave them: what the archive
// engine reads. Filled by the option parser in app/.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum Command : int {
    CommandCreate = 0,
    CommandExtract = 1,
    CommandList = 2,
    CommandInfo = 3,
    CommandTest = 4,
    CommandVerify = 5,
};

// Solid mode value meaning "not chosen"; the creator turns it into 3.
constexpr uint8_t SolidModeNotChosen = 100;
// Volume size bounds of -u, in KiB.
constexpr uint32_t MinVolumeKiB = 64;
constexpr uint32_t MaxVolumeKiB = 1048576;
constexpr uint32_t BlockSizeUnit = 524288;
constexpr uint32_t BlockSizeBase = 1048575;
// Largest worker count of -j.
constexpr uint32_t MaxWorkerCount = 64;
// Extracting with workers: bytes of the files in hand for the threads that make them.
constexpr size_t FinisherRoomBytes = size_t{16} << 20;

// Block size in bytes of a block-size code 0..62.
constexpr uint32_t blockSizeOfCode(uint32_t code) { return code * BlockSizeUnit + BlockSizeBase; }

struct Options {
    int command = CommandCreate;          // 0 create .. 5 verify
    int method = 1;                        // 0 basic, 1 improved, 2 advanced
    int cipher = 0;                        // 0 none, 1..6; reader: cipher found
    uint8_t recurse = 0;                   // -r
    uint8_t blockSizeCode = 4;             // -b<code+1>
    uint8_t blockFill = 2;                 // 0 plain, 1 adaptive, 2 adaptive + media
    uint8_t assumeYes = 0;                 // -y, or an "all" answer
    uint8_t headerChecksum = 1;            // checksum kind over the directory
    uint8_t dataChecksum = 1;              // checksum kind after every block
    uint8_t hideCipher = 0;                // -s: write cipher number 7
    uint8_t continueOnChecksumError = 0;   // -ic: go on after a block checksum mismatch
    uint8_t solidMode = SolidModeNotChosen;  // 0 normal .. 4 solid; 100 not chosen
    uint8_t noSpecialDetection = 0;        // -ub
    uint8_t pathMode = 1;                  // 0 names only, 1 relative paths
    uint8_t verbose = 0;                   // 1 with -v; the info command sets 2
    uint8_t quiet = 0;                     // -q: no banner, no progress, no notices
    uint8_t versionHandOff = 1;            // -ns clears it
    uint8_t nameAlphabet = 3;              // 0 compact, 1 extended, 2/3 automatic
    uint8_t nameCase = 0;                  // 0 as is, 1 lower, 2 upper
    int archiveVersion = 0;                // reader: format version in the header
    uint32_t volumeSize = 0;               // KiB, 0 = one file; reader: multi-volume flag
    uint8_t workers = 0;                   // -j<n>; 0: every core within the memory budget
    int bufferSize = 1048576;              // stream buffer; 0 with -d and for l, i, t, v
    uint32_t fileCount = 0;                // == files.size()
    uint32_t excludeCount = 0;             // == excludes.size()
    std::string archiveName;               // empty: none given
    std::string targetDir;                 // empty: none given
    std::vector<std::string> files;        // patterns in the order given
    std::vector<std::string> excludes;     // exclusion patterns in the order given

    void addFile(std::string name) {
        files.push_back(std::move(name));
        fileCount = static_cast<uint32_t>(files.size());
    }
    void addExclude(std::string pattern) {
        excludes.push_back(std::move(pattern));
        excludeCount = static_cast<uint32_t>(excludes.size());
    }
};
