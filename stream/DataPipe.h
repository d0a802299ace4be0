#pragma once
// The byte stream every archive and file byte passes through. Streams are
// stacked into chains; each layer implements the same ten operations.
#include <cstdint>

class DataPipe {
public:
    enum : uint32_t {
        StatusIoError = 0x01,
        StatusNotOpen = 0x02,
        StatusVolumeOpenFailed = 0x10,
        StatusVolumeMismatch = 0x20,
        StatusVolumeDeclined = 0x40,
    };

    explicit DataPipe(int32_t streamMode) : mode(streamMode) {}
    DataPipe(const DataPipe&) = delete;
    DataPipe& operator=(const DataPipe&) = delete;

    // Virtual operations, in slot order.
    virtual ~DataPipe() = default;
    virtual int32_t sync() = 0;
    virtual uint32_t read(void* buffer, uint32_t length) = 0;
    virtual uint32_t write(const void* buffer, uint32_t length) = 0;
    virtual int32_t getByte() = 0;
    virtual void putByte(int32_t value) = 0;
    virtual uint32_t status() = 0;
    virtual uint64_t tell(uint64_t ahead) { return transferred + ahead; }
    virtual void finish() {}
    virtual void clearStatus() { flags = 0; }

    uint32_t flags = 0;
    uint64_t transferred = 0;
    int32_t mode;
};

// Reads n bytes with getByte and compares them with expected; always reads
// all n bytes. True when any byte differs.
bool streamDiffers(DataPipe& stream, const uint8_t* expected, uint32_t n);
