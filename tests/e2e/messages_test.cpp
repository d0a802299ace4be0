// What the listing and the reports say: whole names and true totals in the
// listing, what t and v checked, where damage and truncation were met, the
// system's reason for a failed write or folder, a declined volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/TextWidth.h"
#include "support.h"

using namespace e2e;

namespace {

// Expands result twice, so pass a stored RunResult and not a call to run(), which would start the
// program again. On a mismatch the program's whole output is printed with the two statuses.
#define EXPECT_RUN(result, expectedStatus) EXPECT_EQ((result).status, expectedStatus) << (result).output

// Searches both streams together, so a message is found whether it went to standard output or
// standard error.
bool has(const RunResult& r, const std::string& text) { return r.output.find(text) != std::string::npos; }

// getline drops the line feed, and text that ends in one gives no extra empty line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Display columns before the date of each listing line that holds it.
std::vector<size_t> dateColumns(const std::string& listing, const std::string& date) {
    std::vector<size_t> columns;
    for (const std::string& line : linesOf(listing)) {
        size_t at = line.find(date);
        // Measured in display columns, not bytes: a Japanese character takes three bytes in UTF-8
        // but two columns.
        if (at != std::string::npos) columns.push_back(platform::displayColumns(line.substr(0, at)));
    }
    return columns;
}

// Names of the listed entries, in archive order (the text before the size).
std::vector<std::string> listedNames(const std::string& listing, const std::string& date) {
    std::vector<std::string> names;
    for (const std::string& line : linesOf(listing)) {
        size_t at = line.find(date);
        if (at == std::string::npos) continue;
        std::string head = line.substr(0, at);
        // Cuts the size and its padding off the end, so "t/f1.txt      16 " becomes "t/f1.txt".
        // Names that themselves end in a digit, comma or space would lose that part; the tests use
        // names that end in a letter.
        head.erase(head.find_last_not_of(" 0123456789,") + 1);
        names.push_back(head);
    }
    return names;
}

constexpr int64_t kTime = 1577934000;   // 2020-01-02 03:00:00 UTC
const std::string kDate = "01/02/2020";

}  // namespace

TEST(Listing, WholeNamesOffATerminalInColumnsAndTotalsOfTheWholeArchive) {
    TempDir d;
    const std::string longPath = "t/a_name_that_is_much_longer_than_the_name_column_of_the_listing.txt";
    // Drops the leading "t/", as the files are written below that folder while the listing shows
    // the path.
    const std::string longName = longPath.substr(2);
    const std::vector<std::string> names = {longName, "日本語のファイル名.txt", "😀emoji.txt", "plain.txt"};
    for (const std::string& n : names) writeFile(d / "t" / n, std::string("x\n"));
    // Seven files of 16 bytes make 112; with the four files of 2 bytes above, the archive holds 11
    // files and 120 bytes, the totals expected below.
    for (char i = '1'; i <= '7'; ++i) {
        std::string name = "f0.txt";
        name[1] = i;
        writeFile(d / "t" / name, std::string(16, i));
    }
    // Gives each entry the same date, which is the mark that dateColumns and listedNames use to
    // tell entry lines from headings and totals.
    for (const auto& e : fs::directory_iterator(d / "t")) setTime(e.path(), kTime);
    ASSERT_EQ(run(d.path(), {"c", "a", "t"}).status, 0);

    RunResult all = run(d.path(), {"l", "a"});
    EXPECT_RUN(all, 0);
    EXPECT_TRUE(has(all, longPath)) << all.output;
    // Wide characters count two columns: the later columns stay aligned,
    // and only the long name pushes them right.
    std::vector<size_t> columns = dateColumns(all.output, kDate);
    std::vector<std::string> listed = listedNames(all.output, kDate);
    ASSERT_EQ(columns.size(), 11u) << all.output;
    ASSERT_EQ(listed.size(), 11u) << all.output;
    // Both vectors were collected from the same lines in the same order, so index i means one
    // entry in each.
    for (size_t i = 0; i < listed.size(); ++i) {
        if (listed[i] != longPath) {
            // The date starts after 57 columns in each row but one, whether the name is plain
            // ASCII, Japanese or an emoji. The long path has 68 characters, which is already more
            // than 57, so its row is left out.
            EXPECT_EQ(columns[i], 42u + 1 + 13 + 1) << listed[i] << "\n" << all.output;
        }
    }
    EXPECT_TRUE(has(all, "11 files, 120 bytes")) << all.output;

    // A pattern lists fewer, but the archive's totals stay whole.
    RunResult one = run(d.path(), {"l", "a", "t/f3.txt"});
    EXPECT_RUN(one, 0);
    EXPECT_TRUE(has(one, "1 files listed, 16 bytes")) << one.output;
    EXPECT_TRUE(has(one, "11 files, 120 bytes")) << one.output;
    RunResult x = run(d.path(), {"x", "a", "t/f3.txt", "-tout", "-y"});
    EXPECT_RUN(x, 0);
    EXPECT_TRUE(has(x, "1 of 11 entries selected, 16 of 120 bytes.")) << x.output;
    // Without a pattern the summary takes its shorter form, with no "of" and no word about a
    // selection.
    RunResult xAll = run(d.path(), {"x", "a", "-tall", "-y"});
    EXPECT_RUN(xAll, 0);
    EXPECT_TRUE(has(xAll, "11 entries, 120 bytes.")) << xAll.output;
}

