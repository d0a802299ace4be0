// Throughput (MB/s) of the checksums, hashes and ciphers, each beside the
// same algorithm from a well-known library, measured in one run.
#include <openssl/aes.h>
#include <openssl/blowfish.h>
#include <openssl/cast.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <zlib.h>
#ifdef KYT_BENCH_NETTLE
#include <nettle/serpent.h>
#include <nettle/twofish.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/Checksum.h"
#include "crypto/Cipher.h"
#include "crypto/Hash.h"

namespace {

// A multiple of both 8 and 16, so every block cipher here works on whole blocks and no pass has a
// partial one at the end.
constexpr size_t BufferSize = 1 << 22;   // 4 MiB per pass

// Shared by every pass. The digests only read it, while the cipher passes encrypt it in place, so
// each of those starts from the bytes the one before left. Its length must stay BufferSize, which
// the passes and the MB/s figure both assume.
std::vector<uint8_t> buffer(BufferSize);
// Each pass stores a byte or word of its result here. Being volatile, the store must happen, so
// the compiler cannot drop the work whose time is being taken.
volatile uint32_t sink;

// Best MB/s over a few timed runs of at least 0.25 s each.
double measure(const std::function<void()>& pass)
{
    // The highest rate is kept because interruptions by other processes can only make a run
    // slower.
    double best = 0;
    for (int run = 0; run < 3; run++) {
        auto start = std::chrono::steady_clock::now();
        size_t passes = 0;
        double seconds = 0;
        do {
            // The clock is read after each whole pass, so a run has at least one pass and ends
            // with seconds at 0.25 or more, never zero in the division below.
            pass();
            passes++;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (seconds < 0.25);
        // MB means 10^6 bytes: 100 passes in 0.25 s give 100 * 4194304 / 0.25 / 1e6, about 1678
        // MB/s.
        best = std::max(best, double(passes) * BufferSize / seconds / 1e6);
    }
    return best;
}

struct Row {
    std::string name;
    double ours;
    std::string referenceName;
    double reference;
};

std::vector<Row> rows;

// Measures both sides at once, one after the other, so callables that capture a caller's locals by
// reference need them only until this returns.
void add(const std::string& name, const std::function<void()>& ours, const std::string& referenceName,
         const std::function<void()>& reference)
{
    double a = measure(ours);
    // A nullptr argument makes an empty std::function, which tests false; the 0 stored for it is
    // what the report takes as no reference.
    double b = reference ? measure(reference) : 0;
    rows.push_back({name, a, referenceName, b});
    // Progress goes to stderr, leaving only the Markdown table on stdout.
    std::fprintf(stderr, "  measured %s\n", name.c_str());
}

// Creating and freeing the checksum object is part of the timed pass, spread over 4 MiB of data.
// The result is read while the object still exists.
void checksumPass(int32_t kind)
{
    std::unique_ptr<Checksum> c(createChecksum(kind));
    c->reset();
    c->update(buffer.data(), BufferSize);
    sink = c->result()[0];
}

void evpDigestPass(const EVP_MD* md)
{
    // EVP_MAX_MD_SIZE has room for the longest digest libcrypto offers, so one array serves all
    // the types passed in.
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(buffer.data(), BufferSize, out, &n, md, nullptr);
    sink = out[0];
}

// CBC encryption of the buffer in place through encryptChained.
void cipherPass(Cipher& cipher)
{
    for (size_t pos = 0; pos < BufferSize; pos += 16)
        cipher.encryptChained(buffer.data() + pos);
    sink = buffer[0];
}

// Sets the key once, before timing starts. The caller's key must hold at least
// cipherKeyLength(number) bytes; main passes a 32-byte array.
std::unique_ptr<Cipher> keyed(int32_t number, const uint8_t* key)
{
    std::unique_ptr<Cipher> c(createCipher(number));
    c->setKey(key, cipherKeyLength(number));
    return c;
}

// Makes a new context for each pass, so the key setup is timed too, and each pass starts again
// from the same iv.
void evpCipherPass(const EVP_CIPHER* type, const uint8_t* key, const uint8_t* iv)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, type, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    // Input and output are the same memory, which EVP allows when they coincide exactly. As the
    // length is a whole number of blocks, this call writes them all and no final call is needed.
    EVP_EncryptUpdate(ctx, buffer.data(), &n, buffer.data(), int(BufferSize));
    EVP_CIPHER_CTX_free(ctx);
    sink = buffer[0];
}

} // namespace

