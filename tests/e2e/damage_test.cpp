// Damaged and forged archives: every reading command must fail cleanly with
// exit status 1, never crash or hang, and never write outside its target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "archive/Settings.h"
#include "archive/Format.h"
#include "blockcoder/BlockCoder.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "crypto/Cipher.h"
#include "crypto/KeySetup.h"
#include "stream/BufferIO.h"
#include "stream/CipherIO.h"
#include "stream/DiskIO.h"
#include "support.h"

using namespace e2e;

namespace {

// A negative status means the run did not exit by itself, as when a signal killed it. An ordinary
// failure with a wrong status is thus reported apart from a crash.
bool crashedOrHung(const RunResult& r) { return r.status < 0 || r.status > 2; }

// Encryption of a forged archive with fixed salt and check bytes, so that
// a wrong password known to pass the one-byte check can be used.
struct ForgedCipher {
    // Zero writes a plain archive, and the password is then not used.
    int number = 0;
    const char* password = "";
    // Puts CipherUnknown in the archive header in place of the number, so a reader has to find the
    // cipher by trying; the data is still encrypted with number.
    bool hidden = false;
};

// Stores the salt in clear and the check block encrypted, both straight to disk, ahead of the
// cipher layer. The cipher comes back through a reference because the ASSERT macros need a
// function returning void.
void writeEncryptionHeader(DiskIO& disk, const ForgedCipher& fc, Cipher*& cipher) {
    uint8_t salt[16], check[16], key[32];
    // The cast keeps the low byte: i = 1 gives 0x14, while i = 15 gives 0x102, stored as 0x02. The
    // passwords that pass the check in the tests below were picked for exactly these salt and
    // check bytes and have to be searched anew if either formula changes.
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0x11 * i + 3);
    for (int i = 0; i < 16; ++i) check[i] = static_cast<uint8_t>(0xA0 + i);
    uint32_t length = cipherKeyLength(fc.number);
    ASSERT_EQ(deriveKey(fc.password, salt, key, length, fc.number), 0);
    cipher = createCipher(fc.number);
    ASSERT_EQ(cipher->setKey(key, length), 0);
    // This needs the check block while it is still plain, so it comes before the encryption.
    passwordCheck(fc.password, check, *cipher);
    // The salt also starts the chain, and the check block is the first one encrypted. The caller
    // then hands the same cipher object, in the state this leaves, to the layer that encrypts the
    // rest.
    std::memcpy(cipher->chain, salt, 16);
    cipher->encryptChained(check);
    disk.write(salt, 16);
    disk.write(check, 16);
}

