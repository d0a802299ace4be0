/*
 * Runs a CBC cipher layer on top of an in-memory pipe and compares what reaches the pipe, or comes
 * back from it, with CBC done directly on a second cipher holding the same key and start value.
 * Written data is gathered into 16-byte units, encrypted and passed down, and finish fills a
 * partial last unit from the pad. Reading turns chunks from below, however short, back into
 * plaintext. Expected values need an untouched copy of the data, because write encrypts inside the
 * caller's buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "crypto/Cipher.h"
#include "stream/CipherIO.h"
#include "test_pipe.h"
#include "vectors.h"

namespace {

const uint8_t Iv[16] = {0x5A, 0x17, 0xC0, 0xDE, 0xF0, 0x0D, 0xBA, 0xBE, 1, 2, 3, 4, 5, 6, 7, 8};
// Fifteen bytes are enough: a partial unit holds at least one data byte.
const uint8_t Pad[15] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE};

// Two calls with the same number give equal keys and chains, which lets a test and its reference
// encrypt alike. The number shifts the key bytes, so cipher 1 starts 0x31, 0x34, 0x37 and cipher 2
// starts 0x32, 0x35, 0x38.
Cipher* keyedCipher(int32_t number)
{
    Cipher* c = createCipher(number);
    std::vector<uint8_t> key(cipherKeyLength(number));
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(0x30 + i * 3 + uint32_t(number));
    EXPECT_EQ(c->setKey(key.data(), uint32_t(key.size())), 0);
    std::memcpy(c->chain, Iv, 16);
    return c;
}

// CBC over whole units with a second, separately keyed cipher object.
Bytes referenceCbc(int32_t number, Bytes plain)
{
    std::unique_ptr<Cipher> c(keyedCipher(number));
    // encryptChained works in place and carries the chain to the next unit. A tail shorter than 16
    // bytes would stay plaintext, so callers pad first.
    for (size_t pos = 0; pos + 16 <= plain.size(); pos += 16)
        c->encryptChained(plain.data() + pos);
    return plain;
}

// below is declared before io because members are initialised in declaration order and io is built
// from it. The plain pointer lets a test look at the ciphertext.
struct Writer {
    TestPipe* below;
    std::unique_ptr<CipherIO> io;
    explicit Writer(int32_t number = CipherRijndael)
        : below(new TestPipe(1)), io(std::make_unique<CipherIO>(keyedCipher(number), below, 1))
    {
        io->setPad(Pad);
    }
};

struct Reader {
    TestPipe* below;
    std::unique_ptr<CipherIO> io;
    Reader(int32_t number, Bytes ciphertext, size_t maxChunk = ~size_t(0))
        : below(new TestPipe(0, std::move(ciphertext))),
          io(std::make_unique<CipherIO>(keyedCipher(number), below, 0))
    {
        // Caps how much the lower pipe hands over per read; the default, the largest size_t, means
        // no cap.
        below->maxChunk = maxChunk;
    }
};

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

} // namespace

TEST(CipherIO, NullCipherThrows)
{
    TestPipe below(1);
    EXPECT_THROW(CipherIO(nullptr, &below, 1), std::invalid_argument);
}

TEST(CipherIO, FiveBytesArePaddedFromThePad)
{
    Writer w;
    Bytes data = {1, 2, 3, 4, 5};
    w.io->write(data.data(), 5);
    // Five bytes don't fill a unit, so they wait in the layer until finish.
    EXPECT_TRUE(w.below->data.empty());
    w.io->finish();
    Bytes expectedPlain = data;
    // 5 data bytes + 11 pad bytes = 16, with the pad taken from its start, 0xA0 to 0xAA.
    expectedPlain.insert(expectedPlain.end(), Pad, Pad + 11);
    EXPECT_EQ(toHex(w.below->data), toHex(referenceCbc(CipherRijndael, expectedPlain)));
    EXPECT_EQ(w.below->finished, 1);
}

TEST(CipherIO, WholeUnitsUseNoPadAndNothingWritesNothing)
{
    Writer w;
    Bytes data = randomBytes(16, 1);
    Bytes copy = data;
    w.io->write(copy.data(), 16);
    w.io->finish();
    EXPECT_EQ(toHex(w.below->data), toHex(referenceCbc(CipherRijndael, data)));

    // With nothing written there is no partial unit to fill, yet finish must still reach the pipe
    // below.
    Writer empty;
    empty.io->finish();
    EXPECT_TRUE(empty.below->data.empty());
    EXPECT_EQ(empty.below->finished, 1);
}

TEST(CipherIO, FortyBytesSendTwoUnitsAndKeepEight)
{
    Writer w;
    Bytes data = randomBytes(40, 2);
    Bytes copy = data;
    EXPECT_EQ(w.io->write(copy.data(), 40), 40u);
    EXPECT_EQ(w.below->data.size(), 32u);
    // Both full units go down in a single call, not one call per unit.
    EXPECT_EQ(w.below->writes, 1);
    // tell(n) counts what is already sent plus the held bytes and n, rounded up to a unit. With 8
    // held, n = 0 and n = 8 both give 16, while n = 9 makes 17 and rounds to 32.
    EXPECT_EQ(w.io->tell(0), 32u + 16u);
    EXPECT_EQ(w.io->tell(8), 32u + 16u);
    EXPECT_EQ(w.io->tell(9), 32u + 32u);
    // The caller's buffer now holds the ciphertext of the two units.
    Bytes expected = referenceCbc(CipherRijndael, Bytes(data.begin(), data.begin() + 32));
    EXPECT_EQ(toHex(copy.data(), 32), toHex(expected));
    EXPECT_EQ(toHex(w.below->data), toHex(expected));
}

TEST(CipherIO, SplitWritesGiveTheSameCiphertext)
{
    Bytes data = randomBytes(23, 3);
    Writer once, twice;
    Bytes a = data;
    once.io->write(a.data(), 23);
    once.io->finish();
    Bytes b = data;
    twice.io->write(b.data(), 3);
    // 13 of these 20 bytes complete the unit begun by the first 3, and the last 7 wait for finish,
    // which adds 9 pad bytes to reach 32.
    twice.io->write(b.data() + 3, 20);
    twice.io->finish();
    EXPECT_EQ(toHex(once.below->data), toHex(twice.below->data));
    EXPECT_EQ(once.below->data.size(), 32u);
}

TEST(CipherIO, ReadOfTwentyReturnsSixteenThenTheRest)
{
    Bytes plain = randomBytes(64, 4);
    Reader r(CipherRijndael, referenceCbc(CipherRijndael, plain));
    uint8_t out[20];
    // A read that can be served with whole units stops there, so 4 of the 20 bytes stay unfilled
    // and callers have to loop. The read of 5 below takes part of a unit.
    EXPECT_EQ(r.io->read(out, 20), 16u);
    EXPECT_EQ(toHex(out, 16), toHex(plain.data(), 16));
    EXPECT_EQ(r.io->read(out, 20), 16u);
    EXPECT_EQ(toHex(out, 16), toHex(plain.data() + 16, 16));
    EXPECT_EQ(r.io->read(out, 5), 5u);
    EXPECT_EQ(toHex(out, 5), toHex(plain.data() + 32, 5));
}

// Random patterns of write sizes and single bytes, read back with random
// read sizes over a layer that delivers short reads.
TEST(CipherIO, RoundTripsAllCiphersWithMixedSizes)
{
    std::mt19937 rng(6);
    for (int32_t number = 1; number <= 6; number++) {
        for (size_t total : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(4095), size_t(10000)}) {
            Bytes plain = randomBytes(total, uint32_t(number * 1000 + total));
            Writer w(number);
            size_t pos = 0;
            while (pos < total) {
                // n may be 0, which tests an empty write; the loop still ends because later draws
                // move pos on.
                size_t n = std::min(total - pos, size_t(rng() % 70));
                if (n == 1 || rng() % 5 == 0) {
                    w.io->putByte(plain[pos]);
                    pos++;
                    continue;
                }
                Bytes chunk(plain.begin() + long(pos), plain.begin() + long(pos + n));
                w.io->write(chunk.data(), uint32_t(n));
                pos += n;
            }
            w.io->finish();
            Bytes cipherText = w.below->data;
            // Rounds up to whole units: 0 stays 0, 17 gives 32 and 4095 gives 4096.
            ASSERT_EQ(cipherText.size(), (total + 15) / 16 * 16);
            Bytes padded = plain;
            padded.insert(padded.end(), Pad, Pad + (cipherText.size() - total));
            EXPECT_EQ(toHex(cipherText), toHex(referenceCbc(number, padded))) << number << " " << total;

            // Chunks of 1 and 7 bytes make the reader collect a unit over several reads from
            // below.
            for (size_t chunk : {size_t(1), size_t(7), size_t(16), ~size_t(0)}) {
                Reader r(number, cipherText, chunk);
                Bytes back;
                int idle = 0;
                // Three empty reads in a row end the loop, so a stalled reader fails the size
                // check below and doesn't hang.
                while (back.size() < total && idle < 3) {
                    uint32_t want = uint32_t(rng() % 50);
                    if (want == 0) {
                        back.push_back(uint8_t(r.io->getByte()));
                        continue;
                    }
                    Bytes buf(want);
                    uint32_t got = r.io->read(buf.data(), want);
                    ASSERT_LE(got, want);
                    idle = got ? 0 : idle + 1;
                    back.insert(back.end(), buf.begin(), buf.begin() + got);
                }
                ASSERT_GE(back.size(), total) << number << " " << total << " chunk " << chunk;
                // The layer can't tell pad from data, so a read near the end may also return pad
                // bytes, which are cut off here.
                back.resize(total);
                EXPECT_EQ(toHex(back), toHex(plain)) << number << " " << total << " chunk " << chunk;
            }
        }
    }
}

// Truncated or empty input never reads or writes outside buffers.
TEST(CipherIO, TruncatedInputFailsSafely)
{
    // Apart from 0, these lengths all end in a partial unit. The reads go on well past the end of
    // the input, and the bytes they return aren't checked.
    for (size_t length : {0, 1, 15, 17, 31, 33}) {
        Bytes data = randomBytes(length, uint32_t(length));
        Reader r(CipherTwofish, data);
        uint8_t out[64];
        for (int i = 0; i < 5; i++) {
            EXPECT_LE(r.io->read(out, sizeof out), sizeof out);
            r.io->getByte();
        }
        Reader small(CipherBlowfish, data, 3);
        for (int i = 0; i < 40; i++)
            small.io->getByte();
    }
}

TEST(CipherIO, StatusComesFromBelow)
{
    Writer w;
    // The flag is set on the lower pipe alone, so the layer has to ask it for the status and pass
    // the clearing down.
    w.below->flags = DataPipe::StatusIoError;
    EXPECT_EQ(w.io->status(), uint32_t(DataPipe::StatusIoError));
    w.io->clearStatus();
    EXPECT_EQ(w.io->status(), 0u);
}
