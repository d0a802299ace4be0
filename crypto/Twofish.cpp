#include "crypto/Ciphers.h"

// Placeholder until the algorithm lands.
Twofish::Twofish() {}
Twofish::~Twofish() {}
int32_t Twofish::setKey(const uint8_t*, uint32_t) { return -1; }
void Twofish::encryptBlock(uint8_t*) {}
void Twofish::decryptBlock(uint8_t*) {}