// Writes an archive whose directory holds the given names (data: each name
// itself), bypassing the creator's name rules.
void forgeArchive(const fs::path& path, const std::vector<std::string>& names, ForgedCipher fc = {}) {
    auto* disk = new DiskIO(1);
    ASSERT_EQ(disk->openTruncated(path.c_str()), 0);
    ArchiveHeader archiveHeader;
    archiveHeader.cipher = static_cast<uint8_t>(fc.hidden ? CipherUnknown : fc.number);
    uint8_t header[ArchiveHeaderSize];
    EncodeArchiveHeader(archiveHeader, header);
    disk->write(header, ArchiveHeaderSize);
    DataPipe* below = disk;
    if (fc.number != 0) {
        Cipher* cipher = nullptr;
        writeEncryptionHeader(*disk, fc, cipher);
        auto* layer = new CipherIO(cipher, disk, 1);
        uint8_t pad[15] = {};
        layer->setPad(pad);
        below = layer;
    }
    BufferIO out(4096, below, 1);

    std::vector<DirectoryEntry> entries;
    std::string data;
    for (const std::string& name : names) {
        DirectoryEntry e;
        e.name = name;
        e.time = (40u << 25) | (1u << 21) | (1u << 16);
        // The content is as long as the name because it is the name, so a test can tell from a
        // file's bytes which entry it came from.
        e.size = name.size();
        data += name;
        entries.push_back(e);
    }
    RangeCoder coder;
    coder.startEncoding(out);
    DirectoryStart start;
    // The checksum objects created further down must be of the kinds declared here.
    start.headerChecksum = ChecksumCRC16;
    start.dataChecksum = ChecksumCRC16;
    start.nameAlphabet = AlphabetExtended;
    EncodeDirectoryStart(coder, start);
    std::unique_ptr<Checksum> directorySum(createChecksum(ChecksumCRC16));
    ASSERT_EQ(WriteDirectory(coder, NameAlphabet(AlphabetExtended), entries, directorySum.get()), DirectoryOk);
    EncodeDirectoryEnd(coder, DirectoryEnd{});
    // The directory must be flushed out of the range coder before the block coder writes to the
    // same buffer, or its last bytes would be missing in front of the block.
    coder.flush();

    std::unique_ptr<Checksum> blockSum(createChecksum(ChecksumCRC16));
    std::unique_ptr<Checksum> dataSum(createChecksum(ChecksumCRC16));
    BlockCoder block(blockSizeOfCode(0), 0, &out, blockSum.get());
    ASSERT_EQ(block.start(), 0);
    // All data goes into a single block, so the names together must fit the buffer of size code 0.
    std::memcpy(block.blockBuffer(), data.data(), data.size());
    uint32_t n = static_cast<uint32_t>(data.size());
    // A single end at n passes the data as one piece; the borders between files are given by the
    // sizes in the directory.
    std::vector<uint32_t> ends = {n};
    dataSum->reset();
    dataSum->update(data.data(), n);
    ASSERT_EQ(block.encodeBlock(n, ends), 0);
    out.write(dataSum->result(), static_cast<uint32_t>(dataSum->size()));
    block.finish();
    out.finish();
    // The status is read after both finish calls, so that an error met while the buffer empties
    // counts too.
    ASSERT_EQ(out.status(), 0u);
}

// One good archive is made for the whole suite and held in memory; the tests damage copies of its
// bytes, so no test sees the damage of another.
class Damage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new TempDir;
        makeMixedTree(*shared / "src");
        RunResult c = run(shared->path(), {"c", "a", "src", "-b1"});
        ASSERT_EQ(c.status, 0) << c.output;
        archive = readFile(*shared / "a.KYT");
        // The tests below use fixed offsets up to 80, which must lie well inside the archive.
        ASSERT_GT(archive.size(), 1000u);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // Writes the damaged bytes as d/a.KYT and runs t and x on it; both must
    // fail with status 1, x writing only below d/out.
    // Texts of the damage reports, one of which must appear.
    static std::vector<std::string> damageTexts() { return {"damaged", "Checksum error"}; }

    // One of the texts is enough, but one is required: status 1 alone would also accept a run that
    // failed for an unrelated reason.
    void expectCleanFailure(const std::vector<uint8_t>& bytes, const std::string& label,
                            const std::vector<std::string>& texts = damageTexts()) {
        TempDir d;
        writeFile(d / "a.KYT", bytes);
        for (const char* command : {"t", "x"}) {
            std::vector<std::string> args = {command, "a"};
            if (std::string(command) == "x") args.insert(args.end(), {"-tout", "-y"});
            RunResult r = run(d.path(), args, "", 20000);
            EXPECT_FALSE(crashedOrHung(r)) << label << " " << command << " status " << r.status << "\n" << r.output;
            EXPECT_EQ(r.status, 1) << label << " " << command << "\n" << r.output;
            bool reported = false;
            for (const std::string& text : texts) reported = reported || r.output.find(text) != std::string::npos;
            EXPECT_TRUE(reported) << label << " " << command << "\n" << r.output;
        }
        // Looks through the whole temporary folder after both commands, so a file written beside
        // the target is caught. rfind from position 0 is a prefix test.
        for (const std::string& f : listFiles(d.path()))
            EXPECT_TRUE(f == "a.KYT" || f.rfind("out/", 0) == 0) << label << ": wrote " << f;
    }

    // A pointer, so that the folder goes when the suite is torn down and not during static
    // destruction.
    static TempDir* shared;
    static std::vector<uint8_t> archive;
};

