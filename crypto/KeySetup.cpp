/*
 * Turns a password into cipher keys and stacks a cipher layer on a data stream, for writing or
 * reading. Both directions use keyedCipher, which stretches the password with the salt and keys a
 * new cipher, and passwordCheck, which makes the byte that shows whether the password fits.
 * Writing sends the salt and the encrypted check block ahead of the layer; reading takes them back
 * in that order and recomputes the byte, for one cipher or six in turn. The caller's head pointer
 * changes only on success.
 */
#include "crypto/KeySetup.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "crypto/Cipher.h"
#include "crypto/Hash.h"
#include "crypto/Random.h"
#include "crypto/Wipe.h"
#include "stream/CipherIO.h"
#include "stream/DataPipe.h"

namespace {

constexpr uint32_t SaltLength = 16;
// The largest offset is 383 (x % 384) and the largest count 384 (y % 385); 383 + 384 = 767, so a
// slice never runs past the end. The three numbers must change together.
constexpr uint32_t RepeatLength = 767;     // password bytes repeated in B
constexpr uint32_t DerivationRounds = 8192;
constexpr uint32_t CheckRounds = 8192;

uint32_t passwordLength(const char* password)
{
    return password ? uint32_t(strnlen(password, PasswordBufferSize - 1)) : 0;
}

// Hashing through the common interface keeps one derivation loop for both
// digest sizes.
int32_t derive(BlockHash& hash, uint32_t digestLength, const uint8_t* pw, uint32_t n,
               const uint8_t* salt, uint8_t* key, uint32_t keyLength, int32_t cipherNumber)
{
    uint8_t repeated[RepeatLength];
    for (uint32_t i = 0; i < RepeatLength; i++)
        repeated[i] = pw[i % n];
    uint8_t t[32] = {};
    // The cipher number enters the first round's hash, so the key depends on it as well as on
    // password and salt.
    t[0] = uint8_t(cipherNumber);
    uint32_t x = 0, y = n;
    for (uint32_t r = DerivationRounds; r >= 1; r--) {
        hash.reset();
        // x and y choose how much salt (0 to 16 bytes) and which password slice go in. At first x
        // is 0 and y is n, so a 20-byte password gives 20 % 17 = 3 salt bytes and a slice of
        // exactly the password.
        hash.update(salt, (x + y) % 17);
        hash.update(t, digestLength);
        // The previous digest has been fed by now, so its first two bytes can carry the round
        // counter: 8192 gives 0x20, 0x00.
        t[0] = uint8_t(r >> 8);
        t[1] = uint8_t(r);
        hash.update(t, 2);
        hash.update(repeated + x % 384, y % 385);
        hash.digest(t, int32_t(digestLength));
        uint32_t newY = x * y + t[0];
        uint32_t newX = (2 * x) ^ t[1];
        x = newX;
        y = newY;
        uint8_t swap = repeated[x % RepeatLength];
        repeated[x % RepeatLength] = repeated[y % RepeatLength];
        repeated[y % RepeatLength] = swap;
    }
    // A last hash over the full salt, the final digest and the unrepeated password yields the key.
    // keyLength must not exceed digestLength, which deriveKey ensures.
    hash.reset();
    hash.update(salt, SaltLength);
    hash.update(t, digestLength);
    hash.update(pw, n);
    hash.digest(t, int32_t(digestLength));
    std::memcpy(key, t, keyLength);
    wipeMemory(t, sizeof t);
    wipeMemory(repeated, sizeof repeated);
    return 0;
}

} // namespace

int32_t deriveKey(const char* password, const uint8_t* salt, uint8_t* key, uint32_t keyLength,
                  int32_t cipherNumber)
{
    uint32_t n = passwordLength(password);
    if (n == 0 || keyLength == 0 || keyLength > MaxKeyLength)
        return -1;
    const uint8_t* pw = reinterpret_cast<const uint8_t*>(password);
    // SHA-1 yields 20 bytes, so a 16-byte key is the start of its digest, while a 24-byte key
    // needs the 32 bytes of SHA-256.
    if (keyLength <= 20) {
        SHA1 hash;
        return derive(hash, 20, pw, n, salt, key, keyLength, cipherNumber);
    }
    SHA256 hash;
    return derive(hash, 32, pw, n, salt, key, keyLength, cipherNumber);
}

