// Volume splitting and joining over real files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stream/DiskIO.h"
#include "stream/MultiVolume.h"

namespace fs = std::filesystem;

namespace {

// The last two bytes differ between these arrays: kHeader opens the first volume and is written by
// the tests themselves, while kSignature is handed to MultiVolume for the volumes that follow.
// Both take 5 bytes, so a 65536-byte volume carries 65531 bytes of data.
const uint8_t kSignature[5] = {'K', 'Y', 'T', 0, 0};
const uint8_t kHeader[5] = {'K', 'Y', 'T', 0x9E, 0x48};

// Stands in for the user at a volume change. It keeps bare file names, because the temporary
// folder differs from test to test; an answer of 1 lets the change go ahead and 0 declines it.
struct RecordingQuery : MultiVolume::UserQuery {
    std::vector<std::string> asked;
    int32_t answer = 1;
    int32_t confirmVolume(const char* fileName) override {
        asked.push_back(fs::path(fileName).filename().string());
        return answer;
    }
};

class MultiVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder name, so tests running side by side do not share
        // volumes. Leftovers of an earlier run are removed first, since several tests assert that
        // a volume does not exist.
        dir = fs::temp_directory_path() /
              ("kyt_mv_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        archive = (dir / "data.KYT").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // The same seed gives the same bytes on every platform, as the standard fixes the output of
    // mt19937.
    static std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    }

    // Writes header + data in pieces of `piece` bytes; returns the tell(ahead)
    // prediction taken before the first write.
    uint64_t writeVolumes(const std::vector<uint8_t>& data, uint32_t volumeBytes, uint32_t piece,
                          RecordingQuery* query) {
        DiskIO disk(1);
        EXPECT_EQ(disk.open(archive.c_str()), 0);
        disk.write(kHeader, 5);
        MultiVolume mv(disk, 1, volumeBytes, archive.c_str(), kSignature, 5);
        mv.setQuery(query);
        // Taken once the header is on disk but before any data. The prediction has to count the
        // signatures of volumes not yet started: 200000 data bytes need four volumes, so 200000 +
        // 4 * 5 = 200020.
        uint64_t predicted = mv.tell(data.size());
        for (size_t at = 0; at < data.size(); at += piece) {
            uint32_t k = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - at));
            // A piece may straddle a volume boundary and must still be accepted whole; with pieces
            // of 7777 bytes the ninth runs across data byte 65531.
            EXPECT_EQ(mv.write(data.data() + at, k), k);
        }
        mv.finish();
        EXPECT_EQ(mv.status(), 0u);
        EXPECT_EQ(mv.tell(0), predicted);
        disk.close();
        return predicted;
    }

    // Opens the first volume, reads the header, and reads up to `want` bytes
    // through the volume layer with read(); returns what came back.
    std::vector<uint8_t> readVolumes(size_t want, RecordingQuery* query, uint32_t* statusOut) {
        DiskIO disk(0);
        EXPECT_EQ(disk.open(archive.c_str()), 0);
        // The volume size is not passed in but read off the first file, so this helper suits only
        // sets whose first volume is full, or one deliberately cut short.
        uint32_t volumeBytes = static_cast<uint32_t>(disk.size());
        uint8_t header[5];
        EXPECT_EQ(disk.read(header, 5), 5u);
        MultiVolume mv(disk, 0, volumeBytes, archive.c_str(), kSignature, 5);
        mv.setQuery(query);
        // The extra room makes the loop ask for more than was stored, so reading goes on until the
        // volume layer returns 0. The cap on calls ends the test even if that never happens.
        std::vector<uint8_t> out(want + 100000);
        size_t got = 0;
        for (int calls = 0; got < out.size() && calls < 100000; ++calls) {
            uint32_t n = mv.read(out.data() + got, static_cast<uint32_t>(std::min<size_t>(30000, out.size() - got)));
            if (n == 0) break;
            got += n;
        }
        out.resize(got);
        *statusOut = mv.status();
        // Kept for the damage test, which checks at which volume reading stopped.
        lastName = fs::path(mv.currentName()).filename().string();
        return out;
    }

    fs::path dir;
    std::string archive;
    std::string lastName;
};

