// Worker counts (-j): the archive and the extracted files are the same for
// every count, and damage ends a run the same way with many workers as with
// one.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "support.h"

using namespace e2e;

namespace {

#define EXPECT_RUN(result, expectedStatus) EXPECT_EQ((result).status, expectedStatus) << (result).output

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The output without the lines that name the memory estimate, which grows
// with the worker count, and the time taken.
std::string withoutMemoryLines(const std::string& output) {
    std::istringstream in(output);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.find("MiB") == std::string::npos && line.find("Done in") == std::string::npos) kept += line + "\n";
    return kept;
}

struct WorkerCase {
    const char* label;
    std::vector<std::string> options;
};

class SameBytes : public ::testing::TestWithParam<WorkerCase> {};

// 1 MiB blocks: the corpus makes several, and adaptive filling more.
TEST_P(SameBytes, ArchiveAndExtractionDoNotDependOnTheWorkerCount) {
    TempDir d;
    copyCorpus(d / "src");
    std::vector<std::vector<uint8_t>> archives;
    for (const char* j : {"-j1", "-j8"}) {
        const std::string name = std::string("a") + j;
        EXPECT_RUN(run(d.path(), with({"c", name, "src", "-y", "-b1", j}, GetParam().options)), 0);
        archives.push_back(readFile(d / (name + ".KYT")));
    }
    ASSERT_FALSE(archives[0].empty());
    EXPECT_TRUE(archives[0] == archives[1]) << "the archives differ";
    for (const char* j : {"-j1", "-j8"}) {
        const std::string out = std::string("out") + j;
        EXPECT_RUN(run(d.path(), {"x", "a-j8", "-y", "-t" + out, j}), 0);
        EXPECT_EQ(compareTrees(d / "src", d / out / "src"), "") << j;
        EXPECT_RUN(run(d.path(), {"v", "a-j8", j}), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Workers, SameBytes,
    ::testing::Values(WorkerCase{"basic", {"-m1"}}, WorkerCase{"improved", {"-m2"}}, WorkerCase{"advanced", {"-m3"}},
                      WorkerCase{"improved_solid", {"-m2", "-os"}}, WorkerCase{"advanced_plain_fill", {"-m3", "-ad", "-os"}},
                      WorkerCase{"improved_adaptive_fill", {"-m2", "-ab", "-hc:2"}},
                      WorkerCase{"advanced_no_detection", {"-m3", "-ub", "-h2n"}}),
    [](const ::testing::TestParamInfo<WorkerCase>& p) { return std::string(p.param.label); });

// Salts differ from run to run, so encrypted archives are compared by what
// they extract to.
TEST(Workers, EncryptedArchivesExtractTheSame) {
    TempDir d;
    copyCorpus(d / "src");
    const std::string twice = "pass word\npass word\n";
    for (const char* j : {"-j1", "-j8"}) {
        const std::string name = std::string("e") + j;
        EXPECT_RUN(run(d.path(), {"c", name, "src", "-y", "-b1", "-m3", "-ct", j}, twice), 0);
        for (const char* k : {"-j1", "-j8"}) {
            const std::string out = std::string("out") + j + k;
            EXPECT_RUN(run(d.path(), {"x", name, "-y", "-t" + out, k}, "pass word\n"), 0);
            EXPECT_EQ(compareTrees(d / "src", d / out / "src"), "") << j << " " << k;
        }
    }
}

// Damage in a block record, with and without checksums (then the workers
// find it, or nothing does), read by x, v and t: the status, the messages
// and the files written are those of one worker.
TEST(Workers, DamageEndsTheRunAsWithOneWorker) {
    TempDir d;
    copyCorpus(d / "src");
    for (const char* sums : {"-hr", "-hn"}) {
        const std::string name = std::string("a") + sums;
        ASSERT_EQ(run(d.path(), {"c", name, "src", "-y", "-b1", "-m2", "-j1", sums}).status, 0);
        const std::vector<uint8_t> archive = readFile(d / (name + ".KYT"));
        for (size_t k = 2; k < 10; k += 2) {
            std::vector<uint8_t> bytes = archive;
            bytes[bytes.size() * k / 10] ^= 0x24;
            writeFile(d / "bad.KYT", bytes);
            const std::string label = std::string(sums) + " at " + std::to_string(k) + "/10";
            for (const char* command : {"x", "v", "t"}) {
                std::vector<RunResult> runs;
                for (const char* j : {"-j1", "-j8"}) {
                    std::vector<std::string> args = {command, "bad", j};
                    if (std::string(command) == "x") args.insert(args.end(), {"-y", "-tout"});
                    // Without checksums the reader asks whether to go on.
                    runs.push_back(run(d.path(), args, "y\n", 30000));
                    if (std::string(command) == "x" && fs::exists(d / "out")) fs::rename(d / "out", d / (std::string("out") + j));
                }
                EXPECT_EQ(runs[0].status, runs[1].status) << label << " " << command << "\n" << runs[1].output;
                EXPECT_EQ(withoutMemoryLines(runs[0].output), withoutMemoryLines(runs[1].output))
                    << label << " " << command;
            }
            // The same files with the same bytes (a file cut short keeps the
            // time it was written at).
            const std::vector<std::string> files = listFiles(d / "out-j1");
            EXPECT_EQ(files, listFiles(d / "out-j8")) << label;
            for (const std::string& f : files)
                EXPECT_TRUE(readFile(d / "out-j1" / f) == readFile(d / "out-j8" / f)) << label << ": " << f;
            fs::remove_all(d / "out-j1");
            fs::remove_all(d / "out-j8");
        }
    }
}

}  // namespace

namespace {

std::string numbered(char letter, int n) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%d", letter, n);
    return name;
}

// Extracts the archive at -j1 and -j8 (the script's command given the
// option); the two runs must end alike: status, messages, and the same
// files with the same bytes. Returns the -j8 run.
RunResult extractsAsWithOneWorker(const fs::path& d, const std::string& archive, const std::string& shellStart,
                                  const std::string& label, const std::function<void()>& prepare) {
    std::vector<RunResult> runs;
    for (const char* j : {"-j1", "-j8"}) {
        prepare();
        const std::string script = shellStart + "exec '" + KYT_BINARY + "' x " + archive + " -y -tout " + j;
        runs.push_back(run(d, {"-c", script}, "", 60000, "/bin/sh"));
        fs::rename(d / "out", d / (std::string("out") + j));
    }
    EXPECT_EQ(runs[0].status, runs[1].status) << label << "\n" << runs[1].output;
    EXPECT_EQ(withoutMemoryLines(runs[0].output), withoutMemoryLines(runs[1].output)) << label;
    const std::vector<std::string> files = listFiles(d / "out-j1");
    EXPECT_EQ(files, listFiles(d / "out-j8")) << label;
    for (const std::string& f : files) {
        EXPECT_TRUE(readFile(d / "out-j1" / f) == readFile(d / "out-j8" / f)) << label << ": " << f;
        EXPECT_EQ(fs::last_write_time(d / "out-j1" / f), fs::last_write_time(d / "out-j8" / f)) << label << ": " << f;
    }
    fs::remove_all(d / "out-j1");
    fs::remove_all(d / "out-j8");
    return runs[0];
}

// Small files are made on threads of their own with workers: a file that
// cannot be written in the middle of a block (the file-size limit) ends the
// run as with one worker, none named after the failing one; one that
// replaces a file already there is made in turn.
TEST(Workers, FilesMadeAsideStopAtAFailingWriteAsWithOneWorker) {
    TempDir d;
    // Text throughout, so that the files after the failing one share its block.
    for (int i = 0; i < 40; ++i) {
        std::string text;
        for (int line = 0; line < (i == 23 ? 40000 : 80 + i); ++line) text += numbered('l', i) + " of a text\n";
        writeFile(d / "src" / (i % 3 == 0 ? "a" : "b") / numbered('f', 10 + i), text);
    }
    writeFile(d / "src" / "b" / "empty", std::string());
    ASSERT_EQ(run(d.path(), {"c", "small", "src", "-y", "-m1", "-j1", "-of"}).status, 0);
    for (const bool limited : {false, true}) {
        const char* label = limited ? "limited" : "unlimited";
        const RunResult r = extractsAsWithOneWorker(
            d.path(), "small", limited ? "ulimit -f 1000; trap '' XFSZ; " : "", label,
            [&] { writeFile(d / "out" / "src" / "a" / "f13", std::string("older")); });
        EXPECT_RUN(r, limited ? 1 : 0);
        if (limited) {
            EXPECT_NE(r.output.find("Cannot write out/src/b/f33: File too large."), std::string::npos) << r.output;
        }
    }
}

// Under a small descriptor limit the folders kept open are closed now and
// then and walked again; the tree comes out whole and alike either way.
TEST(Workers, ManyFoldersUnderASmallDescriptorLimit) {
    TempDir d;
    writeFile(d / "src" / "big" / "random", randomBytes(3 << 20, 3));   // several blocks: workers
    for (int i = 0; i < 450; ++i)
        writeFile(d / "src" / numbered('d', i % 15) / numbered('e', i) / numbered('f', i % 7),
                  randomBytes(100 + 7 * i, 11 + i));
    ASSERT_EQ(run(d.path(), {"c", "many", "src", "-y", "-m1", "-b1"}).status, 0);
    const RunResult r = extractsAsWithOneWorker(d.path(), "many", "ulimit -n 256; ", "limited", [] {});
    EXPECT_RUN(r, 0);
}

// Without their folders (-pn) entries share names: each later one replaces
// the earlier (-y), or is asked about, in entry order, as with one worker.
TEST(Workers, SharedNamesAreMadeInEntryOrder) {
    TempDir d;
    for (int i = 0; i < 60; ++i)
        writeFile(d / "src" / numbered('d', i % 4) / numbered('f', i % 15),
                  randomBytes(200 + 13 * i, 7 + i));
    ASSERT_EQ(run(d.path(), {"c", "shared", "src", "-y", "-m1", "-j1", "-of"}).status, 0);
    const RunResult r = extractsAsWithOneWorker(d.path(), "shared -pn", "", "shared", [] {});
    EXPECT_RUN(r, 0);
}

}  // namespace