// Hashes the password followed by 8192 successive encryptions of its first 16 bytes (zero-padded)
// and keeps one digest byte. The cipher must be keyed first, since the result depends on its key.
void passwordCheck(const char* password, uint8_t* block, Cipher& cipher)
{
    uint32_t n = passwordLength(password);
    uint8_t d[16] = {};
    std::memcpy(d, password, n < 16 ? n : 16);
    SHA1 hash;
    hash.reset();
    hash.update(password, n);
    for (uint32_t i = 0; i < CheckRounds; i++) {
        cipher.encryptBlock(d);
        hash.update(d, 16);
    }
    hash.digest(&block[15], 1);
    wipeMemory(d, sizeof d);
}

bool checkBlockMatches(const uint8_t* a, const uint8_t* b)
{
    // The other 15 bytes cannot be compared: they are random in the stored block and zero in the
    // one tryPassword computes.
    return a[15] == b[15];
}

namespace {

// Derives the key for one cipher number and keys a new cipher with it; the
// key is wiped before returning. Null when the key cannot be made or set.
Cipher* keyedCipher(const char* password, const uint8_t* salt, int32_t cipherNumber)
{
    uint8_t key[MaxKeyLength] = {};
    uint32_t keyLength = cipherKeyLength(cipherNumber);
    Cipher* cipher = nullptr;
    if (deriveKey(password, salt, key, keyLength, cipherNumber) == 0) {
        cipher = createCipher(cipherNumber);
        if (cipher->setKey(key, keyLength) != 0) {
            delete cipher;
            cipher = nullptr;
        }
    }
    wipeMemory(key, sizeof key);
    return cipher;
}

} // namespace

int32_t makeEncryptionHeader(const char* password, int32_t cipherNumber, EncryptionHeader& header,
                             Cipher*& cipher)
{
    cipher = nullptr;
    if (cipherNumber < 1 || cipherNumber > 6)
        return 3;
    // randomFill XORs into the buffer and hashes what it held, so zeroing first keeps old contents
    // out of the salt.
    std::memset(header.salt, 0, sizeof header.salt);
    randomFill(header.salt, sizeof header.salt);
    Cipher* keyed = keyedCipher(password, header.salt, cipherNumber);
    if (!keyed)
        return 3;
    std::memset(header.checkBlock, 0, sizeof header.checkBlock);
    randomFill(header.checkBlock, 15);
    passwordCheck(password, header.checkBlock, *keyed);
    // The salt doubles as the initialisation vector. It is loaded after keying because setKey may
    // clear the chain, as Rijndael's does.
    std::memcpy(keyed->chain, header.salt, sizeof header.salt);
    keyed->encryptChained(header.checkBlock);
    cipher = keyed;
    return 0;
}

int32_t tryPassword(const char* password, const EncryptionHeader& header, int32_t cipherNumber,
                    Cipher*& cipher)
{
    cipher = nullptr;
    if (cipherNumber < 1 || cipherNumber > 6)
        return 3;
    Cipher* keyed = keyedCipher(password, header.salt, cipherNumber);
    if (!keyed)
        return 3;
    uint8_t expected[16] = {};
    passwordCheck(password, expected, *keyed);
    uint8_t copy[16];
    // The header stays encrypted, since later candidates in a trial decrypt the same block with
    // other keys.
    std::memcpy(copy, header.checkBlock, sizeof copy);
    std::memcpy(keyed->chain, header.salt, sizeof header.salt);
    keyed->decryptChained(copy);
    bool match = checkBlockMatches(expected, copy);
    wipeMemory(expected, sizeof expected);
    wipeMemory(copy, sizeof copy);
    if (!match) {
        delete keyed;
        return 1;
    }
    cipher = keyed;
    return 0;
}

