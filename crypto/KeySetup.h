#pragma once
// Password to key, the stored password check, and setting up the cipher
// layer of an archive chain.
#include <cstdint>

class Cipher;
class DataPipe;

// Results of a password question.
enum PasswordResult : int {
    PasswordGiven = 0,
    PasswordNotConfirmed = 1,
    PasswordEmpty = 2,       // also when input has ended
};

// What key setup asks of the user: the password and notices of the cipher
// being set up. The archive engine hands its user interface over through it.
class KeyDialog {
public:
    virtual ~KeyDialog() = default;
    // Asks for a password into buffer (PasswordBufferSize bytes); see
    // PasswordResult (3: cancelled).
    virtual int askPassword(char* buffer) = 0;
    // Reading: the archive is encrypted with the named cipher.
    virtual void announceCipher(const char* name) = 0;
    // Reading a hidden cipher: the named cipher is tried next.
    virtual void announceTrial(const char* name) = 0;
};

// The first 32 bytes after the archive header of an encrypted archive.
struct EncryptionHeader {
    uint8_t salt[16];         // key-derivation salt and CBC initialisation vector
    uint8_t checkBlock[16];   // 15 random bytes + password check byte, CBC-encrypted
};

constexpr uint32_t PasswordBufferSize = 384;   // including the terminating NUL
constexpr uint32_t MaxKeyLength = 32;

// Derives keyLength bytes of key from the NUL-terminated password and the
// 16-byte salt. 0 on success, -1 for an empty password or a keyLength of 0
// or above 32. cipherNumber is the cipher being keyed, 1..6.
int32_t deriveKey(const char* password, const uint8_t* salt, uint8_t* key,
                  uint32_t keyLength, int32_t cipherNumber);

// Stores the password check byte in block[15] using the keyed cipher;
// bytes 0..14 are left as they are.
void passwordCheck(const char* password, uint8_t* block, Cipher& cipher);

// True when byte 15 of the two 16-byte blocks is equal.
bool checkBlockMatches(const uint8_t* a, const uint8_t* b);

// Encryption header for a password: random salt, key derivation, keyed
// cipher, check block made and CBC-encrypted (cipher's chain then holds it).
// 0 on success with cipher set (owned by the caller), 3 when the key cannot
// be derived or set (cipher null).
int32_t makeEncryptionHeader(const char* password, int32_t cipherNumber,
                             EncryptionHeader& header, Cipher*& cipher);

// Keys cipher number 1..6 from the password and the header's salt and tests
// the check byte. 0 on a match with cipher set (owned by the caller, chain
// holding the stored check block); 1 on a mismatch, 3 when the key cannot be
// derived or set (cipher null in both).
int32_t tryPassword(const char* password, const EncryptionHeader& header,
                    int32_t cipherNumber, Cipher*& cipher);

// Order in which a hidden cipher is tried: a shuffle of 1..6 with
// requestedCipher (1..6) first when non-zero. Seeds rand with the time.
void buildTrialOrder(int32_t requestedCipher, int32_t order[6]);

// Creating: asks for the password (with confirmation), writes the
// encryption header through head and stacks a writing CipherIO on it, which
// then becomes head. cipherNumber is 1..6.
// Returns 0 success; 1 the question returned 3; 2 it returned 1 or 2 (not
// confirmed, empty); 3 the key cannot be derived or set; 4 any other answer.
int32_t setupEncryption(KeyDialog& ui, DataPipe*& head, int32_t cipherNumber);

// Reading: announces the cipher, reads the encryption header
// from head, asks for the password and stacks a reading CipherIO, which then
// becomes head. cipherNumber is the header's number, 1..7; for 7 the six
// ciphers are tried with requestedCipher (the -c choice, 0 for none) first.
// On success cipherNumber holds the cipher used.
// Returns 0 success; 1 the password does not match; 2 the question returned
// 1 or 2; 3 the key cannot be derived or set; 4 the question returned 3;
// 5 any other answer.
int32_t setupDecryption(KeyDialog& ui, DataPipe*& head, int32_t& cipherNumber,
                        int32_t requestedCipher);
