/*
 * Tests a read-only window that shows the bytes of another stream from start up to, but not
 * including, end, together with the memory and file streams beneath it. The window keeps no
 * position of its own: its position is the source's minus start, so a seek or read through it
 * moves the source and any other window over that source. A reader therefore seeks before it
 * reads. Windows can be stacked, and one over memory can expose its bytes in place, a view that a
 * file stream does not offer.
 */
#include "core/KivFileStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CommonUtils.h"
#include "support/TestSupport.h"

using namespace tavrel;
using tavrel::test::ReadFile;
using tavrel::test::TempDir;
using tavrel::test::WriteFile;

namespace {

// Bytes 0, 1, 2, ... so a byte tells its own offset.
std::string Counting(size_t n) {
    // Values repeat after 256 bytes, so a byte tells its offset only within the first 256; the
    // longest run used here is 200.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
    return s;
}

std::string ReadUpTo(TStream& s, int64_t count) {
    std::string out(static_cast<size_t>(count), '\0');
    out.resize(static_cast<size_t>(s.Read(out.data(), count)));
    return out;
}

}  // namespace

TEST(KivFileStream, WindowReadsOnlyItsBytesAndMovesTheSource) {
    const std::string bytes = Counting(20);
    TMemoryStream source(bytes);
    TKivFileStream window(source, 4, 14);
    EXPECT_EQ(window.Size(), 10);
    EXPECT_EQ(window.Seek(0, TSeekOrigin::Begin), 0);
    EXPECT_EQ(ReadUpTo(window, 100), bytes.substr(4, 10));
    EXPECT_EQ(source.Position(), 14) << "reading through the window moves its source";
    EXPECT_EQ(ReadUpTo(window, 100), "") << "nothing beyond the window's end";
}

TEST(KivFileStream, SeekOriginsGiveWindowPositionsAndPlaceTheSource) {
    const std::string bytes = Counting(20);
    TMemoryStream source(bytes);
    TKivFileStream window(source, 4, 14);
    // The cases run in order, as a Current seek starts from where the one before ended: 2, then 2
    // + 3 = 5, then 10 - 2 = 8, then 10, then 10 - 1 = 9. The source stands 4 further on each
    // time.
    struct Case {
        int64_t offset;
        TSeekOrigin origin;
        int64_t windowPos;
        int64_t sourcePos;
    } cases[] = {
        {2, TSeekOrigin::Begin, 2, 6}, {3, TSeekOrigin::Current, 5, 9},   {-2, TSeekOrigin::End, 8, 12},
        {0, TSeekOrigin::End, 10, 14}, {-1, TSeekOrigin::Current, 9, 13},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window.Seek(c.offset, c.origin), c.windowPos) << c.offset;
        EXPECT_EQ(source.Position(), c.sourcePos) << c.offset;
        EXPECT_EQ(window.Position(), c.windowPos);
    }
    window.SetPosition(8);
    EXPECT_EQ(ReadUpTo(window, 5), bytes.substr(12, 2));
}

TEST(KivFileStream, NewWindowSharesTheSourcePositionAndReadsNothingBeforeItsStart) {
    const std::string bytes = Counting(20);
    TMemoryStream source(bytes);
    TKivFileStream window(source, 4, 14);
    TKivFileStream other(source, 6, 10);
    EXPECT_EQ(window.Position(), -4) << "the source is at 0: readers seek before they read";
    EXPECT_EQ(ReadUpTo(window, 4), "") << "bytes before the window are not shown";
    EXPECT_EQ(source.Position(), 0);

    // Position 1 in a window that starts at 6 is source byte 7, which the window starting at 4
    // sees as 7 - 4 = 3.
    other.SetPosition(1);
    EXPECT_EQ(window.Position(), 3) << "two windows over one source share one position";
}

TEST(KivFileStream, EmptyAndWholeSourceWindows) {
    const std::string bytes = Counting(20);
    TMemoryStream source(bytes);

    TKivFileStream empty(source, 7, 7);
    EXPECT_EQ(empty.Size(), 0);
    empty.SetPosition(0);
    EXPECT_EQ(ReadUpTo(empty, 10), "");

    // Start and end both 0 stand for the whole source and not for an empty window, unlike 7, 7
    // above.
    TKivFileStream whole(source, 0, 0);
    EXPECT_EQ(whole.Size(), 20);
    EXPECT_EQ(whole.Seek(-3, TSeekOrigin::End), 17);
    EXPECT_EQ(ReadUpTo(whole, 10), bytes.substr(17));
    // The read before left the position at the end, so getting all 20 bytes shows that
    // StreamToBytes does not start from the current position.
    EXPECT_EQ(StreamToBytes(whole), bytes);
}