TempDir* Damage::shared = nullptr;
std::vector<uint8_t> Damage::archive;

TEST_F(Damage, TruncatedAnywhere) {
    // The fixed cuts lie near the start, 23 more are spread evenly, and the rest take one to six
    // bytes off the end. For 2400 bytes the even ones fall at 100, 200 and so on to 2300. Taking
    // five bytes removes the whole end record, and six also a byte of the last checksum.
    std::vector<size_t> cuts = {0, 1, 3, 4, 5, 6, 9, 12, 20, 40, 80};
    for (size_t k = 1; k < 24; ++k) cuts.push_back(archive.size() * k / 24);
    for (size_t back = 1; back <= 6; ++back) cuts.push_back(archive.size() - back);
    for (size_t cut : cuts) {
        std::vector<uint8_t> bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut));
        // A rest shorter than the header cannot be recognised as an archive, so another message is
        // due.
        if (cut < ArchiveHeaderSize)
            expectCleanFailure(bytes, "cut at " + std::to_string(cut), {"not a KYT archive"});
        else
            expectCleanFailure(bytes, "cut at " + std::to_string(cut), {"truncated"});
    }
}

TEST_F(Damage, FlippedBytes) {
    struct Where {
        const char* label;
        size_t offset;
    };
    // The later places depend on the archive's size: 2000 bytes put them at 400, 1000, 1800, 1995
    // and 1998.
    const Where places[] = {
        {"signature", 1},
        {"directory start", 8},
        {"directory", 30},
        {"directory end", 60},
        {"first block", archive.size() / 5},
        {"middle block", archive.size() / 2},
        {"last block", archive.size() * 9 / 10},
        {"end record length", archive.size() - 5},
        {"end record check", archive.size() - 2},
    };
    for (const Where& w : places) {
        // The masks flip the lowest bit, the highest bit and all eight; as none is zero, the byte
        // is sure to change.
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> bytes = archive;
            bytes[w.offset] ^= mask;
            std::string label = std::string(w.label) + " mask " + std::to_string(mask);
            if (w.offset < 3)
                expectCleanFailure(bytes, label, {"not a KYT archive"});
            else
                expectCleanFailure(bytes, label);
        }
    }
}

TEST_F(Damage, GarbageAfterAValidHeader) {
    // The garbage's first five bytes are overwritten, not pushed back, so the length stays 5000
    // and the reader gets past the header before it meets the noise.
    auto withHeader = [&](std::vector<uint8_t> body) {
        std::copy_n(archive.begin(), 5, body.begin());
        return body;
    };
    // Garbage may decode as "no directory checksum", whose question the
    // ended input answers with no.
    std::vector<std::string> texts = {"damaged", "Cancelled"};
    expectCleanFailure(withHeader(randomBytes(5000, 77)), "noise", texts);
    expectCleanFailure(withHeader(std::vector<uint8_t>(5000, 0)), "zeros", texts);
    expectCleanFailure(withHeader(std::vector<uint8_t>(5000, 0xFF)), "ones", texts);
}

