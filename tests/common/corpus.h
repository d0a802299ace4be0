#pragma once
// The test data held in tests/data: the Canterbury corpus files the tests
// feed the coders, and the known-answer vector files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kyttest {

inline constexpr const char* CorpusNames[] = {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c",
                                              "grammar.lsp", "kennedy.xls",  "lcet10.txt", "plrabn12.txt",
                                              "ptt5",        "sum",          "xargs.1"};

// A path below tests/data.
inline std::filesystem::path testDataPath(const std::string& relative) {
    return std::filesystem::path(KYT_TEST_DATA) / relative;
}

// The corpus folder; throws when it is missing, so a test never passes on
// an empty list of files.
inline std::filesystem::path corpusDir() {
    std::filesystem::path dir = testDataPath("canterbury");
    if (!std::filesystem::is_directory(dir))
        throw std::runtime_error("test data missing: " + dir.string() + " (tests/data belongs to the repository)");
    return dir;
}

// A corpus file's bytes; throws when it cannot be read.
inline std::vector<uint8_t> corpusFile(const std::string& name) {
    std::filesystem::path path = corpusDir() / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("test data missing: " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kyttest