TEST(KivFileStream, WindowOverWindowCutsFromTheInnerWindow) {
    const std::string bytes = Counting(64);
    auto payload = std::make_shared<const std::string>(bytes);
    TMemoryStream message(payload);
    TKivFileStream outer(message, 5, 54);  // as the dispatcher cuts a job group
    // Offsets add up: 8 and 20 within a window that starts at 5 are message offsets 13 and 25, so
    // the inner window shows 12 bytes.
    TKivFileStream inner(outer, 8, 20);    // as the group parser cuts one job
    EXPECT_EQ(inner.Size(), 12);
    inner.SetPosition(0);
    EXPECT_EQ(message.Position(), 13);
    EXPECT_EQ(ReadUpTo(inner, 100), bytes.substr(13, 12));
    ASSERT_TRUE(inner.Memory().has_value());
    EXPECT_EQ(*inner.Memory(), bytes.substr(13, 12));
    EXPECT_EQ(inner.Memory()->data(), payload->data() + 13) << "no copy of the payload";
}

TEST(KivFileStream, RangesOutsideTheSourceAreRefused) {
    const std::string bytes = Counting(20);
    TMemoryStream source(bytes);
    // In turn: a negative start, an end before the start, and two ends past the size of 20. An
    // empty window right at the end, 20, 20, is still accepted.
    const std::pair<int64_t, int64_t> bad[] = {{-1, 5}, {6, 5}, {0, 21}, {20, 21}};
    for (auto [start, end] : bad) EXPECT_THROW(TKivFileStream(source, start, end), EStreamError) << start << "," << end;
    EXPECT_NO_THROW(TKivFileStream(source, 20, 20));
}

TEST(KivFileStream, WindowIsReadOnlyAndFreeingItLeavesTheSource) {
    const std::string bytes = Counting(20);
    auto source = std::make_shared<TMemoryStream>(std::string_view(bytes));
    source->SetPosition(9);
    {
        TKivFileStream window(source, 2, 12);
        char b = 'x';
        EXPECT_THROW(window.Write(&b, 1), EStreamError);
        EXPECT_THROW(window.SetSize(3), EStreamError) << "forwarded to a read-only source";
    }
    EXPECT_EQ(source.use_count(), 1);
    EXPECT_EQ(source->Position(), 9);
    EXPECT_EQ(source->Size(), 20);
}

TEST(KivFileStream, SharedSourceOutlivesItsCreator) {
    std::unique_ptr<TKivFileStream> window;
    {
        auto payload = std::make_shared<const std::string>(Counting(10));
        // This constructor takes a shared pointer and so keeps the source alive after the block
        // ends; the form that takes a reference leaves that to the caller.
        window = std::make_unique<TKivFileStream>(std::make_shared<TMemoryStream>(payload), 3, 6);
    }
    window->SetPosition(0);
    EXPECT_EQ(ReadUpTo(*window, 10), std::string("\x03\x04\x05", 3));
}

