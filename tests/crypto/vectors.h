#pragma once
// Reader for the known-answer vector files: one vector per line, a kind and
// field=value pairs, '#' starting a comment.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Vector {
    std::string kind;
    std::map<std::string, std::string> fields;
    std::string comment;
    int line = 0;

    bool has(const std::string& name) const { return fields.count(name) != 0; }
    const std::string& text(const std::string& name) const;
    Bytes bytes(const std::string& name) const;   // hexadecimal, HEX*N repeats
    std::string where() const;                    // for failure messages
};

// All vectors of a file in the shared vector folder, optionally of one kind.
std::vector<Vector> loadVectors(const std::string& fileName, const std::string& kind = "");

Bytes fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, size_t n);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
