/*
 * Checks the byte pipes from the bottom up: memory, the buffering layer over a scripted pipe, then
 * files alone and under a buffer. Requests enter at the head of a chain, and the tests compare the
 * byte count returned, the status flags and the transfers that reach the layer below. A short
 * count and the status are separate signals, and the layers differ in when they raise an error.
 * Buffered writes reach the sink in full only after finish(), and a status stays set until
 * clearStatus() or a new attach.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "stream/BufferIO.h"
#include "stream/DiskIO.h"
#include "stream/MemIO.h"

namespace {

// A source or sink in memory that records the size of every transfer and
// can be told to deliver at most a few bytes per read.
class ScriptedPipe : public DataPipe {
public:
    ScriptedPipe(int32_t m, std::vector<uint8_t> data = {}) : DataPipe(m), bytes(std::move(data)) {}
    int32_t sync() override { ++syncs; return 0; }
    uint32_t read(void* buffer, uint32_t length) override {
        reads.push_back(length);
        // Takes the smallest of the request, the bytes left and the cap. position never passes
        // bytes.size(), so the subtraction cannot wrap.
        size_t n = std::min<size_t>({length, bytes.size() - position, maxPerRead});
        std::copy_n(bytes.begin() + static_cast<long>(position), n, static_cast<uint8_t*>(buffer));
        position += n;
        return static_cast<uint32_t>(n);
    }
    uint32_t write(const void* buffer, uint32_t length) override {
        writes.push_back(length);
        auto p = static_cast<const uint8_t*>(buffer);
        // Accepts the full length each time, so short transfers are simulated for reading only.
        bytes.insert(bytes.end(), p, p + length);
        return length;
    }
    int32_t getByte() override { return 0; }
    void putByte(int32_t) override {}
    uint32_t status() override { return flags; }
    void finish() override { ++finishes; }
    // In mode 1 the position is the amount stored, otherwise the amount read; the caller's `ahead`
    // is added on top.
    uint64_t tell(uint64_t ahead) override { return (mode == 1 ? bytes.size() : position) + ahead; }

    std::vector<uint8_t> bytes;
    size_t position = 0;
    size_t maxPerRead = SIZE_MAX;
    std::vector<uint32_t> reads, writes;
    int syncs = 0, finishes = 0;
};

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// ---- MemIO ----

TEST(MemIO, PutByteStopsAtTheEnd) {
    // Only 10 of the 11 bytes are attached. The last holds 0x77 as a guard that shows whether the
    // refused putByte() wrote past the end.
    uint8_t area[11] = {};
    area[10] = 0x77;
    MemIO m(1);
    m.attach(area, 10);
    for (int i = 0; i < 10; ++i) m.putByte(i + 1);
    EXPECT_EQ(m.status(), 0u);
    m.putByte(0x55);
    EXPECT_EQ(m.status(), DataPipe::StatusIoError);
    EXPECT_EQ(area[10], 0x77);
    EXPECT_EQ(m.tell(0), 10u);
    EXPECT_EQ(m.tell(5), 15u);
    EXPECT_EQ(m.writtenStart(), area);
}

TEST(MemIO, ShortReadAndWriteReportTheShortfall) {
    uint8_t area[5] = {1, 2, 3, 4, 5};
    MemIO m(0);
    m.attach(area, 5);
    uint8_t out[8] = {};
    EXPECT_EQ(m.read(out, 8), 5u);
    EXPECT_EQ(m.status(), DataPipe::StatusIoError);
    EXPECT_EQ(out[4], 5);
    // A getByte() at the end must not advance the position, which stays at 5 below.
    m.getByte();
    EXPECT_EQ(m.tell(0), 5u);

    m.attach(area, 5);  // attach clears the status
    EXPECT_EQ(m.status(), 0u);
    EXPECT_EQ(m.write(out, 3), 3u);
    // Two of the five bytes are left after the first write, so the second stores 2 of its 3 and
    // flags the error.
    EXPECT_EQ(m.write(out, 3), 2u);
    EXPECT_EQ(m.status(), DataPipe::StatusIoError);

    MemIO empty(0);
    // With nothing attached, asking for zero bytes succeeds; asking for one byte is the error.
    EXPECT_EQ(empty.read(out, 0), 0u);
    EXPECT_EQ(empty.status(), 0u);
    empty.getByte();
    EXPECT_EQ(empty.status(), DataPipe::StatusIoError);
    empty.clearStatus();
    EXPECT_EQ(empty.status(), 0u);
}

TEST(StreamDiffers, ReadsAllBytesAndCompares) {
    uint8_t area[4] = {9, 8, 7, 6};
    MemIO m(0);
    m.attach(area, 4);
    EXPECT_FALSE(streamDiffers(m, area, 0));
    EXPECT_EQ(m.tell(0), 0u);
    const uint8_t other[4] = {1, 8, 7, 6};
    EXPECT_TRUE(streamDiffers(m, other, 4));
    EXPECT_EQ(m.tell(0), 4u);  // kept reading after the first difference
    // Attaching again puts the position back to 0, so the same bytes can be compared once more.
    m.attach(area, 4);
    EXPECT_FALSE(streamDiffers(m, area, 4));
}

// ---- BufferIO ----

TEST(BufferIO, CapacityRounding) {
    // Requests below 4096 are raised to it, larger ones are rounded down: 5000 gives 4992, and
    // 4111 falls back to 4096.
    struct {
        uint32_t requested, capacity;
    } cases[] = {{0, 4096}, {100, 4096}, {4096, 4096}, {4111, 4096}, {5000, 4992}, {0x100000, 0x100000}};
    for (auto c : cases) {
        EXPECT_EQ(BufferIO::capacityFor(c.requested), c.capacity);
        BufferIO b(c.requested, new ScriptedPipe(0), 0);
        EXPECT_EQ(b.capacity, c.capacity);
        // A new reader holds no valid bytes, so cursor meets limit and the first read has to fill.
        // A writer's limit marks the end of its free room instead.
        EXPECT_EQ(b.cursor, b.limit);
        BufferIO w(c.requested, new ScriptedPipe(1), 1);
        EXPECT_EQ(w.limit, w.start + c.capacity);
    }
}

TEST(BufferIO, LargeReadGoesDirectInWholeCapacities) {
    auto data = randomBytes(1000000, 1);
    auto* source = new ScriptedPipe(0, data);
    BufferIO b(4096, source, 0);
    std::vector<uint8_t> out(1000000);
    EXPECT_EQ(b.read(out.data(), 1000000), 1000000u);
    EXPECT_EQ(out, data);
    ASSERT_EQ(source->reads.size(), 2u);
    // 244 * 4096 = 999424 bytes go straight to the caller. The other 576 come through the buffer,
    // whose refill asks for a full 4096.
    EXPECT_EQ(source->reads[0], 999424u);
    EXPECT_EQ(source->reads[1], 4096u);
    EXPECT_EQ(b.status(), 0u);
}

TEST(BufferIO, ReadCopesWithShortTransfersAndReportsTheEnd) {
    auto data = randomBytes(20000, 2);
    auto* source = new ScriptedPipe(0, data);
    source->maxPerRead = 777;
    BufferIO b(4096, source, 0);
    std::vector<uint8_t> out(30000);
    // Requests run from 1 to 9000 bytes, on both sides of the 4096 capacity, while the source
    // gives at most 777 at a time.
    std::mt19937 rng(3);
    size_t got = 0;
    while (got < 20000 && b.status() == 0) got += b.read(out.data() + got, 1 + rng() % 9000);
    EXPECT_EQ(got, 20000u);
    out.resize(got);
    EXPECT_EQ(out, data);
    uint8_t more[10];
    EXPECT_EQ(b.read(more, 10), 0u);
    EXPECT_EQ(b.status(), DataPipe::StatusIoError);
}

TEST(BufferIO, ReadPastEndDeliversWhatExists) {
    auto data = randomBytes(5000, 4);
    BufferIO b(4096, new ScriptedPipe(0, data), 0);
    std::vector<uint8_t> out(9000);
    // The bytes that exist are delivered and the shortfall is flagged in the same call, so a
    // caller must use the count even when the status is set.
    EXPECT_EQ(b.read(out.data(), 9000), 5000u);
    EXPECT_EQ(b.status(), DataPipe::StatusIoError);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    b.clearStatus();
    EXPECT_EQ(b.status(), 0u);
}

TEST(BufferIO, GetByteOnExhaustedSourceStaysInsideValidBytes) {
    auto data = randomBytes(10, 5);
    BufferIO b(4096, new ScriptedPipe(0, data), 0);
    for (uint8_t expected : data) EXPECT_EQ(b.getByte(), expected);
    EXPECT_EQ(b.status(), 0u);
    for (int i = 0; i < 5; ++i) b.getByte();
    EXPECT_EQ(b.status(), DataPipe::StatusIoError);
    // Five reads past the end must not move the cursor beyond the limit, nor the limit beyond the
    // 10 bytes the source supplied.
    EXPECT_EQ(b.cursor, b.limit);
    EXPECT_LE(b.limit, b.start + 10);
}

TEST(BufferIO, WriteBuffersFlushesAndPassesWholeCapacitiesDirect) {
    auto data = randomBytes(50000, 6);
    auto* sink = new ScriptedPipe(1);
    BufferIO b(4096, sink, 1);
    EXPECT_EQ(b.write(data.data(), 100), 100u);
    EXPECT_TRUE(sink->writes.empty());
    // The position includes bytes still held in the buffer, although the sink has seen none of
    // them.
    EXPECT_EQ(b.tell(0), 100u);
    EXPECT_EQ(b.write(data.data() + 100, 20000), 20000u);
    // 3996 fill the buffer, it is flushed, then 12288 go direct, 3716 stay.
    EXPECT_EQ(sink->writes, (std::vector<uint32_t>{4096, 12288}));
    EXPECT_EQ(b.tell(0), 20100u);
    for (size_t i = 20100; i < 50000; ++i) b.putByte(data[i]);
    b.finish();
    EXPECT_EQ(sink->bytes, data);
    EXPECT_EQ(sink->finishes, 1);
    // Counted after finish() has emptied the buffer, so that the sync below has nothing to pass
    // on.
    size_t writes = sink->writes.size();
    b.sync();  // nothing held: the layer below is not called
    EXPECT_EQ(sink->writes.size(), writes);
}

TEST(BufferIO, SyncRefillsAShortBuffer) {
    auto data = randomBytes(6000, 7);
    auto* source = new ScriptedPipe(0, data);
    source->maxPerRead = 1000;
    BufferIO b(4096, source, 0);
    EXPECT_EQ(b.sync(), 1000);
    EXPECT_EQ(b.getByte(), data[0]);
    EXPECT_EQ(b.sync(), 1000);  // tops up behind the valid bytes
    // 1000 bytes less the one taken, plus 1000 appended, leaves 1999.
    EXPECT_EQ(b.limit - b.cursor, 1999);
    EXPECT_EQ(source->syncs, 2);
}

// ---- DiskIO ----

class DiskIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kyt-stream-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The files go first because rmdir() removes only an empty directory. Removing a path that
        // was never created just fails, and the result is ignored.
        for (auto& f : files) std::remove(f.c_str());
        rmdir(dir.c_str());
    }
    // Registers the path for removal in TearDown(); it does not create the file.
    std::string file(const char* name) {
        files.push_back(dir + "/" + name);
        return files.back();
    }
    void writeFile(const std::string& path, const std::vector<uint8_t>& content) {
        DiskIO w(1);
        ASSERT_EQ(w.openTruncated(path.c_str()), 0);
        ASSERT_EQ(w.write(content.data(), static_cast<uint32_t>(content.size())), content.size());
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(DiskIOTest, MissingFileAndClosedStreamStatus) {
    DiskIO d(0);
    EXPECT_NE(d.open(file("missing").c_str()), 0);
    EXPECT_EQ(d.status(), DataPipe::StatusNotOpen);
    EXPECT_EQ(d.fd, -1);
    uint8_t b[4];
    EXPECT_EQ(d.read(b, 0), 0u);
    EXPECT_EQ(d.status(), DataPipe::StatusNotOpen);
    d.getByte();
    // The flags are separate bits: the failed getByte() adds the I/O error to the not-open flag
    // already set.
    EXPECT_EQ(d.status(), DataPipe::StatusNotOpen | DataPipe::StatusIoError);
    EXPECT_EQ(d.size(), 0u);
    EXPECT_EQ(d.seekToEnd(), 0u);
    EXPECT_EQ(d.close(), -1);

    DiskIO w(1);
    EXPECT_EQ(w.write(b, 4), 0u);
    EXPECT_EQ(w.status(), DataPipe::StatusNotOpen);
    // Cleared first, so that the value returned below stems from this open alone. Its parent
    // directory does not exist, so the file cannot be created.
    w.clearStatus();
    EXPECT_EQ(w.open((dir + "/no-such-dir/x").c_str()), int32_t{DataPipe::StatusNotOpen});
}

TEST_F(DiskIOTest, ReadAtEndIsQuietAndSizeKeepsPosition) {
    auto content = randomBytes(3000, 8);
    std::string path = file("data");
    writeFile(path, content);
    DiskIO d(0);
    ASSERT_EQ(d.open(path.c_str()), 0);
    std::vector<uint8_t> out(5000);
    EXPECT_EQ(d.read(out.data(), 1000), 1000u);
    // Asked between two reads on purpose: finding the size must leave the file offset at 1000.
    EXPECT_EQ(d.size(), 3000u);
    EXPECT_EQ(d.read(out.data() + 1000, 4000), 2000u);  // continues where it was
    out.resize(3000);
    EXPECT_EQ(out, content);
    // At the end of the file a block read returns 0 and raises no error, unlike getByte() just
    // below and unlike BufferIO.
    EXPECT_EQ(d.read(out.data(), 10), 0u);
    EXPECT_EQ(d.status(), 0u);
    d.getByte();
    EXPECT_EQ(d.status(), DataPipe::StatusIoError);
    EXPECT_EQ(d.transferred, 3000u);
    EXPECT_EQ(d.tell(4), 3004u);
}

TEST_F(DiskIOTest, WriteOpenKeepsBytesTruncatedOpenEmpties) {
    std::string path = file("keep");
    writeFile(path, randomBytes(100, 9));
    DiskIO w(1);
    ASSERT_EQ(w.open(path.c_str()), 0);
    EXPECT_EQ(w.size(), 100u);
    w.putByte(0x41);
    // The byte replaced the first one in the file, so the size stays at 100.
    EXPECT_EQ(w.size(), 100u);
    EXPECT_EQ(w.seekToEnd(), 100u);
    ASSERT_EQ(w.openTruncated(path.c_str()), 0);
    EXPECT_EQ(w.size(), 0u);
    w.putByte(0x42);
    EXPECT_EQ(w.transferred, 2u);  // counts across reopening
    EXPECT_EQ(w.close(), 0);

    DiskIO r(0);
    ASSERT_EQ(r.open(path.c_str()), 0);
    EXPECT_EQ(r.getByte(), 0x42);
    EXPECT_EQ(r.size(), 1u);
}

TEST_F(DiskIOTest, FailedWritesReachTheChainHead) {
    // On this Linux device opening works but writes fail for lack of space, which gives a write
    // error without filling a disk.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    BufferIO w(4096, new DiskIO(1), 1);
    ASSERT_EQ(static_cast<DiskIO*>(w.under)->open("/dev/full"), 0);
    auto data = randomBytes(10000, 12);
    w.write(data.data(), static_cast<uint32_t>(data.size()));
    w.finish();
    // The error arises in the lower pipe and must show in the status of the buffer above it. The
    // mask leaves other bits open.
    EXPECT_EQ(w.status() & DataPipe::StatusIoError, DataPipe::StatusIoError);
}

TEST_F(DiskIOTest, BufferedChainRoundTrip) {
    auto content = randomBytes(300000, 10);
    std::string path = file("chain");
    {
        BufferIO w(5000, new DiskIO(1), 1);
        ASSERT_EQ(static_cast<DiskIO*>(w.under)->openTruncated(path.c_str()), 0);
        std::mt19937 rng(11);
        size_t at = 0;
        while (at < content.size()) {
            // Pieces of 1 to 20000 bytes fall below and above the 4992-byte capacity; the minimum
            // keeps the last one inside the content.
            uint32_t n = std::min<uint32_t>(1 + rng() % 20000, static_cast<uint32_t>(content.size() - at));
            EXPECT_EQ(w.write(content.data() + at, n), n);
            at += n;
        }
        EXPECT_EQ(w.tell(0), content.size());
        w.finish();
        EXPECT_EQ(w.status(), 0u);
    }
    BufferIO r(4096, new DiskIO(0), 0);
    ASSERT_EQ(static_cast<DiskIO*>(r.under)->open(path.c_str()), 0);
    // Ten bytes more than the file holds, so the read ends short and the status has to report it.
    std::vector<uint8_t> out(content.size() + 10);
    EXPECT_EQ(r.read(out.data(), static_cast<uint32_t>(out.size())), content.size());
    EXPECT_EQ(r.status(), DataPipe::StatusIoError);
    out.resize(content.size());
    EXPECT_EQ(out, content);
}

}  // namespace
