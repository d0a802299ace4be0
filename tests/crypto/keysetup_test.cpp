/*
 * Follows a password from the dialog to a working cipher stream, first step by step against stored
 * vectors and then through the two setup functions. An encrypted archive is a 16-byte salt, a
 * 16-byte encrypted check block and the body, and one CBC chain runs from the salt through the
 * check block into the body. On success setup puts a cipher layer on the pipe and moves the
 * caller's head pointer to it; on failure the pointer stays as it was. Either way the test deletes
 * whatever head points to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/Cipher.h"
#include "crypto/Hash.h"
#include "crypto/KeySetup.h"
#include "crypto/Random.h"
#include "stream/CipherIO.h"
#include "test_pipe.h"
#include "vectors.h"

namespace {

// Passwords made here are passed on through c_str(), so a zero byte inside one would end it early.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Notices of key setup.
enum Notice : int { Encrypted, TryingCipher };

// Answers the password question from a script and records the notices.
class ScriptedUI final : public KeyDialog {
public:
    ScriptedUI(std::string pw, int result = PasswordGiven) : password(std::move(pw)), answer(result) {}
    int askPassword(char* buffer) override
    {
        asked++;
        // Clearing the whole buffer and copying at most one byte less than its size keeps the text
        // terminated, even when a long password is cut.
        std::memset(buffer, 0, PasswordBufferSize);
        std::memcpy(buffer, password.data(), std::min<size_t>(password.size(), PasswordBufferSize - 1));
        return answer;
    }
    void announceCipher(const char* name) override { record(Encrypted, name); }
    void announceTrial(const char* name) override { record(TryingCipher, name); }
    // Both lists grow together, so codes[i] and names[i] describe the same notice. The name is
    // copied into a string, so the caller's pointer needn't stay valid.
    void record(int code, const char* name)
    {
        codes.push_back(code);
        names.push_back(name);
    }

    int count(int code) const { return int(std::count(codes.begin(), codes.end(), code)); }

    std::string password;
    int answer;
    int asked = 0;
    std::vector<int> codes;
    std::vector<std::string> names;
};

// One archive header with its body, before and after encryption. The salt is also the CBC start
// value, and byte 15 of checkPlain is the check byte derived from the password.
struct HeaderVector {
    int32_t cipher;
    std::string password;
    Bytes salt, checkPlain, checkCipher, bodyPlain, bodyCipher;
};

HeaderVector headerVector(int32_t cipher)
{
    for (const Vector& v : loadVectors("kdf.txt", "header"))
        if (std::stoi(v.text("cipher")) == cipher)
            return {cipher, text(v.bytes("pw")), v.bytes("salt"), v.bytes("checkpt"), v.bytes("checkct"),
                    v.bytes("bodypt"), v.bytes("bodyct")};
    // FAIL() can't be used in a function that returns a value, so the failure is recorded and an
    // empty vector goes back to the caller.
    ADD_FAILURE() << "no header vector for cipher " << cipher;
    return {};
}

// The 32 header bytes followed by the body, as a reader finds them.
Bytes archiveBytes(const HeaderVector& h)
{
    Bytes all = h.salt;
    all.insert(all.end(), h.checkCipher.begin(), h.checkCipher.end());
    all.insert(all.end(), h.bodyCipher.begin(), h.bodyCipher.end());
    return all;
}

// One read may return less than asked, so this loops until n bytes are there. After three empty
// reads in a row it returns what it has, and the caller's comparison then fails on the length.
Bytes readAll(DataPipe& pipe, size_t n)
{
    Bytes out(n);
    size_t done = 0;
    int idle = 0;
    while (done < n && idle < 3) {
        uint32_t got = pipe.read(out.data() + done, uint32_t(n - done));
        idle = got ? 0 : idle + 1;
        done += got;
    }
    out.resize(done);
    return out;
}

} // namespace

TEST(KeySetup, DeriveKeyVectors)
{
    auto vectors = loadVectors("kdf.txt", "derivekey");
    ASSERT_GE(vectors.size(), 14u);
    for (const Vector& v : vectors) {
        std::string pw = text(v.bytes("pw"));
        Bytes salt = v.bytes("salt");
        uint32_t keyLength = uint32_t(std::stoul(v.text("keylen")));
        uint8_t key[40];
        // Accepted keys are at most 32 bytes, so key[keyLength] lies inside the array and shows a
        // write one byte too far.
        std::memset(key, 0xCC, sizeof key);
        int32_t r = deriveKey(pw.c_str(), salt.data(), key, keyLength, std::stoi(v.text("cipher")));
        if (v.text("key") == "fail") {
            EXPECT_EQ(r, -1) << v.where();
            continue;
        }
        ASSERT_EQ(r, 0) << v.where();
        EXPECT_EQ(toHex(key, keyLength), v.text("key")) << v.where();
        EXPECT_EQ(key[keyLength], 0xCC) << "wrote past the key: " << v.where();
    }
}

TEST(KeySetup, PasswordCheckVectors)
{
    for (const Vector& v : loadVectors("kdf.txt", "pwcheck")) {
        std::unique_ptr<Cipher> c(createCipher(std::stoi(v.text("cipher"))));
        Bytes key = v.bytes("key");
        ASSERT_EQ(c->setKey(key.data(), uint32_t(key.size())), 0);
        uint8_t block[16];
        for (int i = 0; i < 16; i++)
            block[i] = uint8_t(0x40 + i);
        // Stores one check byte in block[15] and must leave the first 15 as they were.
        passwordCheck(text(v.bytes("pw")).c_str(), block, *c);
        EXPECT_EQ(toHex(block + 15, 1), v.text("check")) << v.where();
        for (int i = 0; i < 15; i++)
            EXPECT_EQ(block[i], 0x40 + i) << "byte " << i << " changed: " << v.where();
    }
    uint8_t a[16] = {}, b[16] = {};
    // A difference in byte 3 must be ignored, while one in byte 15 must be noticed.
    a[3] = 1;
    EXPECT_TRUE(checkBlockMatches(a, b));
    b[15] = 1;
    EXPECT_FALSE(checkBlockMatches(a, b));
}

// The whole header and the start of the body for each cipher: the check
// block, its CBC encryption from the salt and the chain into the body.
TEST(KeySetup, HeaderVectorsThroughTheCipherStream)
{
    for (int32_t number = 1; number <= 6; number++) {
        HeaderVector h = headerVector(number);
        uint8_t key[32];
        ASSERT_EQ(deriveKey(h.password.c_str(), h.salt.data(), key, cipherKeyLength(number), number), 0);
        Cipher* cipher = createCipher(number);
        ASSERT_EQ(cipher->setKey(key, cipherKeyLength(number)), 0);
        uint8_t check[16];
        // Byte 15 stays unset until passwordCheck fills it in.
        std::memcpy(check, h.checkPlain.data(), 15);
        passwordCheck(h.password.c_str(), check, *cipher);
        EXPECT_EQ(check[15], h.checkPlain[15]) << number;
        // After encryptChained the chain holds the encrypted check block. The same cipher object
        // then goes into the writer without a new start value, so the body continues from the
        // header; resetting the chain in between would change the first body unit.
        std::memcpy(cipher->chain, h.salt.data(), 16);
        cipher->encryptChained(check);
        EXPECT_EQ(toHex(check, 16), toHex(h.checkCipher)) << number;

        TestPipe* below = new TestPipe(1);
        CipherIO writer(cipher, below, 1);
        Bytes body = h.bodyPlain;
        writer.write(body.data(), uint32_t(body.size()));
        writer.finish();
        EXPECT_EQ(toHex(below->data), toHex(h.bodyCipher)) << number;

        // And the reading side finds the password and the body again.
        EncryptionHeader header;
        std::memcpy(header.salt, h.salt.data(), 16);
        std::memcpy(header.checkBlock, h.checkCipher.data(), 16);
        Cipher* found = nullptr;
        ASSERT_EQ(tryPassword(h.password.c_str(), header, number, found), 0) << number;
        // tryPassword hands back a cipher whose chain already stands at the end of the header, so
        // it can decrypt the body straight away.
        CipherIO reader(found, new TestPipe(0, h.bodyCipher), 0);
        EXPECT_EQ(toHex(readAll(reader, h.bodyPlain.size())), toHex(h.bodyPlain)) << number;
    }
}

TEST(KeySetup, KeysDifferPerCipherAndHashSwitchesAbove20)
{
    const uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    uint8_t a[32], b[32];
    // The cipher number takes part in the derivation: the same password, salt and length give
    // different keys for ciphers 1 and 5.
    ASSERT_EQ(deriveKey("secret", salt, a, 32, 1), 0);
    ASSERT_EQ(deriveKey("secret", salt, b, 32, 5), 0);
    EXPECT_NE(toHex(a, 32), toHex(b, 32));
    // Up to 20 bytes the key comes from SHA-1, from 21 on from SHA-256. Within one hash a shorter
    // key is the start of a longer one, which the two prefix comparisons rely on.
    uint8_t k20[20], k21[21], k16[16];
    ASSERT_EQ(deriveKey("secret", salt, k20, 20, 1), 0);
    ASSERT_EQ(deriveKey("secret", salt, k21, 21, 1), 0);
    ASSERT_EQ(deriveKey("secret", salt, k16, 16, 1), 0);
    EXPECT_EQ(toHex(k16, 16), toHex(k20, 16));    // both SHA-1
    EXPECT_EQ(toHex(k21, 21), toHex(a, 21));      // both SHA-256
    // An empty or null password and a length outside 1 to 32 are refused with -1.
    EXPECT_EQ(deriveKey("", salt, a, 16, 1), -1);
    EXPECT_EQ(deriveKey(nullptr, salt, a, 16, 1), -1);
    EXPECT_EQ(deriveKey("x", salt, a, 0, 1), -1);
    EXPECT_EQ(deriveKey("x", salt, a, 33, 1), -1);
}

TEST(KeySetup, WrongPasswordIsDetected)
{
    for (int32_t number = 1; number <= 6; number++) {
        HeaderVector h = headerVector(number);
        EncryptionHeader header;
        std::memcpy(header.salt, h.salt.data(), 16);
        std::memcpy(header.checkBlock, h.checkCipher.data(), 16);
        // A non-null start value, not dereferenced here, proves that a failed try sets the pointer
        // to null.
        Cipher* found = reinterpret_cast<Cipher*>(1);
        // The check is a single byte, so about one wrong password in 256 would pass it. Password
        // and headers are fixed here, which makes the outcome repeatable.
        EXPECT_EQ(tryPassword("passwore", header, number, found), 1) << number;
        EXPECT_EQ(found, nullptr);
        // Result 3 stands for input that can't give a key, here an empty password or cipher number
        // 9, as opposed to 1 for a password that doesn't fit.
        EXPECT_EQ(tryPassword("", header, number, found), 3) << number;
        EXPECT_EQ(tryPassword("x", header, 9, found), 3);
    }
}

TEST(KeySetup, TrialOrderPutsTheRequestedCipherFirst)
{
    for (int32_t requested = 0; requested <= 6; requested++) {
        // Repeated so that an order which changes between calls is checked more than once.
        for (int round = 0; round < 20; round++) {
            int32_t order[6];
            buildTrialOrder(requested, order);
            int32_t sorted[6];
            // Sorted, the order must read 1 to 6: no cipher is missing and none appears twice. A
            // request of 0 leaves the first place open.
            std::copy(order, order + 6, sorted);
            std::sort(sorted, sorted + 6);
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(sorted[i], i + 1);
            if (requested) {
                EXPECT_EQ(order[0], requested);
            }
        }
    }
}

TEST(KeySetup, EncryptThenDecryptThroughTheChain)
{
    const std::string body = "directory bytes: range-coded, then blocks of data";
    for (int32_t number = 1; number <= 6; number++) {
        ScriptedUI creator("correct horse");
        TestPipe* file = new TestPipe(1);
        DataPipe* head = file;
        ASSERT_EQ(setupEncryption(creator, head, number), 0) << number;
        ASSERT_NE(head, file);
        // The header is written straight to the file during setup, below the cipher layer, so 32
        // bytes are there before any body byte.
        EXPECT_EQ(file->data.size(), 32u);
        Bytes copy(body.begin(), body.end());
        head->write(copy.data(), uint32_t(copy.size()));
        head->finish();
        // Copied before the delete, because deleting head also takes away the file pipe beneath
        // it.
        Bytes archive = file->data;
        delete head;
        // The body has 49 bytes, padded to 64, so the archive has 96.
        ASSERT_EQ(archive.size(), 32 + (body.size() + 15) / 16 * 16);

        ScriptedUI reader("correct horse");
        DataPipe* in = new TestPipe(0, archive);
        DataPipe* inHead = in;
        int32_t cipher = number;
        ASSERT_EQ(setupDecryption(reader, inHead, cipher, 0), 0) << number;
        EXPECT_EQ(cipher, number);
        // With the cipher known there is nothing to try, so the single notice names the cipher.
        ASSERT_EQ(reader.codes.size(), 1u);
        EXPECT_EQ(reader.codes[0], Encrypted);
        EXPECT_EQ(reader.names[0], cipherName(number));
        EXPECT_EQ(text(readAll(*inHead, body.size())), body);
        delete inHead;
    }
}

TEST(KeySetup, HiddenCipherIsFoundByTrial)
{
    HeaderVector h = headerVector(CipherTwofish);
    // With -ct: found at the first trial.
    {
        ScriptedUI ui(h.password);
        DataPipe* head = new TestPipe(0, archiveBytes(h));
        int32_t cipher = CipherUnknown;
        ASSERT_EQ(setupDecryption(ui, head, cipher, CipherTwofish), 0);
        EXPECT_EQ(cipher, CipherTwofish);
        // The first notice reports the cipher as unknown, and the trial notices follow it.
        EXPECT_EQ(ui.names[0], "Unknown");
        EXPECT_EQ(ui.count(TryingCipher), 1);
        EXPECT_EQ(ui.names[1], "Twofish");
        EXPECT_EQ(toHex(readAll(*head, h.bodyPlain.size())), toHex(h.bodyPlain));
        delete head;
    }
    // Without -c: at most six trials, every one announced.
    {
        ScriptedUI ui(h.password);
        DataPipe* head = new TestPipe(0, archiveBytes(h));
        int32_t cipher = CipherUnknown;
        ASSERT_EQ(setupDecryption(ui, head, cipher, 0), 0);
        // Each trial rests on the one-byte check, so another cipher could match by chance in some
        // archives. This holds for the trial order of any run because none of the others matches
        // this header.
        EXPECT_EQ(cipher, CipherTwofish);
        int trials = ui.count(TryingCipher);
        EXPECT_GE(trials, 1);
        EXPECT_LE(trials, 6);
        // Trials stop at the first match, so the last name announced is the cipher found.
        EXPECT_EQ(ui.names.back(), "Twofish");
        EXPECT_EQ(toHex(readAll(*head, h.bodyPlain.size())), toHex(h.bodyPlain));
        delete head;
    }
    // A wrong password fails after all six; the chain is left unstacked.
    {
        ScriptedUI ui("passwore");
        TestPipe* file = new TestPipe(0, archiveBytes(h));
        DataPipe* head = file;
        int32_t cipher = CipherUnknown;
        EXPECT_EQ(setupDecryption(ui, head, cipher, 0), 1);
        EXPECT_EQ(ui.count(TryingCipher), 6);
        EXPECT_EQ(head, file);
        // The header has been consumed even though setup failed, so the pipe stands at the start
        // of the body.
        EXPECT_EQ(file->position, 32u);
        delete head;
    }
}

TEST(KeySetup, QuestionAnswersMapToResults)
{
    struct Case {
        int answer;
        int32_t encryptResult;
        int32_t decryptResult;
    };
    // The same answer can give different codes in the two directions: 3 becomes 1 when encrypting
    // but 4 when decrypting, and 7 becomes 4 and 5.
    const Case cases[] = {{PasswordNotConfirmed, 2, 2}, {PasswordEmpty, 2, 2}, {3, 1, 4}, {7, 4, 5}};
    HeaderVector h = headerVector(CipherRijndael);
    for (const Case& c : cases) {
        ScriptedUI enc("pw", c.answer);
        TestPipe* out = new TestPipe(1);
        DataPipe* head = out;
        EXPECT_EQ(setupEncryption(enc, head, CipherRijndael), c.encryptResult) << c.answer;
        EXPECT_EQ(head, out);
        // No header byte may go out before a password has been given.
        EXPECT_TRUE(out->data.empty());
        delete head;

        ScriptedUI dec("pw", c.answer);
        TestPipe* in = new TestPipe(0, archiveBytes(h));
        DataPipe* inHead = in;
        int32_t cipher = CipherRijndael;
        EXPECT_EQ(setupDecryption(dec, inHead, cipher, 0), c.decryptResult) << c.answer;
        EXPECT_EQ(inHead, in);
        delete inHead;
    }
    // A password the question leaves empty, and a wrong one.
    ScriptedUI empty("");
    TestPipe* in = new TestPipe(0, archiveBytes(h));
    DataPipe* inHead = in;
    int32_t cipher = CipherRijndael;
    // The dialog reports a password as given but leaves the buffer empty, which yields 3; the
    // answer PasswordEmpty above yields 2.
    EXPECT_EQ(setupDecryption(empty, inHead, cipher, 0), 3);
    delete inHead;
    ScriptedUI wrong("passwore");
    in = new TestPipe(0, archiveBytes(h));
    inHead = in;
    EXPECT_EQ(setupDecryption(wrong, inHead, cipher, 0), 1);
    delete inHead;
}

TEST(KeySetup, ShortHeaderFailsTheCheck)
{
    HeaderVector h = headerVector(CipherSerpent);
    // Ten bytes don't even fill the salt. The result is 1, the same as for a wrong password, so a
    // caller can't tell the two apart.
    Bytes cut(h.salt.begin(), h.salt.begin() + 10);
    ScriptedUI ui(h.password);
    DataPipe* head = new TestPipe(0, cut);
    int32_t cipher = CipherSerpent;
    EXPECT_EQ(setupDecryption(ui, head, cipher, 0), 1);
    delete head;
}

TEST(Random, FillMixesIntoTheBuffer)
{
    uint8_t a[100] = {}, b[100] = {};
    randomFill(a, sizeof a);
    randomFill(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    int zeros = 0;
    for (uint8_t x : a)
        zeros += x == 0;
    // 100 random bytes hold 0.4 zeros on average, so ten or more would mean that part of the
    // buffer wasn't filled.
    EXPECT_LT(zeros, 10);
    uint8_t untouched[4] = {1, 2, 3, 4};
    randomFill(untouched, 0);
    EXPECT_EQ(untouched[0], 1);
    EXPECT_EQ(untouched[3], 4);
    uint32_t w1 = randomWord(), w2 = randomWord(), w3 = randomWord();
    // Two equal neighbours can happen by chance, so this fails only when all three words are the
    // same.
    EXPECT_FALSE(w1 == w2 && w2 == w3);
}