TEST(Reports, TestAndVerifySayWhatTheyChecked) {
    TempDir d;
    makeMixedTree(d / "src");
    ASSERT_EQ(run(d.path(), {"c", "a", "src"}).status, 0);
    RunResult t = run(d.path(), {"t", "a"});
    EXPECT_RUN(t, 0);
    EXPECT_TRUE(has(t, "Testing the stored checksums; the data is not decoded")) << t.output;
    EXPECT_TRUE(has(t, "Test passed: all stored checksums match (the data was not decoded")) << t.output;
    // The stem catches both "Verifying" and "Verify": a test that decodes nothing must not read
    // like a verification.
    EXPECT_FALSE(has(t, "Verif")) << t.output;
    RunResult v = run(d.path(), {"v", "a"});
    EXPECT_RUN(v, 0);
    EXPECT_TRUE(has(v, "Verifying: every block is decoded and its data checked")) << v.output;
    EXPECT_TRUE(has(v, "Verify passed: every block was decoded and its data checked")) << v.output;
    EXPECT_FALSE(has(v, "Test passed")) << v.output;
}

// Two entries of exactly one block each: a damaged second block leaves the
// first extracted and names the second.
TEST(Reports, DamageNamesTheBlockTheEntryAndTheCounts) {
    TempDir d;
    // Random bytes do not compress, so the two blocks take about equal space in the archive, and
    // an offset into the file tells which block it hits.
    writeFile(d / "one.bin", randomBytes(1048575, 1));
    writeFile(d / "two.bin", randomBytes(1048575, 2));
    setTime(d / "one.bin", kTime);
    setTime(d / "two.bin", kTime);
    ASSERT_EQ(run(d.path(), {"c", "a", "one.bin", "two.bin", "-b1", "-ad", "-on"}).status, 0);
    // The archive order is read from the listing instead of being assumed from the command line;
    // order[1] is the entry in the second block.
    std::vector<std::string> order = listedNames(run(d.path(), {"l", "a"}).output, kDate);
    ASSERT_EQ(order.size(), 2u);
    std::vector<uint8_t> bytes = readFile(d / "a.KYT");
    // The archive is about 2.1 million bytes long, so three quarters lies near 1.57 million, in
    // the middle of the second block. Flipping one bit there leaves the directory and the first
    // block whole.
    bytes[bytes.size() * 3 / 4] ^= 0x10;
    writeFile(d / "bad.KYT", bytes);

    RunResult x = run(d.path(), {"x", "bad", "-tout", "-y"});
    EXPECT_RUN(x, 1);
    // Either wording will do, because a flipped bit may break the decoding itself or show only
    // when the checksum is compared.
    EXPECT_TRUE(has(x, "damaged in block 2.") || has(x, "Checksum error in block 2.")) << x.output;
    EXPECT_TRUE(has(x, "Extraction stopped at block 2, in " + order[1] + ". Entries extracted: 1, not extracted: 1."))
        << x.output;
    // The entry before the damage must be complete on disk even though the run ended with status
    // 1.
    EXPECT_EQ(readFile(d / "out" / order[0]), readFile(d / order[0]));
    for (const char* command : {"t", "v"}) {
        RunResult r = run(d.path(), {command, "bad"});
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(has(r, "damaged in block 2.") || has(r, "Checksum error in block 2.")) << command << r.output;
    }
    EXPECT_TRUE(has(run(d.path(), {"v", "bad"}), "First entry affected: " + order[1] + ".")) << x.output;

    // Only the second block's stored checksum is wrong: with -ic every entry
    // is written, and the report names the one the bad block holds.
    bytes = readFile(d / "a.KYT");
    // The bytes were read afresh from the intact archive, so this flip, in the sixth byte from the
    // end, is the only damage. The data still decodes correctly.
    bytes[bytes.size() - 6] ^= 0x10;
    writeFile(d / "sum.KYT", bytes);
    RunResult goOn = run(d.path(), {"x", "sum", "-tgo", "-y", "-ic"});
    EXPECT_RUN(goOn, 1);
    // The line feed inside the searched text also checks that the entry's name follows directly on
    // the line after the error.
    EXPECT_TRUE(has(goOn, "Checksum error in block 2.\nFirst entry affected: " + order[1] + ".")) << goOn.output;
    // Status 1 reports the bad checksum, yet both files are there.
    EXPECT_EQ(listFiles(d / "go").size(), 2u);
}

