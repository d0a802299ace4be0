#pragma once
// Splits an archive stream over volume files of a fixed size and joins them
// again, asking the user before each further volume.
#include <cstdint>
#include <functional>
#include <string>
#include "stream/DataPipe.h"

class DiskIO;

class MultiVolume : public DataPipe {
public:
    // Asked before each volume switch; non-zero: go on, zero: stop.
    class UserQuery {
    public:
        virtual int32_t confirmVolume(const char* fileName) = 0;
    protected:
        ~UserQuery() = default;
    };

    MultiVolume(DiskIO& disk, int32_t mode, uint32_t volumeBytes, const char* name,
                const uint8_t* signature, uint32_t signatureLength);
    ~MultiVolume() override;

    int32_t sync() override;
    uint32_t read(void* buffer, uint32_t length) override;
    uint32_t write(const void* buffer, uint32_t length) override;
    int32_t getByte() override;
    void putByte(int32_t value) override;
    uint32_t status() override;
    uint64_t tell(uint64_t ahead) override;
    void finish() override;
    void clearStatus() override;

    const char* currentName() const;
    uint32_t volumesFor(uint64_t bytes) const;
    void setQuery(UserQuery* userQuery) { query = userQuery; }
    // Writing: each further volume is created (never opened through an
    // existing file or link) under its name followed by suffix, and
    // beforeCreate(k) is called before volume k (0 for the second file) is.
    void setTemporaryNames(const std::string& suffix, std::function<void(uint32_t)> beforeCreate);
    // Further volume files opened so far (the first file not counted).
    uint32_t volumesStarted() const { return volumesOpened; }
    // File name of further volume k (0 for the second file): the text after
    // the name's last '.' replaced by k with at least three digits.
    static std::string volumeName(const std::string& archiveName, uint32_t k);

private:
    uint32_t nextVolume();

    DiskIO& disk;
    uint32_t signatureLength;
    uint32_t volumeBytes;
    uint32_t volumeIndex = 0;
    uint32_t inVolume = 0;
    size_t extensionPosition = 0;
    std::string name;
    std::string signature;
    UserQuery* query = nullptr;
    uint32_t volumesOpened = 0;
    std::string temporarySuffix;
    std::function<void(uint32_t)> announceCreate;
};
