/*
 * Moves bytes between memory, files and ranges of other streams, with failures raised as
 * EStreamError. The exact-count helpers loop over each stream's own Read and Write, which may move
 * fewer bytes than asked, and CopyFrom builds on them. A window stores only its bounds and asks
 * its source for everything else, so a seek or read through one window changes where a sibling
 * over the same source reads next.
 */
#include "core/KivFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

// Spool files and file-backed windows pass 2 GiB (the build asks for large-file support).
static_assert(sizeof(off_t) == 8, "64-bit file offsets needed");

namespace tavrel {

namespace {

// Reads errno itself, so it has to be called straight after the failed system call.
[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
    throw EStreamError(what + " " + path + ": " + std::strerror(errno));
}

// Tests for overflow before adding, since signed overflow is undefined. A negative sum is let
// through: base 10 with offset -15 gives -5, and refusing it is left to the stream that is finally
// moved.
int64_t Resolve(int64_t base, int64_t offset) {
    if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset))
        throw EStreamError("Invalid stream position");
    return base + offset;
}

}  // namespace

// --- TStream ---------------------------------------------------------------

int64_t TStream::Write(const void*, int64_t) { throw EStreamError("Stream write not supported"); }

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

// On failure the bytes read so far stay in the buffer and the position stays advanced; nothing is
// rolled back.
void TStream::ReadBuffer(void* buffer, int64_t count) {
    auto* out = static_cast<char*>(buffer);
    while (count > 0) {
        int64_t n = Read(out, count);
        // Zero counts as failure here, since the end of the stream came before count was met and
        // the loop would otherwise never finish.
        if (n <= 0) throw EStreamError("Stream read error");
        out += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    const auto* in = static_cast<const char*>(buffer);
    while (count > 0) {
        int64_t n = Write(in, count);
        if (n <= 0) throw EStreamError("Stream write error");
        in += n;
        count -= n;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    // Zero means everything, so a caller with a computed length that may be zero has to skip the
    // call itself.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    if (count <= 0) return 0;
    // A memory-backed source goes out in one write, straight from its buffer.
    if (auto mem = source.Memory()) {
        const int64_t pos = source.Position();
        // Compared by subtraction so that pos + count cannot overflow. A position past the end
        // makes the right side negative and fails too. The check comes before the write, so a
        // source that is too short leaves this stream untouched.
        if (pos < 0 || count > static_cast<int64_t>(mem->size()) - pos) throw EStreamError("Stream read error");
        WriteBuffer(mem->data() + pos, count);
        // The bytes were taken from the view without a Read, so the source is moved on by hand to
        // end where the chunked path would leave it.
        source.Seek(count, TSeekOrigin::Current);
        return count;
    }
    // At most 1 MiB is held at a time: 2.5 MiB goes out as 1, 1 and 0.5 MiB. If the source ends
    // early, the chunks already written stay written.
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    int64_t left = count;
    while (left > 0) {
        int64_t chunk = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
        source.ReadBuffer(buf.data(), chunk);
        WriteBuffer(buf.data(), chunk);
        left -= chunk;
    }
    return count;
}

// --- TMemoryStream ---------------------------------------------------------

TMemoryStream::TMemoryStream(TBinaryPayload payload) : payload_(std::move(payload)) {
    // A null payload leaves the view empty, giving a stream of size 0. Otherwise the view points
    // into the payload, which payload_ holds for as long as the stream lives.
    if (payload_) bytes_ = *payload_;
}

TMemoryStream::TMemoryStream(std::string_view bytes) : bytes_(bytes) {}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    const int64_t size = Size();
    // Seek lets the position pass the end, so this test also keeps size - position_ from going
    // negative below.
    if (count <= 0 || position_ >= size) return 0;
    const int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == TSeekOrigin::Begin ? 0 : origin == TSeekOrigin::Current ? position_ : Size();
    int64_t target = Resolve(base, offset);
    if (target < 0) throw EStreamError("Invalid stream position");
    position_ = target;
    return position_;
}

// --- TFileStream -----------------------------------------------------------

TFileStream::TFileStream(const std::string& path, Mode mode, unsigned permissions) : path_(path) {
    // Keeps the descriptor from being inherited by programs the process executes.
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::OpenRead:
            flags |= O_RDONLY;
            break;
        case Mode::Create:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        case Mode::OpenReadWrite:
            flags |= O_RDWR;
            break;
    }
    // The permissions matter only when the file is created, and the process's umask still applies
    // to them.
    fd_ = open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (fd_ < 0) ThrowErrno(mode == Mode::Create ? "Cannot create file" : "Cannot open file", path);
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    for (;;) {
        // The count is capped at what the return type can express. One call may still give fewer
        // bytes than asked; ReadBuffer is the one that insists on all of them.
        ssize_t n = read(fd_, buffer, static_cast<size_t>(std::min<int64_t>(count, SSIZE_MAX)));
        if (n >= 0) return n;
        // A signal that interrupts the call before any byte moved is no error, so the call is
        // simply made again.
        if (errno != EINTR) ThrowErrno("Cannot read file", path_);
    }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    for (;;) {
        ssize_t n = write(fd_, buffer, static_cast<size_t>(std::min<int64_t>(count, SSIZE_MAX)));
        // May be a short write, which WriteBuffer continues from where it stopped.
        if (n >= 0) return n;
        if (errno != EINTR) ThrowErrno("Cannot write file", path_);
    }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == TSeekOrigin::Begin ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
    off_t r = lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) throw EStreamError("Invalid stream position");
    return static_cast<int64_t>(r);
}