TEST_F(MultiVolumeTest, SplitsAndJoinsTheWorkedExample) {
    auto data = pattern(200000, 1);
    RecordingQuery query;
    EXPECT_EQ(writeVolumes(data, 65536, 7777, &query), 200020u);
    EXPECT_EQ(query.asked, (std::vector<std::string>{"data.000", "data.001", "data.002"}));
    EXPECT_EQ(fs::file_size(dir / "data.KYT"), 65536u);
    EXPECT_EQ(fs::file_size(dir / "data.000"), 65536u);
    EXPECT_EQ(fs::file_size(dir / "data.001"), 65536u);
    // Three full volumes hold 3 * 65531 = 196593 data bytes; the remaining 3407 plus the 5-byte
    // signature make 3412.
    EXPECT_EQ(fs::file_size(dir / "data.002"), 3412u);
    EXPECT_FALSE(fs::exists(dir / "data.003"));

    RecordingQuery readQuery;
    uint32_t status = 0;
    auto back = readVolumes(data.size(), &readQuery, &status);
    EXPECT_EQ(back, data);
    EXPECT_EQ(readQuery.asked, query.asked);
    // Reading past the last volume ends with an error bit instead of looping.
    EXPECT_NE(status & DataPipe::StatusIoError, 0u);
}

TEST_F(MultiVolumeTest, ReadNeverCrossesAVolumeBoundary) {
    auto data = pattern(150000, 2);
    writeVolumes(data, 65536, 65536, nullptr);
    DiskIO disk(0);
    ASSERT_EQ(disk.open(archive.c_str()), 0);
    uint8_t header[5];
    disk.read(header, 5);
    RecordingQuery query;
    MultiVolume mv(disk, 0, 65536, archive.c_str(), kSignature, 5);
    mv.setQuery(&query);
    std::vector<uint8_t> buf(200000);
    // The request is larger than the volume, yet only the rest of this volume comes back, and the
    // next one is not asked for until the following read.
    EXPECT_EQ(mv.read(buf.data(), 100000), 65531u);
    EXPECT_TRUE(query.asked.empty());
    EXPECT_EQ(mv.read(buf.data() + 65531, 100000), 65531u);
    EXPECT_EQ(query.asked.size(), 1u);
    buf.resize(131062);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
}

TEST_F(MultiVolumeTest, ExactFillStartsNoFurtherVolume) {
    // This is 2 * 65531 = 131062 bytes, which fills two volumes to the last byte. A new volume may
    // start only when there is another byte to store.
    auto data = pattern(65536 * 2 - 10, 3);
    RecordingQuery query;
    writeVolumes(data, 65536, 4096, &query);
    EXPECT_EQ(query.asked, (std::vector<std::string>{"data.000"}));
    EXPECT_EQ(fs::file_size(dir / "data.000"), 65536u);
    EXPECT_FALSE(fs::exists(dir / "data.001"));
}

TEST_F(MultiVolumeTest, ByteTransfersSwitchVolumesToo) {
    // The inner scope destroys the writer before the file size is checked and the set is reopened.
    // Two volumes add 10 bytes to the 70000, so the second holds 70010 - 65536 = 4474.
    auto data = pattern(70000, 4);
    {
        DiskIO disk(1);
        ASSERT_EQ(disk.open(archive.c_str()), 0);
        disk.write(kHeader, 5);
        MultiVolume mv(disk, 1, 65536, archive.c_str(), kSignature, 5);
        for (uint8_t b : data) mv.putByte(b);
        EXPECT_EQ(mv.status(), 0u);
        EXPECT_EQ(mv.tell(0), 70010u);
    }
    EXPECT_EQ(fs::file_size(dir / "data.000"), 70010u - 65536u);
    DiskIO disk(0);
    ASSERT_EQ(disk.open(archive.c_str()), 0);
    uint8_t header[5];
    disk.read(header, 5);
    MultiVolume mv(disk, 0, 65536, archive.c_str(), kSignature, 5);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(mv.getByte()), data[i]) << i;
    // Reading exactly up to the last stored byte sets no error bit; that takes a read beyond it.
    EXPECT_EQ(mv.status(), 0u);
}

TEST_F(MultiVolumeTest, StaleLongerVolumeFileIsTruncated) {
    {
        // Longer than the 4474 bytes the new second volume needs, so any old tail left in place
        // would show in the file size.
        std::ofstream stale(dir / "data.000", std::ios::binary);
        stale << std::string(200000, 'x');
    }
    writeVolumes(pattern(70000, 5), 65536, 1000, nullptr);
    EXPECT_EQ(fs::file_size(dir / "data.000"), 70010u - 65536u);
}