TEST(Reports, TruncatedArchiveSaysSo) {
    TempDir d;
    makeMixedTree(d / "src");
    ASSERT_EQ(run(d.path(), {"c", "a", "src", "-b1"}).status, 0);
    std::vector<uint8_t> archive = readFile(d / "a.KYT");
    struct Cut {
        size_t keep;
        const char* where;
    };
    // Each cut keeps a number of bytes from the start and expects the message for the part where
    // the archive then stops: 8 bytes end in the directory, half of it in a block, and all but 2
    // bytes in the end record.
    const Cut cuts[] = {
        {8, "ends early, inside its directory"},
        {archive.size() / 2, "ends early, inside block"},
        {archive.size() - 2, "ends early, at its end record"},
    };
    for (const Cut& cut : cuts) {
        writeFile(d / "cut.KYT", std::vector<uint8_t>(archive.begin(), archive.begin() + cut.keep));
        for (const char* command : {"l", "t", "v", "x"}) {
            // Listing is tried with the 8-byte cut alone, since the longer cuts leave the
            // directory complete.
            if (std::string(command) == "l" && cut.keep > 8) continue;
            std::vector<std::string> args = {command, "cut"};
            if (std::string(command) == "x") args.insert(args.end(), {"-tout", "-y"});
            RunResult r = run(d.path(), args);
            EXPECT_RUN(r, 1);
            EXPECT_TRUE(has(r, cut.where) && has(r, "truncated")) << command << " " << cut.keep << "\n" << r.output;
            // The extraction must blame the archive and not a file or folder it was about to make.
            EXPECT_FALSE(has(r, "Cannot create")) << r.output;
        }
    }
}

