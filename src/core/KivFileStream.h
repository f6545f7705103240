// Byte streams for binary messages and the files made from them.
//
// A print job arrives as one shared buffer (TBinaryPayload, often tens of
// megabytes).  The parsers never copy it: they look at it through windows.
//
//   TStream             the abstract stream: Read, Write, Seek, Size, SetSize,
//                       Position/SetPosition (both through Seek), CopyFrom and
//                       Memory().  Offsets and counts are 64-bit.  Failures
//                       throw EStreamError; a short Read is not a failure.
//   TMemoryStream       read-only over a TBinaryPayload (kept alive by the
//                       stream) or over bytes the caller keeps alive.  No copy.
//   TFileStream         a file opened for reading, created (truncated) for
//                       writing, or opened for both.
//   TKivFileStream      the read-only window [start, end) of another stream.
//
// Window semantics (what the parsers rely on):
//   - start 0, end 0 stands for the whole source; otherwise
//     0 <= start <= end <= source size, checked on construction.
//   - The window has no position of its own: Position() is the source's
//     position minus start, so reading through a window moves its source, and
//     windows over one source share one position.  A new window reports
//     -start while its source is at 0: seek before reading.
//   - Read gives at most the bytes left before the window's end, and nothing
//     while the source stands before the window's start.
//   - Seek(offset, Begin) puts the source at start + offset, Current moves it
//     by offset, End puts it at end + offset (the source's end for the whole
//     pair); the result is the new position in the window.
//   - Write throws (read-only); SetSize forwards start + size to the source.
//   - The source is not owned (unless given as a shared_ptr) and must outlive
//     the window; destroying a window neither frees nor moves it.
//
// Memory() hands out the bytes of a memory-backed stream or window as one view
// (the whole stream, not from the position on), for libraries that want a
// buffer (libzip's zip_source_buffer, a single write to a file).  It is
// std::nullopt for file-backed streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Connection.h"
#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EStreamError, Exception);

enum class TSeekOrigin { Begin, Current, End };

class TStream {
public:
    virtual ~TStream() = default;

    // Up to count bytes from the position; returns how many were read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes count bytes at the position; throws on streams that cannot be written.
    virtual int64_t Write(const void* buffer, int64_t count);
    // Moves the position and returns the new one.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size() = 0;
    virtual void SetSize(int64_t newSize);
    virtual std::optional<std::string_view> Memory() const { return std::nullopt; }

    int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::Begin); }

    // Reads exactly count bytes or throws EStreamError.
    void ReadBuffer(void* buffer, int64_t count);
    // Writes exactly count bytes or throws EStreamError.
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies count bytes from source's position to this stream; count 0 copies
    // the whole source from its first byte.  Returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);

protected:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
};

class TMemoryStream : public TStream {
public:
    // Keeps the payload alive for the stream's life.
    explicit TMemoryStream(TBinaryPayload payload);
    // Does not copy: the caller keeps bytes alive.
    explicit TMemoryStream(std::string_view bytes);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
    std::optional<std::string_view> Memory() const override { return bytes_; }

private:
    TBinaryPayload payload_;
    std::string_view bytes_;
    int64_t position_ = 0;
};

class TFileStream : public TStream {
public:
    enum class Mode {
        OpenRead,       // existing file, read only
        Create,         // created or truncated, read and write
        OpenReadWrite,  // existing file, read and write
    };
    // Throws EStreamError naming the file when it cannot be opened.
    TFileStream(const std::string& path, Mode mode, unsigned permissions = 0666);
    ~TFileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t newSize) override;
    const std::string& FileName() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

class TKivFileStream : public TStream {
public:
    // Throws EStreamError when the range is not inside the source.
    TKivFileStream(TStream& source, int64_t start, int64_t end);
    // The same, keeping the source alive as long as the window.
    TKivFileStream(std::shared_ptr<TStream> source, int64_t start, int64_t end);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t newSize) override;
    std::optional<std::string_view> Memory() const override;

    int64_t Start() const { return start_; }
    int64_t End() const { return end_; }

private:
    bool WholeSource() const { return start_ == 0 && end_ == 0; }

    std::shared_ptr<TStream> keep_;
    TStream& source_;
    int64_t start_;
    int64_t end_;
};

}  // namespace tavrel
