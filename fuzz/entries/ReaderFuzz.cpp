// The whole reader: the input is written as an archive file into a private
// temporary folder and read with the list, info, test, verify and extract
// commands (password fixed, every question answered yes, no volume
// continued). Extraction goes to a folder below it, and nothing may appear
// beside that folder and the archive.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/Options.h"
#include "archive/Reader.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"

namespace fuzz {

namespace {

namespace fs = std::filesystem;

const fs::path& workFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "kyt-fuzz-reader-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        fs::path made(pattern);
        // Removes the folder when the process ends normally.
        static struct Remover {
            fs::path p;
            ~Remover() {
                std::error_code ec;
                fs::remove_all(p, ec);
            }
        } remover{made};
        return made;
    }();
    return folder;
}

// Extracted files may be read-only; make everything removable first.
void clearFolder(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return;
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(p, ec);
}

int runCommand(int command, const std::string& archive, const std::string& target) {
    Options options;
    options.command = command;
    options.archiveName = archive;
    options.assumeYes = 1;
    options.versionHandOff = 0;
    options.bufferSize = command == CommandExtract ? 65536 : 0;
    if (command == CommandInfo) options.verbose = 2;
    if (!target.empty()) options.targetDir = target;
    SilentUI ui;
    KYTArchiver::Decoder reader(ui, options);
    return reader.run();
}

}  // namespace

int readerEntry(const uint8_t* data, size_t size) {
    const fs::path& folder = workFolder();
    const fs::path archive = folder / "input.KYT";
    const fs::path out = folder / "out";
    {
        std::ofstream file(archive, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(file.good());
    }
    for (int command : {CommandList, CommandInfo, CommandTest, CommandVerify}) runCommand(command, archive.string(), "");
    runCommand(CommandExtract, archive.string(), out.string() + "/");

    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (name != "input.KYT" && name != "out") {
            std::fprintf(stderr, "extraction wrote outside its target: %s\n", name.c_str());
            std::abort();
        }
    }
    clearFolder(out);
    return 0;
}

}  // namespace fuzz
