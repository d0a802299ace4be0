#pragma once
// The archive engine's only way to the user: numbered messages with values,
// key choices, password entry, name editing and the volume question. The
// console implements it in app/; tests and fuzzers implement their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include "crypto/KeySetup.h"
#include "platform/Format.h"
#include "stream/MultiVolume.h"

constexpr size_t PasswordCapacity = 384;   // password buffer, terminating NUL included
constexpr size_t NameEditCapacity = 512;   // longest name editName accepts
constexpr int NameEditWidth = 50;          // visible columns while editing a name

class KYTUI : public MultiVolume::UserQuery {
public:
    // Slot 0 is confirmVolume (from MultiVolume::UserQuery): non-zero to go
    // on with the named volume file, zero to stop.
    virtual ~KYTUI() = default;
    // Waits for a key among letters (lower case); returns its index. When
    // input has ended, the "n" answer (else "q", else the last letter).
    virtual int choose(const char* letters) = 0;
    // Asks for a password into buffer (PasswordCapacity bytes); see PasswordResult.
    virtual int askPassword(char* buffer) = 0;
    virtual void print(const char* text) = 0;
    // Prints message code of this interface's table, formatted with values.
    virtual void message(int code, FormatArgs values) = 0;
    // 0 when the password is accepted, 1 when the confirmation differs.
    virtual int confirmPassword(const char* password) = 0;
    // Lets the user edit name; returns the milliseconds it took.
    virtual uint32_t editName(std::string& name) = 0;

    void message(int code) { message(code, {}); }

    uint32_t waitedMs = 0;   // time spent waiting for the user
    bool inputEnded = false; // a question met the end of input
};

// Creator message codes and the values each takes (Enc).
namespace EncMessage {
enum : int {
    OutOfMemory = 1,          //
    NoFiles = 2,              //
    ArchiveKept = 3,          //
    PasswordFailed = 4,       // cancelled, empty or not confirmed
    FileUnreadable = 5,       // file name
    TooManyFiles = 6,         //
    KeySetupFailed = 7,       //
    CannotCreate = 8,         // archive name, system's reason
    OtherFailure = 9,         // also block compressor failure
    CannotRead = 10,          // file name
    WriteError = 11,          // system's reason
    Settings = 12,            // method name, block MiB (real), solid mode name, memory MiB
    ReplaceQuestion = 13,     // archive name
    Cipher = 14,              // cipher name ("none")
    HiddenCipher = 15,        // cipher name
    Collecting = 16,          //
    WritingDirectory = 17,    //
    OrderTime = 19,           // seconds (real)
    AnalysisFailed = 20,      //
    Compressing = 21,         //
    Progress = 22,            // name, block (from 1), bits per byte (real), percent (real), bytes read (64-bit)
    Sizes = 23,               // input bytes (64-bit), archive bytes (64-bit), ratio % (real)
    Volumes = 24,             // number of volumes
    Speed = 25,               // bits per byte (real), KiB per second (real)
    Creating = 26,            // archive name
    FileDone = 27,            // name, KiB (64-bit)
    NamesReduced = 28,        //
    NamesCut = 29,            //
    VolumeDeclined = 30,      // volume file name
    FolderUnreadable = 31,    // folder
    PathTooLong = 32,         // path
    CannotExamine = 33,       // path
    UnusableName = 34,        // path
    NameTooLong = 35,         // path
    NoMatch = 36,             // pattern
    NameClash = 37,           // stored name, first path, second path
    NotStored = 38,           // links to folders, special files, empty folders
    Incomplete = 39,          //
};
}

// Reader message codes and the values each takes (Dec).
namespace DecMessage {
enum : int {
    Extracted = 1,            // name, KiB (64-bit)
    NotFound = 2,             // archive name
    Summary = 3,              // entry count, total bytes (64-bit)
    OutOfMemory = 4,          // or stream setup failure
    DirectoryFailure = 5,     // damaged directory data
    Cancelled = 6,            //
    Damaged = 7,              //
    OtherError = 8,           //
    Settings = 9,             // method name, block MiB (real), memory MiB
    VolumeMissing = 10,       //
    WriteError = 11,          // entry name, system's reason
    TestSettings = 12,        // header checksum name, data checksum name
    NoHeaderChecksum = 13,    //
    TestBegins = 14,          //
    TestProgress = 15,        // block (from 1), percent (real), bytes checked (64-bit)
    TestPassed = 16,          //
    NotAnArchive = 17,        //
    InvalidHeader = 18,       //
    OtherVersion = 19,        // version text
    Encrypted = 20,           // cipher name
    TryingCipher = 21,        // cipher name
    KeySetupFailed = 22,      //
    WrongPassword = 23,       //
    CreateTargetQuestion = 24,  // directory
    Progress = 25,            // entry name, block (from 1), percent (real), bytes decoded (64-bit)
    ExistsQuestion = 26,      // entry name
    CannotDelete = 27,        // entry name
    SizeMismatch = 29,        //
    Timing = 30,              // seconds (real), KiB per second (real)
    BytesWritten = 31,        // bytes (64-bit)
    ExtractBegins = 32,       //
    CannotOpen = 33,          // archive name, system's reason
    Opening = 34,             // archive name
    ArchiveVersion = 35,      // version text
    StoppedAt = 37,           // volume file name
    ChecksumMismatch = 38,    // block number
    NoDataChecksum = 39,      //
    TestImpossible = 40,      //
    NoHeaderChecksumQuestion = 41,  //
    Skipped = 42,             // entry name
    SelectedSummary = 43,     // entries selected, entry count, bytes selected (64-bit), total bytes (64-bit)
    VerifyBegins = 44,        //
    VerifyPassed = 45,        //
    HiddenCipher = 46,        //
    CipherFound = 47,         // cipher name
    DirectoryTruncated = 48,  //
    DataTruncated = 49,       // block number (from 1)
    CannotCreateFolder = 50,  // folder, system's reason
    DamagedBlock = 51,        // block number (from 1)
    ExtractStopped = 52,      // block number (from 1), entry name, entries extracted, entries not extracted
    EndTruncated = 53,        //
    EndDamaged = 54,          //
    EntryAffected = 55,       // entry name
    NoEntryMatches = 56,      // pattern
    NotAllWritten = 57,       // number of entries
    SkippedNoFolder = 58,     // entry name, folder, system's reason
    SkippedUnwritable = 59,   // entry name, system's reason
    SkippedArchive = 60,      // entry name: the archive or one of its volumes
};
}

// Key setup's dialogue carried out through the user interface: the password
// question and the reader's cipher messages.
class UIKeyDialog final : public KeyDialog {
public:
    explicit UIKeyDialog(KYTUI& userInterface) : ui(userInterface) {}
    int askPassword(char* buffer) override { return ui.askPassword(buffer); }
    void announceCipher(const char* name) override { ui.message(DecMessage::Encrypted, {name}); }
    void announceTrial(const char* name) override { ui.message(DecMessage::TryingCipher, {name}); }

private:
    KYTUI& ui;
};