TEST_F(Damage, BlockChecksumMismatchStopsUnlessIgnored) {
    // A block whose stored data checksum alone is wrong: the last bytes
    // before the end record are the last block's CRC16.
    std::vector<uint8_t> bytes = archive;
    // The end record takes the last five bytes, so this is the checksum byte just before it, and
    // the coded data stays whole.
    bytes[bytes.size() - 6] ^= 0x10;
    TempDir d;
    writeFile(d / "a.KYT", bytes);
    RunResult stop = run(d.path(), {"x", "a", "-tout", "-y"});
    EXPECT_EQ(stop.status, 1) << stop.output;
    RunResult goOn = run(d.path(), {"x", "a", "-tgo", "-y", "-ic"});
    EXPECT_EQ(goOn.status, 1) << goOn.output;
    // With -ic the run goes on past the mismatch and writes as many files as the source holds, yet
    // still exits with 1.
    EXPECT_EQ(listFiles(d / "go").size(), listFiles(*shared / "src").size()) << goOn.output;
    RunResult verify = run(d.path(), {"v", "a"});
    EXPECT_EQ(verify.status, 1) << verify.output;
}

TEST(Forged, NamesLeavingTheTargetAreSkipped) {
    TempDir d;
    fs::path outside = d / "outside";
    fs::create_directories(d / "work");
    std::string absolute = (outside / "abs.txt").string();
    // The second run extracts into work itself, where "../up.txt" would land at d/up.txt and
    // "a/../../deep.txt" at d/deep.txt. The folder outside is not created here, so its mere
    // existence later shows that the absolute name was followed.
    forgeArchive(d / "work" / "f.KYT", {"ok.txt", "../up.txt", "a/../../deep.txt", absolute, "..", "sub/ok2.txt"});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"x", "f", "-tout", "-y"}, std::vector<std::string>{"x", "f", "-y"}}) {
        // Entries left out for their names fail the run.
        RunResult r = run(d / "work", args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("../up.txt"), std::string::npos) << "entry-skipped message\n" << r.output;
    }
    // Names only: the bare names stay inside; ".." alone is still skipped.
    RunResult flat = run(d / "work", {"x", "f", "-y", "-pn", "-tflat"});
    EXPECT_EQ(flat.status, 1) << flat.output;
    EXPECT_TRUE(fs::exists(d / "work" / "flat" / "up.txt"));
    EXPECT_FALSE(fs::exists(d / "up.txt"));
    EXPECT_FALSE(fs::exists(d / "deep.txt"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(d / "work" / "out" / "ok.txt"));
    EXPECT_TRUE(fs::exists(d / "work" / "out" / "sub" / "ok2.txt"));
    // An absolute name is not skipped: it loses its root and is stored below the target.
    EXPECT_TRUE(fs::exists(d / "work" / "out" / fs::path(absolute).relative_path()));
    EXPECT_TRUE(fs::exists(d / "work" / "ok.txt"));
    EXPECT_TRUE(fs::exists(d / "work" / "flat" / "abs.txt"));
    for (const std::string& f : listFiles(d.path())) EXPECT_EQ(f.rfind("work/", 0), 0u) << f;
}

