/*
 * Serves one run of bytes made of the first fileSize_ bytes of an open file followed by tail_ from
 * memory. Window gives a pointer to a range, mapping a large one that lies within the file and
 * copying others into copy_ through Read; ReadAll copies everything. The object owns its
 * descriptor and at most one mapping, and each Window call drops the previous mapping, so a
 * returned pointer must not be used after the next call.
 */
#include "core/FileBytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tavrel {

TFileBytes::~TFileBytes() {
    Unmap();
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with descriptor -1 and no mapping, so its destructor neither closes nor
// unmaps what moved here.
TFileBytes::TFileBytes(TFileBytes&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      fileSize_(std::exchange(other.fileSize_, 0)),
      tail_(std::move(other.tail_)),
      map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)),
      copy_(std::move(other.copy_)),
      sizeChecked_(other.sizeChecked_) {}

TFileBytes& TFileBytes::operator=(TFileBytes&& other) noexcept {
    if (this != &other) {
        Unmap();
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        fileSize_ = std::exchange(other.fileSize_, 0);
        tail_ = std::move(other.tail_);
        map_ = std::exchange(other.map_, nullptr);
        mapSize_ = std::exchange(other.mapSize_, 0);
        copy_ = std::move(other.copy_);
        sizeChecked_ = other.sizeChecked_;
    }
    return *this;
}

void TFileBytes::Unmap() {
    if (map_) ::munmap(map_, mapSize_);
    map_ = nullptr;
    mapSize_ = 0;
}

const char* TFileBytes::Window(uint64_t offset, size_t size) {
    Unmap();
    // Comparing by subtraction, after offset is known to be in range, avoids the overflow that
    // offset + size could have.
    if (offset > Size() || size > Size() - offset) return nullptr;
    if (!sizeChecked_) {
        // A mapping past the file's end faults when read: the file must
        // hold what it is said to.
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < fileSize_) return nullptr;
        sizeChecked_ = true;
    }
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // Small windows, and the last one with the tail, are copied.
    if (size >= 64 * 1024 && offset + size <= fileSize_) {
        // mmap needs a page-aligned offset. With 4096-byte pages, offset 10000 and size 70000 map
        // 71808 bytes from 8192, and the result points 1808 bytes in.
        const uint64_t start = offset & ~(page - 1);
        const size_t length = static_cast<size_t>(offset + size - start);
        // Its pages are read in at once, not a fault at a time.
        void* m = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(start));
        if (m != MAP_FAILED) {
            map_ = m;
            mapSize_ = length;
            return static_cast<const char*>(m) + (offset - start);
        }
    }
    copy_.resize(size);
    return Read(offset, size, copy_.data()) ? copy_.data() : nullptr;
}

bool TFileBytes::Read(uint64_t offset, size_t size, char* out) const {
    if (offset > Size() || size > Size() - offset) return false;
    // With fileSize_ 100, reading 25 bytes at 90 takes 10 from the file, then 15 from the start of
    // tail_.
    while (size > 0 && offset < fileSize_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size, fileSize_ - offset));
        const ssize_t n = ::pread(fd_, out, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A file cut short under our feet is a failure, not an end.
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    if (size > 0) std::memcpy(out, tail_.data() + (offset - fileSize_), size);
    return true;
}

std::string TFileBytes::ReadAll() const {
    if (Size() > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
    std::string bytes(static_cast<size_t>(Size()), '\0');
    if (!Read(0, bytes.size(), bytes.data())) throw std::runtime_error("the message's file could not be read back");
    return bytes;
}

}  // namespace tavrel