void buildTrialOrder(int32_t requestedCipher, int32_t order[6])
{
    std::srand(unsigned(std::time(nullptr)));
    for (int32_t i = 0; i < 6; i++)
        order[i] = i + 1;
    // A request of 4 gives index 3, so the swap makes the order 4, 2, 3, 1, 5, 6 before shuffling;
    // a value outside 1..6 picks a random first entry.
    int32_t first = requestedCipher >= 1 && requestedCipher <= 6 ? requestedCipher - 1
                                                                 : (std::rand() % 211) % 6;
    std::swap(order[0], order[first]);
    for (int32_t j = 1; j < 6; j++) {
        // 1 + r is 1..5, so the entry at index 0 stays first, and swapping alone keeps each number
        // present once.
        int32_t r = (std::rand() % 211) % 5;
        std::swap(order[j], order[1 + r]);
    }
}

namespace {

// Password buffer with room for a terminating NUL even when the question
// fills all of its 384 bytes.
struct PasswordBuffer {
    char text[PasswordBufferSize + 1] = {};
    ~PasswordBuffer() { wipeMemory(text, sizeof text); }
};

// Reads up to n bytes, looping over short reads until the stream gives
// nothing more; bytes not delivered stay zero.
void readFully(DataPipe& stream, uint8_t* out, uint32_t n)
{
    std::memset(out, 0, n);
    uint32_t done = 0;
    while (done < n) {
        uint32_t got = stream.read(out + done, n - done);
        if (got == 0 || got > n - done)
            break;
        done += got;
    }
}

} // namespace

int32_t setupEncryption(KeyDialog& ui, DataPipe*& head, int32_t cipherNumber)
{
    PasswordBuffer password;
    int answer = ui.askPassword(password.text);
    password.text[PasswordBufferSize] = 0;
    if (answer != PasswordGiven) {
        if (answer == 3)
            return 1;
        return answer == PasswordNotConfirmed || answer == PasswordEmpty ? 2 : 4;
    }
    EncryptionHeader header{};
    Cipher* cipher = nullptr;
    if (makeEncryptionHeader(password.text, cipherNumber, header, cipher) != 0)
        return 3;
    wipeMemory(password.text, sizeof password.text);

    // Both go out below the cipher layer, because a reader needs the salt before it can make a
    // key.
    head->write(header.salt, sizeof header.salt);
    head->write(header.checkBlock, sizeof header.checkBlock);
    CipherIO* layer = new CipherIO(cipher, head, 1);
    uint8_t pad[15] = {};
    randomFill(pad, sizeof pad);
    layer->setPad(pad);
    wipeMemory(pad, sizeof pad);
    head = layer;
    return 0;
}

int32_t setupDecryption(KeyDialog& ui, DataPipe*& head, int32_t& cipherNumber, int32_t requestedCipher)
{
    ui.announceCipher(cipherName(cipherNumber));
    EncryptionHeader header{};
    readFully(*head, header.salt, sizeof header.salt);
    readFully(*head, header.checkBlock, sizeof header.checkBlock);

    PasswordBuffer password;
    int answer = ui.askPassword(password.text);
    password.text[PasswordBufferSize] = 0;
    if (answer != PasswordGiven) {
        if (answer == PasswordNotConfirmed || answer == PasswordEmpty)
            return 2;
        return answer == 3 ? 4 : 5;
    }

    const bool trial = cipherNumber == CipherUnknown;
    int32_t order[6] = {cipherNumber};
    int32_t candidates = 1;
    if (trial) {
        buildTrialOrder(requestedCipher, order);
        candidates = 6;
    }
    for (int32_t i = 0; i < candidates; i++) {
        if (trial)
            ui.announceTrial(cipherName(order[i]));
        Cipher* cipher = nullptr;
        // A mismatch (1) moves on to the next candidate, but a key failure (3) ends the whole
        // search. Each attempt repeats the full key derivation.
        int32_t outcome = tryPassword(password.text, header, order[i], cipher);
        if (outcome == 3)
            return 3;
        if (outcome == 0) {
            wipeMemory(password.text, sizeof password.text);
            head = new CipherIO(cipher, head, 0);
            cipherNumber = order[i];
            return 0;
        }
    }
    return 1;
}