int64_t TFileStream::Size() {
    struct stat st;
    if (fstat(fd_, &st) != 0) ThrowErrno("Cannot read size of file", path_);
    return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t newSize) {
    if (newSize < 0 || ftruncate(fd_, static_cast<off_t>(newSize)) != 0)
        throw EStreamError("Cannot change size of file " + path_);
    // ftruncate leaves the file position alone. With the position at 100 and a new size of 40, the
    // next write would leave a gap of zeros from 40 to 100, so the position is drawn back to 40.
    if (Position() > newSize) SetPosition(newSize);
}

// --- TKivFileStream --------------------------------------------------------

TKivFileStream::TKivFileStream(TStream& source, int64_t start, int64_t end)
    : source_(source), start_(start), end_(end) {
    // A window reaching outside its source would read bytes that belong to no
    // window, or report a size the reads cannot give.
    if (!WholeSource() && (start < 0 || end < start || end > source.Size()))
        throw EStreamError("Invalid stream window [" + std::to_string(start) + ", " + std::to_string(end) + ")");
}

TKivFileStream::TKivFileStream(std::shared_ptr<TStream> source, int64_t start, int64_t end)
    : TKivFileStream(*source, start, end) {
    // Moving the pointer does not move the stream it points to, so the reference bound by the
    // other constructor stays valid. For a window made from a plain reference keep_ stays empty.
    keep_ = std::move(source);
}

int64_t TKivFileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    if (WholeSource()) return source_.Read(buffer, count);
    // Asked anew on each read, because other users of the source may have moved it since the last
    // one.
    const int64_t pos = source_.Position();
    if (pos < start_ || pos >= end_) return 0;
    // For the window [100, 150) with the source at 140, a request for 30 bytes is cut to 10.
    return source_.Read(buffer, std::min(count, end_ - pos));
}

int64_t TKivFileStream::Write(const void*, int64_t) { throw EStreamError("Stream write not supported"); }

// Positions outside the window are not refused, only those the source itself refuses. In the
// window [100, 150), offset 10 from Begin puts the source at 110 and returns 10, while -20 puts it
// at 80 and returns -20, where Read gives nothing.
int64_t TKivFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t sourcePos;
    switch (origin) {
        case TSeekOrigin::Begin:
            sourcePos = source_.Seek(Resolve(start_, offset), TSeekOrigin::Begin);
            break;
        case TSeekOrigin::Current:
            sourcePos = source_.Seek(offset, TSeekOrigin::Current);
            break;
        case TSeekOrigin::End:
        default:
            // For the whole source end_ is 0, and counting from it would land at the beginning, so
            // the source's own end is used.
            sourcePos = WholeSource() ? source_.Seek(offset, TSeekOrigin::End)
                                      : source_.Seek(Resolve(end_, offset), TSeekOrigin::Begin);
            break;
    }
    return sourcePos - start_;
}

// The whole-source form follows the source as it grows or shrinks; a bounded window keeps
// reporting the length it was made with.
int64_t TKivFileStream::Size() { return WholeSource() ? source_.Size() : end_ - start_; }

void TKivFileStream::SetSize(int64_t newSize) { source_.SetSize(WholeSource() ? newSize : Resolve(start_, newSize)); }

std::optional<std::string_view> TKivFileStream::Memory() const {
    auto mem = source_.Memory();
    // Bounds of 0 and 0 would cut out an empty view, so the whole-source form passes its source's
    // view on unchanged.
    if (!mem || WholeSource()) return mem;
    // The bounds count from the source's first byte, so windows over windows narrow step by step:
    // [10, 20) over [100, 150) yields bytes 110 to 119 of the innermost stream.
    return mem->substr(static_cast<size_t>(start_), static_cast<size_t>(end_ - start_));
}

}  // namespace tavrel
