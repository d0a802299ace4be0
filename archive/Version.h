#pragma once
// The program's and the archive format's version numbers and their text.
#include <cstdint>

constexpr uint16_t ProgramVersion = 970;
constexpr uint16_t ArchiveFormatVersion = 969;
constexpr uint16_t VersionBetaFlag = 0x1000;

// "0.970", "0.970 beta": bits 0..11 the version times 1000, bit 12 beta.
// The text lives in one static buffer overwritten by each call.
const char* VersionString(uint16_t version);
