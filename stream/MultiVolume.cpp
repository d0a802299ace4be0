#include "stream/MultiVolume.h"

#include <algorithm>
#include <cstdio>

#include "platform/FileSystem.h"
#include "stream/DiskIO.h"

namespace {
void appendVolumeNumber(std::string& name, uint32_t k) {
    char number[16];
    std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(k));
    name += number;
}
}  // namespace

std::string MultiVolume::volumeName(const std::string& archiveName, uint32_t k) {
    size_t dot = archiveName.rfind('.');
    std::string result = dot == std::string::npos ? archiveName : archiveName.substr(0, dot + 1);
    appendVolumeNumber(result, k);
    return result;
}

MultiVolume::MultiVolume(DiskIO& diskIO, int32_t streamMode, uint32_t bytesPerVolume, const char* archiveName,
                         const uint8_t* signatureBytes, uint32_t signatureSize)
    : DataPipe(streamMode),
      disk(diskIO),
      signatureLength(signatureSize),
      volumeBytes(bytesPerVolume),
      name(archiveName),
      signature(reinterpret_cast<const char*>(signatureBytes), signatureSize) {
    size_t dot = name.rfind('.');
    extensionPosition = dot == std::string::npos ? name.size() : dot + 1;
    inVolume = static_cast<uint32_t>(disk.tell(0));
    // A volume must have room for data after its signature; otherwise no
    // transfer could ever make progress.
    if (volumeBytes <= signatureLength) flags |= StatusIoError;
}

MultiVolume::~MultiVolume() = default;

int32_t MultiVolume::sync() { return disk.sync(); }

uint32_t MultiVolume::nextVolume() {
    if (flags != 0 || inVolume < volumeBytes) return flags;

    name.resize(extensionPosition);
    appendVolumeNumber(name, volumeIndex);
    ++volumeIndex;

    disk.close();
    if (query != nullptr && query->confirmVolume(name.c_str()) == 0) {
        flags |= StatusVolumeDeclined;
        return flags;
    }
    // A volume written over an older, longer file must not keep its stale tail.
    const std::string path = platform::nativePath(name);
    int32_t opened;
    if (mode != 1) {
        opened = disk.open(path.c_str());
    } else if (temporarySuffix.empty()) {
        opened = disk.openTruncated(path.c_str());
    } else {
        if (announceCreate) announceCreate(volumeIndex - 1);
        opened = disk.createExclusive((path + temporarySuffix).c_str());
    }
    if (opened != 0) {
        flags |= StatusVolumeOpenFailed;
        return flags;
    }
    ++volumesOpened;
    if (mode == 0) {
        for (uint32_t i = 0; i < signatureLength; ++i) {
            int32_t c = disk.getByte();
            if ((disk.status() & StatusIoError) != 0 || static_cast<uint8_t>(c) != static_cast<uint8_t>(signature[i])) {
                flags |= StatusVolumeMismatch;
                break;
            }
        }
    } else {
        disk.write(signature.data(), signatureLength);
    }
    transferred += inVolume;
    inVolume = signatureLength;
    return flags;
}

uint32_t MultiVolume::write(const void* buffer, uint32_t length) {
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    uint32_t total = 0;
    while (length > 0) {
        if (status() != 0) break;
        if (inVolume >= volumeBytes && nextVolume() != 0) break;
        uint32_t k = std::min(length, volumeBytes - inVolume);
        total += disk.write(data, k);
        inVolume += k;
        data += k;
        length -= k;
    }
    return total;
}

uint32_t MultiVolume::read(void* buffer, uint32_t length) {
    if (length == 0) return 0;
    if (status() != 0) return 0;
    if (inVolume >= volumeBytes && nextVolume() != 0) return 0;
    if (inVolume >= volumeBytes) {
        flags |= StatusIoError;
        return 0;
    }
    uint32_t got = disk.read(buffer, std::min(length, volumeBytes - inVolume));
    inVolume += got;
    // A volume that ends before its full size is damaged or truncated: end the
    // read instead of asking the same file again and again.
    if (got == 0) flags |= StatusIoError;
    return got;
}

int32_t MultiVolume::getByte() {
    if (inVolume >= volumeBytes) nextVolume();
    ++inVolume;
    return disk.getByte();
}

void MultiVolume::putByte(int32_t value) {
    if (inVolume >= volumeBytes) nextVolume();
    ++inVolume;
    disk.putByte(value);
}

uint32_t MultiVolume::status() { return disk.status() | flags; }

// The bottom position once `ahead` more bytes are written: the bytes that
// do not fit into the current volume fill further volumes of
// volumeBytes - signatureLength data bytes each, and each of those adds its
// signature. A volume filled exactly starts no further one.
uint64_t MultiVolume::tell(uint64_t ahead) {
    uint64_t room = inVolume < volumeBytes ? volumeBytes - inVolume : 0;
    if (ahead > room && volumeBytes > signatureLength) {
        uint64_t perVolume = volumeBytes - signatureLength;
        uint64_t further = (ahead - room + perVolume - 1) / perVolume;
        ahead += further * signatureLength;
    }
    return disk.tell(ahead);
}

void MultiVolume::finish() { disk.finish(); }

void MultiVolume::clearStatus() {
    flags = 0;
    disk.clearStatus();
}

void MultiVolume::setTemporaryNames(const std::string& suffix, std::function<void(uint32_t)> beforeCreate) {
    temporarySuffix = suffix;
    announceCreate = std::move(beforeCreate);
}

const char* MultiVolume::currentName() const { return name.c_str(); }

uint32_t MultiVolume::volumesFor(uint64_t bytes) const {
    return volumeBytes == 0 ? 1 : static_cast<uint32_t>(bytes / volumeBytes + 1);
}
