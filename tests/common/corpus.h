#pragma once
// The Canterbury corpus files the tests feed the coders (shared/corpus).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kyttest {

inline constexpr const char* CorpusNames[] = {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c",
                                              "grammar.lsp", "kennedy.xls",  "lcet10.txt", "plrabn12.txt",
                                              "ptt5",        "sum",          "xargs.1"};

// A corpus file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> corpusFile(const std::string& name) {
    std::ifstream in(std::string(KYT_SHARED_DIR) + "/corpus/canterbury/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kyttest