int main(int argc, char** argv)
{
    // A fixed seed fills the buffer with the same bytes on every run, which keeps figures from
    // different builds comparable.
    std::mt19937 rng(42);
    for (auto& b : buffer)
        b = uint8_t(rng());
    uint8_t key[32], iv[16];
    // The cast keeps the low 8 bits: i = 23 gives 256, stored as 0.
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(i * 11 + 3);
    for (int i = 0; i < 16; i++)
        iv[i] = uint8_t(i * 5 + 1);

    add("CRC16", [] { checksumPass(ChecksumCRC16); }, "", nullptr);
    // zlib's running checksums start from 0 for CRC-32 and from 1 for Adler-32, hence the
    // different first arguments.
    add("CRC32", [] { checksumPass(ChecksumCRC32); }, "zlib crc32",
        [] { sink = uint32_t(crc32(0, buffer.data(), BufferSize)); });
    add("Adler32", [] { checksumPass(ChecksumAdler32); }, "zlib adler32",
        [] { sink = uint32_t(adler32(1, buffer.data(), BufferSize)); });
    add("Sum32", [] { checksumPass(ChecksumSum32); }, "", nullptr);
    add("MD5", [] { checksumPass(ChecksumMD5); }, "libcrypto EVP md5", [] { evpDigestPass(EVP_md5()); });
    add("SHA1", [] { checksumPass(ChecksumSHA1); }, "libcrypto EVP sha1", [] { evpDigestPass(EVP_sha1()); });
    add("SHA256", [] { checksumPass(ChecksumSHA256); }, "libcrypto EVP sha256",
        [] { evpDigestPass(EVP_sha256()); });

    {
        auto ours = keyed(CipherRijndael, key);
        AES_KEY aes;
        AES_set_encrypt_key(key, 256, &aes);
        uint8_t chain[16];
        // The libcrypto CBC functions write the last cipher block back into the chaining value. A
        // copy carries that from pass to pass and leaves iv unchanged for the ciphers below.
        std::memcpy(chain, iv, 16);
        add("AES-256 CBC", [&] { cipherPass(*ours); }, "libcrypto AES_cbc_encrypt",
            [&] { AES_cbc_encrypt(buffer.data(), buffer.data(), BufferSize, &aes, chain, AES_ENCRYPT); });
        // The same cipher is measured a second time, so this row has its own kyt figure, taken
        // next to its reference.
        add("AES-256 CBC", [&] { cipherPass(*ours); }, "libcrypto EVP (AES-NI)",
            [&] { evpCipherPass(EVP_aes_256_cbc(), key, iv); });
    }
    {
        auto ours = keyed(CipherBlowfish, key);
        BF_KEY bf;
        BF_set_key(&bf, 32, key);
        // The block is 8 bytes here, so the chaining value takes only the first half of iv.
        uint8_t chain[8];
        std::memcpy(chain, iv, 8);
        add("Blowfish CBC", [&] { cipherPass(*ours); }, "libcrypto BF_cbc_encrypt",
            [&] { BF_cbc_encrypt(buffer.data(), buffer.data(), long(BufferSize), &bf, chain, BF_ENCRYPT); });
    }
    {
        auto ours = keyed(CipherCast128, key);
        CAST_KEY cast;
        CAST_set_key(&cast, 16, key);
        uint8_t chain[8];
        std::memcpy(chain, iv, 8);
        add("CAST-128 CBC", [&] { cipherPass(*ours); }, "libcrypto CAST_cbc_encrypt",
            [&] { CAST_cbc_encrypt(buffer.data(), buffer.data(), long(BufferSize), &cast, chain, CAST_ENCRYPT); });
    }
    {
        auto ours = keyed(CipherTripleDES, key);
        DES_key_schedule k1, k2, k3;
        // Three schedules come from key bytes 0-7, 8-15 and 16-23. The unchecked call is needed
        // because these bytes lack DES's odd parity: key[0] is 3, which has two bits set.
        DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key), &k1);
        DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key + 8), &k2);
        DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key + 16), &k3);
        DES_cblock chain;
        std::memcpy(chain, iv, 8);
        add("triple-DES CBC", [&] { cipherPass(*ours); }, "libcrypto DES_ede3_cbc_encrypt",
            [&] { DES_ede3_cbc_encrypt(buffer.data(), buffer.data(), long(BufferSize), &k1, &k2, &k3, &chain, DES_ENCRYPT); });
    }
    {
        auto ours = keyed(CipherSerpent, key);
#ifdef KYT_BENCH_NETTLE
        serpent_ctx ctx;
        serpent_set_key(&ctx, 32, key);
        // The reference runs in ECB, without chaining, so it does less per block than the CBC side
        // and the ratio does not compare equal work.
        add("Serpent CBC", [&] { cipherPass(*ours); }, "Nettle serpent (ECB)",
            [&] { serpent_encrypt(&ctx, BufferSize, buffer.data(), buffer.data()); });
#else
        add("Serpent CBC", [&] { cipherPass(*ours); }, "", nullptr);
#endif
    }
    {
        auto ours = keyed(CipherTwofish, key);
#ifdef KYT_BENCH_NETTLE
        twofish_ctx ctx;
        twofish_set_key(&ctx, 32, key);
        add("Twofish CBC", [&] { cipherPass(*ours); }, "Nettle twofish (ECB)",
            [&] { twofish_encrypt(&ctx, BufferSize, buffer.data(), buffer.data()); });
#else
        add("Twofish CBC", [&] { cipherPass(*ours); }, "", nullptr);
#endif
    }

    std::printf("| algorithm | kyt MB/s | reference | reference MB/s | kyt / reference |\n");
    std::printf("|---|---:|---|---:|---:|\n");
    for (const Row& r : rows) {
        // Rows without a reference hold 0 and take the other branch, which also avoids dividing by
        // it. A ratio above 1 means kyt was faster.
        if (r.reference > 0)
            std::printf("| %s | %.0f | %s | %.0f | %.2f |\n", r.name.c_str(), r.ours, r.referenceName.c_str(),
                        r.reference, r.ours / r.reference);
        else
            std::printf("| %s | %.0f | (none) | | |\n", r.name.c_str(), r.ours);
    }
    (void)argc;
    (void)argv;
    return 0;
}
