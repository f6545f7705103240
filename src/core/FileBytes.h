// A binary message's bytes that lie in a file, then a short tail held in
// memory.  A scanned document of many pages is hundreds of megabytes: it is
// read from its file a frame at a time as it leaves, and nobody holds it
// whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

class TFileBytes {
public:
    TFileBytes() = default;
    // Takes fd; the message is the file's first size bytes.  Nobody may cut
    // the file short while it is sent (its pages are mapped): the scan's is
    // unlinked as soon as it is made, so only its holder has it.
    TFileBytes(int fd, uint64_t size) : fd_(fd), fileSize_(size) {}
    ~TFileBytes();
    TFileBytes(TFileBytes&& other) noexcept;
    TFileBytes& operator=(TFileBytes&& other) noexcept;
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;

    uint64_t Size() const { return fileSize_ + tail_.size(); }
    // Bytes that follow the file's (a reply's id).
    void Append(std::string_view tail) { tail_.append(tail); }
    // Copies size bytes from offset into out; false when the file could not
    // be read (or the range passes the end).
    bool Read(uint64_t offset, size_t size, char* out) const;
    // The whole message in memory; raises std::runtime_error when the file
    // cannot be read, std::bad_alloc when it does not fit.
    std::string ReadAll() const;
    // The bytes from offset on, size of them, valid until the next call (or
    // the end of this object); null when the file cannot be read.  Mapped
    // where they lie in the file: the sender reads the file's pages where
    // they are, no copy made.
    const char* Window(uint64_t offset, size_t size);

private:
    void Unmap();

    int fd_ = -1;
    uint64_t fileSize_ = 0;
    std::string tail_;
    // The window last given: a mapping, or a copy.
    void* map_ = nullptr;
    size_t mapSize_ = 0;
    std::string copy_;
    bool sizeChecked_ = false;
};

}  // namespace tavrel
