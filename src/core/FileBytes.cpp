#include "core/FileBytes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tavrel {

TFileBytes::~TFileBytes() {
    if (fd_ >= 0) ::close(fd_);
}

TFileBytes::TFileBytes(TFileBytes&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), fileSize_(std::exchange(other.fileSize_, 0)), tail_(std::move(other.tail_)) {}

TFileBytes& TFileBytes::operator=(TFileBytes&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        fileSize_ = std::exchange(other.fileSize_, 0);
        tail_ = std::move(other.tail_);
    }
    return *this;
}

bool TFileBytes::Read(uint64_t offset, size_t size, char* out) const {
    if (offset > Size() || size > Size() - offset) return false;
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
