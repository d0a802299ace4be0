#include "crypto/Ciphers.h"

// Placeholder until the algorithm lands.
Serpent::~Serpent() {}
int32_t Serpent::setKey(const uint8_t*, uint32_t) { return -1; }
void Serpent::encryptBlock(uint8_t*) {}
void Serpent::decryptBlock(uint8_t*) {}
