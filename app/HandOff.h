#pragma once
// Handing an archive of another format version to the sibling program of
// that version.
#include <cstdint>
#include <string>

struct Options;

// Version hand-off of the reading commands: 0 when this program reads the
// archive itself; otherwise the archive belongs to another format version
// and the result is the command's outcome (0 when a sibling program read it
// successfully, 1 otherwise).
enum HandOffResult : int { HandOffNotNeeded = -1 };
int HandOffVersion(const Options& options);
// Path of the sibling program for a format version: the running
// executable's directory, "kyt" and the version's four digits.
std::string SiblingProgramPath(const std::string& executablePath, uint16_t version);