// Folders that cannot be made inside folders the run made (a name too long
// for the file system, a file of the run in the way), among files the
// workers' file threads make: the run says and leaves the same as with one
// worker, in entry order.
TEST(Forged, FoldersThatCannotBeMadeEndAsWithOneWorker) {
    TempDir d;
    const std::string tooLong(300, 'n');
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back("d/s" + std::to_string(i % 3) + "/f" + std::to_string(i));
    // The positions count the names inserted before, and they put the failing entries among good
    // ones. "d/s9/file" must come before "d/s9/file/under", so that a file of this run blocks the
    // folder; "d/s9/other" shows that its neighbours still come out.
    names.insert(names.begin() + 10, "d/" + tooLong + "/lost");
    names.insert(names.begin() + 12, "d/" + tooLong + "/lost2");
    names.insert(names.begin() + 20, "d/s9/file");
    names.insert(names.begin() + 21, "d/s9/file/under");
    names.insert(names.begin() + 22, "d/s9/other");
    forgeArchive(d / "f.KYT", names);
    std::vector<RunResult> runs;
    for (const char* j : {"-j1", "-j8"}) {
        runs.push_back(run(d.path(), {"x", "f", "-y", std::string("-tout") + j + "/", j}));
        EXPECT_EQ(runs.back().status, 1) << j << "\n" << runs.back().output;
    }
    // Keeps what must be equal in both runs: progress and timing lines are dropped, and the
    // target's name is made the same by turning "-j8" into "-j1".
    auto messages = [](const std::string& output) {
        std::istringstream in(output);
        std::string line, kept;
        while (std::getline(in, line)) {
            if (line.find("MiB") != std::string::npos || line.find("Done in") != std::string::npos) continue;
            for (size_t at; (at = line.find("-j8")) != std::string::npos;) line.replace(at, 3, "-j1");
            kept += line + "\n";
        }
        return kept;
    };
    EXPECT_EQ(messages(runs[0].output), messages(runs[1].output));
    // Two runs that both kept silent would compare equal, so the failures must also be seen by
    // name.
    EXPECT_NE(runs[1].output.find("lost2"), std::string::npos) << runs[1].output;
    EXPECT_NE(runs[1].output.find("file/under"), std::string::npos) << runs[1].output;
    const std::vector<std::string> files = listFiles(d / "out-j1");
    // Of 35 names three cannot be written, lost, lost2 and under, which leaves 32 files.
    EXPECT_EQ(files.size(), names.size() - 3);
    EXPECT_EQ(files, listFiles(d / "out-j8"));
    for (const std::string& f : files) EXPECT_TRUE(readFile(d / "out-j1" / f) == readFile(d / "out-j8" / f)) << f;
}

TEST(Password, HiddenCipherIsFoundWhenAnotherPassesTheCheckToo) {
    TempDir d;
    // With this salt and check block, "pw12" keys Blowfish and also passes
    // the one-byte check under Twofish.
    forgeArchive(d / "h.KYT", {"one.txt", "two.txt"}, ForgedCipher{CipherBlowfish, "pw12", true});
    // Whichever option is given, a reader that settled on the first cipher passing the check byte
    // could end up with Twofish and garbage, so the run has to get to Blowfish by more than that
    // byte.
    for (const char* first : {"-ct", "-cb", "-ca"}) {
        RunResult r = run(d.path(), {"x", "h", "-tout", "-y", first}, "pw12\n", 20000);
        EXPECT_EQ(r.status, 0) << first << "\n" << r.output;
    }
    EXPECT_EQ(readFile(d / "out" / "two.txt"), std::vector<uint8_t>({'t', 'w', 'o', '.', 't', 'x', 't'}));
    RunResult wrong = run(d.path(), {"t", "h"}, "other\n", 20000);
    EXPECT_EQ(wrong.status, 1) << wrong.output;
}

TEST(Password, WrongPasswordPassingTheCheckByteFailsCleanly) {
    TempDir d;
    // "w506" passes the one-byte check of this salt and check block.
    const char* wrong = "w506";
    forgeArchive(d / "e.KYT", {"one.txt", "two/three.txt"}, ForgedCipher{CipherBlowfish, "right"});
    for (const char* command : {"t", "v", "x", "l"}) {
        std::vector<std::string> args = {command, "e"};
        if (std::string(command) == "x") args.insert(args.end(), {"-tout", "-y"});
        // The right password goes first on the same archive, which shows that the failure after it
        // comes from the password and not from the forging.
        RunResult ok = run(d.path(), args, "right\n", 20000);
        EXPECT_EQ(ok.status, 0) << command << "\n" << ok.output;
        RunResult r = run(d.path(), args, std::string(wrong) + "\n", 20000);
        EXPECT_EQ(r.status, 1) << command << "\n" << r.output;
        // The message belongs to a failed check byte; here the error has to come from what is
        // decrypted afterwards.
        EXPECT_EQ(r.output.find("Wrong password"), std::string::npos) << "the check byte passed\n" << r.output;
    }
    for (const std::string& f : listFiles(d.path()))
        EXPECT_TRUE(f == "e.KYT" || f.rfind("out/", 0) == 0) << f;
}

}  // namespace
