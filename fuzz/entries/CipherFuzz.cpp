// The cipher stream and the reader's key setup, with a fixed password.
// Parameter byte bit 0 clear: the input (after the parameters) is an
// encryption header and body, opened with setupDecryption for cipher number
// 1..7 (bits 1-3) with a requested cipher (bits 4-6); the body is then read
// through the stacked layer. Bit 0 set: the input is a body under a fixed
// key, read through a CipherIO in pieces whose sizes come from the script;
// re-encrypting what was read must give the whole units back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "crypto/Cipher.h"
#include "crypto/KeySetup.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "stream/CipherIO.h"
#include "stream/MemIO.h"
#include "stream/VectorPipe.h"

namespace fuzz {

namespace {

// A reading stream over a copy of the bytes that hands out at most `chunk`
// bytes per read, as a volume boundary or a file would.
class ChunkedPipe final : public DataPipe {
public:
    ChunkedPipe(std::vector<uint8_t> content, uint32_t maxChunk)
        : DataPipe(0), bytes(std::move(content)), chunk(maxChunk) {}
    int32_t sync() override { return 0; }
    uint32_t read(void* buffer, uint32_t length) override {
        size_t n = std::min<size_t>({size_t{length}, size_t{chunk}, bytes.size() - at});
        if (n == 0 && length != 0) flags |= StatusIoError;
        if (n != 0) std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return static_cast<uint32_t>(n);
    }
    uint32_t write(const void*, uint32_t) override { flags |= StatusIoError; return 0; }
    int32_t getByte() override {
        if (at == bytes.size()) {
            flags |= StatusIoError;
            return 0;
        }
        return bytes[at++];
    }
    void putByte(int32_t) override { flags |= StatusIoError; }
    uint32_t status() override { return flags; }
    std::vector<uint8_t> bytes;
    size_t at = 0;
    uint32_t chunk;
};

// Reads `total` bytes through head in pieces chosen by the script bytes
// (0: one getByte, else a read of that many bytes times 7).
std::vector<uint8_t> readPieces(DataPipe& head, const std::vector<uint8_t>& script, size_t total) {
    std::vector<uint8_t> out;
    size_t step = 0;
    while (out.size() < total) {
        uint8_t s = script.empty() ? 16 : script[step++ % script.size()];
        if (s == 0) {
            out.push_back(static_cast<uint8_t>(head.getByte()));
            continue;
        }
        size_t want = std::min<size_t>(static_cast<size_t>(s) * 7, total - out.size());
        std::vector<uint8_t> piece(want);
        uint32_t got = head.read(piece.data(), static_cast<uint32_t>(want));
        FUZZ_CHECK(got <= want);
        out.insert(out.end(), piece.begin(), piece.begin() + got);
        if (got == 0 && head.status() != 0) break;
        if (step > 4 * total + 64) break;
    }
    return out;
}

Cipher* keyedCipher(int32_t number) {
    Cipher* c = createCipher(number);
    uint8_t key[MaxKeyLength];
    for (uint32_t i = 0; i < MaxKeyLength; ++i) key[i] = static_cast<uint8_t>(i * 37 + number);
    FUZZ_CHECK(c->setKey(key, cipherKeyLength(number)) == 0);
    return c;
}

}  // namespace

int cipherEntry(const uint8_t* data, size_t size) {
    InputSplitter in(data, size);
    const uint8_t parameters = in.byte();
    const uint32_t chunk = 1 + in.byte();
    std::vector<uint8_t> script = in.part();
    std::vector<uint8_t> body = in.rest();

    if ((parameters & 1) == 0) {
        SilentUI silent;
        UIKeyDialog ui(silent);
        DataPipe* head = new ChunkedPipe(body, chunk);
        int32_t number = 1 + (parameters >> 1) % 7;
        const int32_t requested = (parameters >> 4) % 7;
        int32_t r = setupDecryption(ui, head, number, requested);
        FUZZ_CHECK(r >= 0 && r <= 5);
        if (r == 0) {
            FUZZ_CHECK(number >= 1 && number <= 6);
            readPieces(*head, script, body.size());
            head->getByte();
            head->tell(0);
        }
        delete head;
        return 0;
    }

    const int32_t number = 1 + (parameters >> 1) % 6;
    const size_t whole = body.size() / 16 * 16;
    std::vector<uint8_t> plain;
    {
        CipherIO reader(keyedCipher(number), new ChunkedPipe(body, chunk), 0);
        plain = readPieces(reader, script, whole);
        // Reading on past the end must stay inside the buffers.
        uint8_t extra[40];
        reader.read(extra, sizeof extra);
        reader.getByte();
        reader.tell(3);
    }
    if (plain.size() != whole) return 0;
    auto* sink = new VectorPipe;
    {
        CipherIO writer(keyedCipher(number), sink, 1);
        std::vector<uint8_t> copy(plain);
        writer.write(copy.data(), static_cast<uint32_t>(copy.size()));
        FUZZ_CHECK(sink->bytes.size() == whole);
        FUZZ_CHECK(std::equal(sink->bytes.begin(), sink->bytes.end(), body.begin()));
    }
    return 0;
}

}  // namespace fuzz