TEST(KivFileStream, FileStreamWindowAndCopyToAFile) {
    TempDir dir;
    const std::string bytes = Counting(200) + std::string(3 << 20, 'z');  // larger than one copy chunk
    WriteFile(dir / "in.bin", bytes);
    TFileStream in(dir / "in.bin", TFileStream::Mode::OpenRead);
    EXPECT_FALSE(in.Memory().has_value());
    TKivFileStream window(in, 100, static_cast<int64_t>(bytes.size()) - 1);
    {
        TFileStream out(dir / "out.bin", TFileStream::Mode::Create);
        // A count of 0 copies the whole window from its beginning, although the window's position
        // is still -100 here because the file is at 0.
        EXPECT_EQ(out.CopyFrom(window, 0), window.Size());
    }
    EXPECT_EQ(ReadFile(dir / "out.bin"), bytes.substr(100, bytes.size() - 101));

    // From memory, the same copy goes out from the payload itself.
    TMemoryStream mem(bytes);
    TKivFileStream memWindow(mem, 7, 107);
    // Window position 50 is source byte 57. Copying 20 moves it to 70 of 100, so asking for 31
    // more is refused before a byte is written: the file read back below holds just the first 20.
    memWindow.SetPosition(50);
    {
        TFileStream out(dir / "part.bin", TFileStream::Mode::Create);
        EXPECT_EQ(out.CopyFrom(memWindow, 20), 20);
        EXPECT_EQ(memWindow.Position(), 70);
        EXPECT_THROW(out.CopyFrom(memWindow, 31), EStreamError) << "only 30 bytes are left";
    }
    EXPECT_EQ(ReadFile(dir / "part.bin"), bytes.substr(57, 20));

    EXPECT_THROW(TFileStream(dir / "missing", TFileStream::Mode::OpenRead), EStreamError);
}

TEST(KivFileStream, SeekingBeforeTheStartOfAMemoryStreamFails) {
    TMemoryStream source(std::string_view("abc"));
    EXPECT_THROW(source.Seek(-1, TSeekOrigin::Begin), EStreamError);
    EXPECT_EQ(source.Seek(10, TSeekOrigin::Begin), 10) << "beyond the end is allowed, as on files";
    char b;
    EXPECT_EQ(source.Read(&b, 1), 0);
}

// Spool files pass 4 GiB: offsets that need more than 32 bits reach the right
// bytes through a file stream, a window over it and a copy out of it (a
// sparse file, so nothing big is written).
TEST(KivFileStream, OffsetsBeyondFourGiBInFiles) {
    TempDir dir;
    const int64_t far = (int64_t(1) << 32) + 1000;  // wraps to 1000 in 32 bits
    const std::string marker = "far bytes";
    {
        TFileStream spool(dir / "spool", TFileStream::Mode::Create, 0600);
        spool.WriteBuffer("near", 4);
        EXPECT_EQ(spool.Seek(far, TSeekOrigin::Begin), far);
        spool.WriteBuffer(marker.data(), static_cast<int64_t>(marker.size()));
        EXPECT_EQ(spool.Size(), far + static_cast<int64_t>(marker.size()));
        // Cuts the marker from "far bytes" to "far ", so the file now ends at far + 4, the edge
        // that the windows below are tested against.
        spool.SetSize(far + 4);
        EXPECT_EQ(spool.Size(), far + 4);
    }
    TFileStream in(dir / "spool", TFileStream::Mode::OpenRead);
    EXPECT_EQ(in.Size(), far + 4);
    // Begins two bytes before the marker, in the gap that was never written; such a gap reads as
    // zero bytes.
    TKivFileStream window(in, far - 2, far + 4);
    EXPECT_EQ(window.Size(), 6);
    EXPECT_EQ(window.Seek(0, TSeekOrigin::Begin), 0);
    EXPECT_EQ(in.Position(), far - 2);
    EXPECT_EQ(ReadUpTo(window, 100), std::string("\0\0far ", 6));
    EXPECT_EQ(window.Seek(-3, TSeekOrigin::End), 3);
    EXPECT_EQ(ReadUpTo(window, 100), "ar ");

    // A window of the first bytes does not see the far ones, and one that
    // ends beyond the file is refused rather than cut at a wrapped size.
    TKivFileStream head(in, 0, 4);
    head.SetPosition(0);
    EXPECT_EQ(ReadUpTo(head, 100), "near");
    EXPECT_THROW(TKivFileStream(in, far, far + 5), EStreamError);

    in.SetPosition(far - 1);
    EXPECT_EQ(ReadBytes(in, 100), std::string("\0far ", 5));
    if constexpr (sizeof(size_t) == 4) {
        // Where size_t has 32 bits the whole file's size would wrap to 1004 bytes.
        EXPECT_THROW(StreamToBytes(in), EStreamError);
    }

    window.SetPosition(2);
    {
        TFileStream out(dir / "out", TFileStream::Mode::Create);
        EXPECT_EQ(out.CopyFrom(window, 4), 4);
    }
    EXPECT_EQ(ReadFile(dir / "out"), "far ");
}
