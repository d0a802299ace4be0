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
#include <algorithm>
#include <vector>
#include <string>
#include <system_error>

#include "archive/Settings.h"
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

int runCommand(int command, const std::string& archive, const std::string& target, bool volumes = false) {
    Options options;
    options.command = command;
    options.archiveName = archive;
    options.assumeYes = 1;
    options.versionHandOff = 0;
    options.bufferSize = command == CommandExtract ? 65536 : 0;
    if (command == CommandInfo) options.verbose = 2;
    if (!target.empty()) options.targetDir = target;
    SilentUI ui(volumes);
    KYTArchiver::Decoder reader(ui, options);
    return reader.run();
}

void writeFile(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(file.good());
}

// Runs every reading command on input.KYT (and its volumes) and checks that
// extraction stayed in its folder.
void readAll(const fs::path& folder, bool volumes, const std::vector<std::string>& volumeNames) {
    const fs::path archive = folder / "input.KYT";
    const fs::path out = folder / "out";
    for (int command : {CommandList, CommandInfo, CommandTest, CommandVerify})
        runCommand(command, archive.string(), "", volumes);
    runCommand(CommandExtract, archive.string(), out.string() + "/", volumes);

    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        bool known = name == "input.KYT" || name == "out";
        for (const std::string& v : volumeNames) known = known || name == v;
        if (!known) {
            std::fprintf(stderr, "extraction wrote outside its target: %s\n", name.c_str());
            std::abort();
        }
    }
    clearFolder(out);
}

}  // namespace

int readerEntry(const uint8_t* data, size_t size) {
    const fs::path& folder = workFolder();
    writeFile(folder / "input.KYT", data, size);
    readAll(folder, false, {});
    return 0;
}

// A multi-volume archive: the parameter byte sets the volume size (bits 0-6,
// 6 to 2038 bytes); bit 7 takes each further volume's 5-byte signature from
// the input instead of writing the right one. The rest of the input is the
// archive stream, cut into input.KYT, input.000, input.001, ...
int volumesEntry(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t parameters = data[0];
    const size_t volumeBytes = 6 + static_cast<size_t>(parameters & 0x7F) * 16;
    const bool forgedSignatures = (parameters & 0x80) != 0;
    ++data;
    --size;
    const fs::path& folder = workFolder();
    std::vector<std::string> names;
    size_t first = std::min(size, volumeBytes);
    writeFile(folder / "input.KYT", data, first);
    size_t at = first;
    static const uint8_t signature[5] = {'K', 'Y', 'T', 0, 0};
    for (uint32_t k = 0; at < size && k < 1000; ++k) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "input.%03u", k);
        names.push_back(suffix);
        std::vector<uint8_t> volume;
        if (!forgedSignatures) volume.assign(signature, signature + 5);
        const size_t take = std::min(size - at, volumeBytes - volume.size());
        volume.insert(volume.end(), data + at, data + at + take);
        at += take;
        writeFile(folder / suffix, volume.data(), volume.size());
    }
    readAll(folder, true, names);
    for (const std::string& n : names) fs::remove(folder / n);
    return 0;
}

}  // namespace fuzz