TEST_F(MultiVolumeTest, DamagedSetsStopTheReadWithTheirStatusBit) {
    struct Case {
        const char* label;
        void (*damage)(const fs::path&);
        uint32_t bit;
        int32_t answer;
        const char* lastName;
    };
    // Each row damages a fresh set and names the volume at which reading must stop. The declined
    // row expects data.000 because the current name already moves on before the user is asked.
    const Case cases[] = {
        {"wrong signature", [](const fs::path& d) {
             // Opening for both input and output keeps the contents, so just the fourth signature
             // byte changes.
             std::fstream f(d / "data.001", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(3);
             f.put('X');
         }, DataPipe::StatusVolumeMismatch, 1, "data.001"},
        {"missing volume", [](const fs::path& d) { fs::remove(d / "data.001"); },
         DataPipe::StatusVolumeOpenFailed, 1, "data.001"},
        {"short volume", [](const fs::path& d) { fs::resize_file(d / "data.000", 30000); },
         DataPipe::StatusIoError, 1, "data.000"},
        {"declined", [](const fs::path&) {}, DataPipe::StatusVolumeDeclined, 0, "data.000"},
    };
    auto data = pattern(200000, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Rewrites the whole set for each case, restoring what the previous one removed, shortened
        // or altered.
        writeVolumes(data, 65536, 50000, nullptr);
        c.damage(dir);
        RecordingQuery query;
        query.answer = c.answer;
        uint32_t status = 0;
        auto back = readVolumes(data.size(), &query, &status);
        EXPECT_NE(status & c.bit, 0u);
        EXPECT_EQ(lastName, c.lastName);
        EXPECT_LT(back.size(), data.size());
        // Whatever was read before the stop must still be a correct prefix of the data.
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    }
}

TEST_F(MultiVolumeTest, DeclinedVolumeOnWriteOpensNoFile) {
    DiskIO disk(1);
    ASSERT_EQ(disk.open(archive.c_str()), 0);
    disk.write(kHeader, 5);
    MultiVolume mv(disk, 1, 65536, archive.c_str(), kSignature, 5);
    RecordingQuery query;
    query.answer = 0;
    mv.setQuery(&query);
    auto data = pattern(100000, 7);
    EXPECT_EQ(mv.write(data.data(), 100000), 65531u);
    EXPECT_NE(mv.status() & DataPipe::StatusVolumeDeclined, 0u);
    // After a refusal further writes take nothing and do not ask again, so the count of questions
    // stays at one.
    EXPECT_EQ(mv.write(data.data(), 10), 0u);
    EXPECT_EQ(query.asked.size(), 1u);
    EXPECT_EQ(fs::path(mv.currentName()).filename(), "data.000");
    EXPECT_FALSE(fs::exists(dir / "data.000"));
    mv.clearStatus();
    EXPECT_EQ(mv.status() & DataPipe::StatusVolumeDeclined, 0u);
}

// The first file is only the 5-byte header, so the volume size becomes 5 and a signature would
// leave no room for data. The read must fail before asking for a volume.
TEST_F(MultiVolumeTest, TooSmallVolumeSizeFailsInsteadOfSpinning) {
    {
        DiskIO disk(1);
        ASSERT_EQ(disk.open(archive.c_str()), 0);
        disk.write(kHeader, 5);
    }
    RecordingQuery query;
    uint32_t status = 0;
    auto back = readVolumes(10, &query, &status);
    EXPECT_TRUE(back.empty());
    EXPECT_NE(status & DataPipe::StatusIoError, 0u);
    EXPECT_TRUE(query.asked.empty());
}

TEST(MultiVolumeCount, VolumesForDividesByTheVolumeSize) {
    DiskIO disk(1);
    MultiVolume mv(disk, 1, 65536, "x.KYT", kSignature, 5);
    // The result is the whole quotient plus one: 200020 / 65536 gives 3 + 1, 65535 gives 0 + 1,
    // and an exact 65536 gives 1 + 1.
    EXPECT_EQ(mv.volumesFor(200020), 4u);
    EXPECT_EQ(mv.volumesFor(65535), 1u);
    EXPECT_EQ(mv.volumesFor(65536), 2u);
}

}  // namespace