TEST(Reports, FolderThatCannotBeCreatedGivesTheReason) {
    TempDir d;
    writeFile(d / "s" / "f.txt", std::string("text\n"));
    ASSERT_EQ(run(d.path(), {"c", "a", "s"}).status, 0);
    // A file stands where the target or an entry's folder must go.
    writeFile(d / "file", std::string("in the way"));
    // writeFile makes the folder out as well, so the target itself is usable and the failure comes
    // one level down, at the entry's folder s.
    writeFile(d / "out" / "s", std::string("in the way"));
    RunResult target = run(d.path(), {"x", "a", "-tfile", "-y"});
    EXPECT_RUN(target, 1);
    EXPECT_TRUE(has(target, "Cannot create the folder file: File exists.")) << target.output;
    RunResult entry = run(d.path(), {"x", "a", "-tout", "-y"});
    EXPECT_RUN(entry, 1);
    EXPECT_TRUE(has(entry, "Cannot create the folder out/s: File exists.")) << entry.output;
    // A folder that cannot be made must not be reported as damage to the archive.
    EXPECT_FALSE(has(entry, "damaged")) << entry.output;
    if (geteuid() != 0) {   // permissions do not hold back the superuser
        fs::create_directories(d / "locked");
        // Read and execute let the child change into the folder, but without write permission it
        // cannot create s there.
        fs::permissions(d / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        RunResult locked = run(d / "locked", {"x", "../a", "-y"});
        // Restored before the checks, so the folder is writable again whatever their outcome.
        fs::permissions(d / "locked", fs::perms::owner_all);
        EXPECT_RUN(locked, 1);
        EXPECT_TRUE(has(locked, "Cannot create the folder s: Permission denied.")) << locked.output;
    }
}

TEST(Reports, ArchiveThatCannotBeOpenedOrMadeGivesTheReason) {
    TempDir d;
    writeFile(d / "f.txt", std::string("text\n"));
    // A folder already has the name that the command "c dir" would give its archive.
    fs::create_directories(d / "dir.KYT");
    RunResult open = run(d.path(), {"l", "none"});
    EXPECT_RUN(open, 1);
    EXPECT_TRUE(has(open, "Cannot open the archive none.KYT: No such file or directory.")) << open.output;
    RunResult directory = run(d.path(), {"c", "dir", "f.txt", "-y"});
    EXPECT_RUN(directory, 1);
    EXPECT_TRUE(has(directory, "Cannot create or replace the archive dir.KYT: Is a directory.")) << directory.output;
    // The parent folder no/such does not exist, and the expected error shows that it is not
    // created along the way.
    RunResult missing = run(d.path(), {"c", "no/such/a", "f.txt"});
    EXPECT_RUN(missing, 1);
    EXPECT_TRUE(has(missing, "Cannot create or replace the archive no/such/a.KYT: No such file or directory."))
        << missing.output;
}

TEST(Reports, HiddenCipherIsNamedOnceFound) {
    TempDir d;
    writeFile(d / "f.txt", std::string("secret text\n"));
    // The password is given twice when the archive is created and once when it is read, hence the
    // two lines here and the single line below.
    ASSERT_EQ(run(d.path(), {"c", "h", "f.txt", "-cs", "-s"}, "pw\npw\n").status, 0);
    RunResult x = run(d.path(), {"x", "h", "-tout", "-y"}, "pw\n");
    EXPECT_RUN(x, 0);
    // The two messages belong together: first that the archive does not name its cipher, then
    // which one it turned out to be.
    EXPECT_TRUE(has(x, "encrypted with a cipher it does not name")) << x.output;
    EXPECT_TRUE(has(x, "The hidden cipher is Serpent.")) << x.output;
    EXPECT_FALSE(has(x, "Unknown")) << x.output;
    RunResult i = run(d.path(), {"i", "h"}, "pw\n");
    EXPECT_RUN(i, 0);
    EXPECT_TRUE(has(i, "Cipher:           Serpent, not named in the archive")) << i.output;
}

TEST(Reports, InfoAfterACancelledPasswordStartsItsLineAnew) {
    TempDir d;
    writeFile(d / "f.txt", std::string("text\n"));
    ASSERT_EQ(run(d.path(), {"c", "e", "f.txt", "-ca"}, "pw\npw\n").status, 0);
    RunResult i = run(d.path(), {"i", "e"});   // input ends: no password
    EXPECT_RUN(i, 1);
    EXPECT_TRUE(has(i, "Cancelled.\n")) << i.output;
    // The leading line feed is the point of this check: the next item must start a line of its own
    // and not continue the line of the cancelled prompt.
    EXPECT_TRUE(has(i, "\nArchive CRC16")) << i.output;
}

// A file-size limit makes writes fail with the system's "File too large".
TEST(Reports, WriteErrorGivesTheSystemsReason) {
    TempDir d;
    // Random data keeps the archive near 3,000,000 bytes too, so both extracting and creating run
    // into the limit.
    writeFile(d / "big.bin", randomBytes(3000000, 5));
    ASSERT_EQ(run(d.path(), {"c", "big", "big.bin", "-m1"}).status, 0);
    auto limited = [&](const std::string& arguments) {
        // The limit counts units of 512 or 1024 bytes depending on the shell, at most 1,024,000
        // bytes in all. Going past it raises SIGXFSZ, which would kill the program; an ignored
        // signal stays ignored across exec, so the write fails with an error instead. exec also
        // keeps the process id, so status and timeout apply to kyt itself.
        std::string script = "ulimit -f 1000; trap '' XFSZ; exec '" + std::string(KYT_BINARY) + "' " + arguments;
        return run(d.path(), {"-c", script}, "", 60000, "/bin/sh");
    };
    RunResult x = limited("x big -tout -y");
    EXPECT_RUN(x, 1);
    EXPECT_TRUE(has(x, "Cannot write out/big.bin: File too large.")) << x.output;
    // A file that was written only in part counts as not extracted.
    EXPECT_TRUE(has(x, "in big.bin. Entries extracted: 0, not extracted: 1.")) << x.output;
    RunResult c = limited("c again big.bin -y");
    EXPECT_RUN(c, 1);
    EXPECT_TRUE(has(c, "Error writing the archive: File too large.")) << c.output;
    // The failed create must leave no partial archive under the final name.
    EXPECT_FALSE(fs::exists(d / "again.KYT"));
}

TEST(Reports, DeclinedVolumeEndsTheCreateWithThatReason) {
    TempDir d;
    // Random data does not shrink, so the archive needs a further volume and the question is
    // asked.
    writeFile(d / "mid.bin", randomBytes(200000, 6));
    RunResult c = run(d.path(), {"c", "v", "mid.bin", "-u64"});   // input ends: the question is answered no
    EXPECT_RUN(c, 1);
    EXPECT_TRUE(has(c, "The volume v.000 was declined: the archive was not completed.")) << c.output;
    // A refusal is the user's choice and must not appear as a write failure.
    EXPECT_FALSE(has(c, "Error writing")) << c.output;
    EXPECT_FALSE(fs::exists(d / "v.KYT"));
}
