#include "scanning/ScanProcess.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/Process.h"
#include "core/TempPaths.h"
#include "devices/FreeImage.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ScannerDevice.h"
#include "scanning/ScannersWatcher.h"
#include "scanning/detail/ImageUtils.h"
#include "scanning/detail/JpegRows.h"
#include "scanning/detail/TiffPages.h"

extern char** environ;

namespace tavrel {

namespace {

// Spare room behind an image for the id its reply carries.
constexpr size_t kIdRoom = 256;
// An image may come in parts: kImageSize (its likely size), kImagePart
// frames, and kImage with its last part; kImageVoid drops the parts, and
// kImageHead's bytes take the place of the image's first ones (a file whose
// header is known only at its end).
constexpr char kOpened = 'O', kImage = 'I', kImagePart = 'i', kImageSize = 'S', kImageVoid = 'X', kProgress = 'P',
               kError = 'E', kDone = 'D', kDocumentSize = 'M', kImageHead = 'H';
// Where the service keeps a document of several pages while it comes.
constexpr char kDocumentName[] = "document";
// The helper's end of the socket.
constexpr int kHelperFd = 3;
constexpr size_t kHeaderSize = 1 + sizeof(uint64_t);
// A job's JSON text is a page's message: far below this.
constexpr uint64_t kMaxJobText = 64u << 20;
// The most room taken ahead for a document announced in pieces (the
// announcement is the helper's word, not a measure).
constexpr uint64_t kMaxHintedImage = uint64_t(1) << 31;
// How often a running helper is asked whether its page still wants it.
constexpr int kStopCheckMs = 100;

std::mutex& SettingsLock() {
    static std::mutex m;
    return m;
}
std::string gHelperPath;
std::chrono::milliseconds gStallLimit{std::chrono::seconds(120)};
std::atomic<long> gLastPeakKb{0};

std::string IoErrorText(const char* message) { return message + SaneStatusText(SANE_STATUS_IO_ERROR); }

// The pieces in order, in as few calls as the socket takes: the service
// then wakes once for a frame, not once for its header and again for its
// payload.
bool WriteAllPieces(int fd, iovec* pieces, size_t count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto sent = static_cast<size_t>(n);
        for (; count > 0 && sent >= pieces->iov_len; --count, ++pieces) sent -= pieces->iov_len;
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
            pieces->iov_len -= sent;
        }
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A text as the service sends it to the helper: its 8-byte length, then
// its bytes; false when it does not come whole or is longer than most.
bool ReadText(int fd, uint64_t most, std::string& text) {
    uint64_t length = 0;
    if (!ReadAll(fd, &length, sizeof length) || length > most) return false;
    text.resize(length);
    return ReadAll(fd, text.data(), text.size());
}

// The whole 2 MiB pages inside a large block just taken from the
// allocator (a mapping of its own, untouched yet) in huge pages where the
// system allows: its first touch, a fault per 4 KiB page otherwise, costs
// more than the bytes that fill it.
void AdviseHugePages(const char* data, size_t size) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (size < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// ------------------------------------------------------------ the helper

class THelperOutput {
public:
    explicit THelperOutput(int fd) : fd_(fd) {}
    struct TFrame {
        char kind;
        const void* data = nullptr;
        size_t size = 0;
    };
    // Pages may leave from a thread of their own while the next one is read.
    void Frame(char kind, const void* data = nullptr, size_t size = 0) { Frames({{kind, data, size}}); }
    // Frames that follow each other at once go together (at most two).
    void Frames(std::initializer_list<TFrame> frames) {
        constexpr size_t kMost = 2;
        if (frames.size() > kMost) std::abort();
        char headers[kMost][kHeaderSize];
        iovec pieces[2 * kMost];
        size_t count = 0;
        char* header = headers[0];
        for (const TFrame& frame : frames) {
            header[0] = frame.kind;
            const uint64_t length = frame.size;
            std::memcpy(header + 1, &length, sizeof length);
            pieces[count++] = {header, kHeaderSize};
            if (frame.size) pieces[count++] = {const_cast<void*>(frame.data), frame.size};
            header += kHeaderSize;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (!WriteAllPieces(fd_, pieces, count)) _exit(3);  // the service has gone: nobody wants the scan
    }
    void Error(const std::string& text) { Frame(kError, text.data(), text.size()); }
    // At most a few signs of life a second.
    void Progress() {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastProgress_ < std::chrono::milliseconds(250)) return;
        lastProgress_ = now;
        Frame(kProgress);
    }

private:
    int fd_;
    std::mutex lock_;
    std::chrono::steady_clock::time_point lastProgress_{};
};

// What the feeder's TIFF page leaving holds while the next one is read: the
// reader waits (and the backend with it) rather than let the helper hold
// more than a page and a quarter when the service takes them more slowly
// than the scanner gives them.
class TPageLeaving {
public:
    // A page of bytes begins to leave.
    void Begin(size_t bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        unsent_ = bytes;
    }
    // Bytes of it have gone.
    void Gone(size_t bytes) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (unsent_ == 0) return;
            unsent_ -= std::min(bytes, unsent_);
        }
        changed_.notify_all();
    }
    // It has gone, or failed.
    void End() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            unsent_ = 0;
        }
        changed_.notify_all();
    }
    // The page being read holds reading bytes of its page.
    void WaitForRoom(size_t reading, size_t page) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return unsent_ == 0 || unsent_ + reading <= page + page / 4; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    size_t unsent_ = 0;
};

// A feeder's TIFF pages are added to the document, and so sent (26 MB a
// page uncompressed), on a thread of their own while the next page is read:
// the reader, whom the backend waits for, no longer waits for the service
// to take each page.  One page is in hand at a time, and the document gives
// its memory back as it leaves (leaving follows it); a page's failure is
// raised at the next page or at Drain.
class TTiffPageAdder {
public:
    TTiffPageAdder(TPageLeaving& leaving, std::function<void(TEncodedTiffPage)> add)
        : leaving_(leaving), add_(std::move(add)), thread_([this] { Work(); }) {}
    // Lets the page being added finish (one not yet taken is dropped), then ends.
    ~TTiffPageAdder() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    TTiffPageAdder(const TTiffPageAdder&) = delete;
    TTiffPageAdder& operator=(const TTiffPageAdder&) = delete;

    // Waits while a page is in hand; raises an earlier page's failure.
    void Add(TEncodedTiffPage page) {
        std::unique_lock<std::mutex> guard(lock_);
        Idle(guard);
        // The page counts as leaving from now on, not from when the thread
        // takes it: until then the reader would read the next page with
        // nothing held back, two pages in hand on a busy machine.
        leaving_.Begin(page.StripBytes());
        page_ = std::move(page);
        changed_.notify_all();
    }
    // Waits until every page added is in the document; raises as Add.
    void Drain() {
        std::unique_lock<std::mutex> guard(lock_);
        Idle(guard);
    }

private:
    void Idle(std::unique_lock<std::mutex>& guard) {
        changed_.wait(guard, [this] { return !page_ && !busy_; });
        if (failure_) std::rethrow_exception(failure_);
    }
    void Work() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return page_ || ending_; });
            if (ending_) return;
            TEncodedTiffPage page = std::move(*page_);
            page_.reset();
            busy_ = true;
            guard.unlock();
            std::exception_ptr failed;
            try {
                if (!failure_) add_(std::move(page));
            } catch (...) {
                failed = std::current_exception();
            }
            leaving_.End();
            guard.lock();
            if (failed) failure_ = failed;
            busy_ = false;
            changed_.notify_all();
        }
    }

    TPageLeaving& leaving_;
    std::function<void(TEncodedTiffPage)> add_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<TEncodedTiffPage> page_;
    bool busy_ = false, ending_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

// A conversion failure of a feeder page, which the page hears under its own text.
struct TPageConversionFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

int RunScanHelper(int fd) {
    std::thread preload;
    struct TJoin {
        std::thread& t;
        ~TJoin() {
            if (t.joinable()) t.join();
        }
    } join{preload};
    THelperOutput out(fd);
    // The scan's folder for temporary files, then the job.  The helper
    // may have been started well before its scan: the folder is the scan's.
    std::string folder, text;
    if (!ReadText(fd, PATH_MAX, folder)) return 2;
    if (!folder.empty()) setenv("TMPDIR", folder.c_str(), 1);
    if (!ReadText(fd, kMaxJobText, text)) return 2;

    std::unique_ptr<TScannerDevice> device;
    std::unique_ptr<TClientScanJobParser> job;
    // Ends (its page in hand sent) before an error goes out: the error is the last frame.
    std::optional<TJpegPageSender> jpegPages;
    try {
        job = std::make_unique<TClientScanJobParser>(Json::parse(text));
        const TClientScanJobParser& parameters = *job;
        // The image library is loaded while SANE finds and opens the device;
        // a page encoded as it is read needs it only when it comes short, a
        // PDF page deflated or a TIFF page coded as it is read only when its
        // samples are not 8-bit.
        if (!TScannerDevice::EncodesJpegAsRead(parameters) && !TScannerDevice::EncodesTiffAsRead(parameters) &&
            !(parameters.ImageFormat() == ifPDF && parameters.RotAngle() == 0))
            preload = std::thread([] {
                try {
                    LoadFreeImage();
                } catch (const std::exception&) {
                    // The first conversion reports it.
                }
            });
        device = std::make_unique<TScannerDevice>(std::move(job));
        out.Frame(kOpened);

        auto emit = [&](TImageBytes image) { out.Frame(kImage, image.data(), image.size()); };
        // A document (or a single page's JPEG) leaves as it is written: the
        // service takes its pieces while the next ones are written, and
        // nobody holds it twice.
        bool pieceOpen = false;
        std::vector<uint8_t> head;
        TPageLeaving leaving;
        // Set once the device says whether the feeder is used: a document
        // of several pages is announced as one the service keeps in a file.
        bool documentOfPages = false;
        auto piece = [&](const uint8_t* data, size_t size, size_t expected, bool last) {
            if (!pieceOpen) {
                const uint64_t about = expected;
                out.Frame(documentOfPages ? kDocumentSize : kImageSize, &about, sizeof about);
                pieceOpen = true;
            }
            out.Frame(last ? kImage : kImagePart, data, size);
            pieceOpen = !last;
            leaving.Gone(size);
        };
        TScanPageWriter writer(parameters, device->Resolution(), emit, piece);
        // Declared after the writer it adds to: it ends first, also when a
        // failure unwinds, so nothing of a page follows the error frame.
        std::optional<TTiffPageAdder> tiffPages;
        TScannerDevice& d = *device;
        documentOfPages = d.MultiPage();
        d.OnProgress = [&] { out.Progress(); };
        if (!d.MultiPage()) {
            d.OnImagePart = [&](const uint8_t* data, size_t size, size_t expected) {
                piece(data, size, expected, false);
            };
            d.OnImagePartsVoid = [&] {
                pieceOpen = false;
                out.Frame(kImageVoid);
            };
            // The head goes with the image's last part, which follows it
            // at once: one wake-up of the service for both.
            d.OnImageHead = [&](const uint8_t* data, size_t size) { head.assign(data, data + size); };
        }
        if (d.MultiPage() && TScannerDevice::EncodesJpegAsRead(parameters)) {
            jpegPages.emplace(parameters.ImageFormat() == ifJPG, emit);
            d.RecodesPageJpegs = parameters.ImageFormat() == ifJPG;
            d.OnPageJpeg = [&](TImageBytes jpeg, TShortPage shortPage, std::unique_ptr<TJpegStreamRecoder> recoding) {
                try {
                    jpegPages->Add(std::move(jpeg), std::move(shortPage), std::move(recoding));
                } catch (const std::exception& e) {
                    throw TPageConversionFailure(e.what());
                }
            };
        }
        if (TScannerDevice::EncodesTiffAsRead(parameters))
            d.OnPageTiff = [&](TEncodedTiffPage page) {
                if (!d.MultiPage()) {
                    // A single page's file leaves as it is written, its
                    // strips from where they were read: never copied whole.
                    const size_t expected = 1024 + 16 * page.strips.size() + page.StripBytes();
                    TTiffDocumentWriter file(/*multiPage=*/false, [&](const uint8_t* data, size_t size, bool last) {
                        piece(data, size, expected, last);
                    });
                    file.Add(std::move(page));
                    file.Finish();
                    return;
                }
                try {
                    tiffPages->Add(std::move(page));
                } catch (const std::exception& e) {
                    throw TPageConversionFailure(e.what());
                }
            };
        if (TScannerDevice::EncodesTiffAsRead(parameters) && d.MultiPage()) {
            tiffPages.emplace(leaving, [&](TEncodedTiffPage page) { writer.Add(std::move(page)); });
            d.WaitForPageRoom = [&](size_t reading, size_t page) { leaving.WaitForRoom(reading, page); };
        }
        if (parameters.ImageFormat() == ifPDF)
            d.OnPageDeflated = [&](TDeflatedPage page) {
                if (!d.MultiPage()) return writer.Add(std::move(page));
                try {
                    writer.Add(std::move(page));
                } catch (const std::exception& e) {
                    throw TPageConversionFailure(e.what());
                }
            };
        d.OnPage = [&](TFreeBitmap page) {
            try {
                // A page that could not be written as it was read follows
                // those that were.
                if (jpegPages) jpegPages->Drain();
                if (tiffPages) tiffPages->Drain();
                writer.Add(std::move(page));
            } catch (const std::exception& e) {
                throw TPageConversionFailure(e.what());
            }
        };
        d.OnScanned = [&] {
            if (d.MultiPage()) {
                try {
                    if (jpegPages) jpegPages->Drain();
                    if (tiffPages) tiffPages->Drain();
                    writer.Finish();
                } catch (const std::exception& e) {
                    throw TPageConversionFailure(e.what());
                }
            } else if (writer.HasDocument()) {
                writer.Finish();
            } else if (!head.empty()) {
                out.Frames({{kImageHead, head.data(), head.size()},
                            {kImage, d.ImageData().data(), d.ImageData().size()}});
            } else if (!d.ImageData().empty()) {
                out.Frame(kImage, d.ImageData().data(), d.ImageData().size());
            }
        };
        d.Scan();
    } catch (const TPageConversionFailure& e) {
        jpegPages.reset();
        out.Error(std::string("Scanned Image conversion failed: ") + e.what());
        return 0;
    } catch (const std::exception& e) {
        jpegPages.reset();
        out.Error(e.what());
        return 0;
    }
    out.Frame(kDone);
    return 0;
}

// ----------------------------------------------------------- the service

namespace {

// A document of several pages (hundreds of megabytes uncompressed) goes
// into a file of the scan's folder as its parts come, and the page's reply
// is read from there: the service never holds it whole.  The file leaves
// the folder at once; its descriptor keeps it until the reply has gone.
class TDocumentSpool {
public:
    ~TDocumentSpool() { Close(); }
    // False when no file can be made: the document is then held in memory.
    bool Open(const std::string& folder) {
        Close();
        if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
        const std::string path = folder + "/" + kDocumentName;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) ::unlink(path.c_str());
        return fd_ >= 0;
    }
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Size() const { return size_; }
    // Where the parts pass on their way from the helper into the file.
    static constexpr size_t kChunk = 1 << 20;
    char* Chunk() const { return chunk_.get(); }
    // False when the bytes could not all be written (the file system is
    // full): what was written of them does not count.
    bool Write(const char* data, size_t size) {
        if (!WriteAt(size_, data, size)) return false;
        size_ += size;
        return true;
    }
    // The file's first size bytes become data's; false when the file is
    // shorter or they could not be written.
    bool WriteHead(const char* data, size_t size) { return size <= size_ && WriteAt(0, data, size); }
    // What was written, read back into out (Size() bytes); closes the file.
    bool ReadBack(char* out) {
        TFileBytes bytes(std::exchange(fd_, -1), std::exchange(size_, 0));
        return bytes.Read(0, static_cast<size_t>(bytes.Size()), out);
    }
    TFileBytes Take() { return TFileBytes(std::exchange(fd_, -1), std::exchange(size_, 0)); }
    void Close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        size_ = 0;
    }

private:
    bool WriteAt(uint64_t at, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
            at += static_cast<uint64_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    std::unique_ptr<char[]> chunk_;
};
// An image past this (more than an uncompressed colour A4 page at 300 dpi:
// a page at 600 dpi is 100 MB) is kept in a file as a feeder's document is.
constexpr uint64_t kHoldInMemory = 32u << 20;

// Makes target size bytes long.  Room for the reply's id behind an image:
// it leaves as it is.  A document that outgrows the size announced grows by
// half at a time, so its pieces are not copied again and again.
void Reserve(std::string& target, size_t size, bool image, size_t expected) {
    const size_t have = target.size();
    if (image && target.capacity() < size + kIdRoom) {
        target.reserve(std::max({size, expected, have + have / 2}) + kIdRoom);
        AdviseHugePages(target.data() + have, target.capacity() - have);
    }
    target.resize(size);
}

// ------------------------------------------------------- starting helpers

// What a helper is started with, but for its scan's folder (the job names
// that): a helper started ahead serves a scan only when they are still
// what the scan would start one with.
struct THelperStart {
    std::string program;
    std::vector<std::string> env;
    bool operator==(const THelperStart&) const = default;
};

struct THelper {
    pid_t pid = -1;
    int fd = -1;
};

THelperStart HelperStart() {
    THelperStart start;
    start.program = TScanProcess::HelperPath();
    std::string tunables = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
        if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0) {
            tunables += ":" + std::string(*e + 15);
            continue;
        }
        start.env.emplace_back(*e);
    }
    // Page memory in huge pages where the system allows it: far fewer
    // faults for a page of tens of megabytes.
    start.env.push_back(tunables);
    return start;
}

// A helper waiting for its job on the socket it returns; raises EScanner.
THelper SpawnHelper(const THelperStart& start) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw EScanner(IoErrorText("Could not initialize SANE. SANE Status: "));
    // An image (megabytes) crosses in few large steps rather than in the
    // default buffer's 200 kB, each a wake-up of both sides; the system
    // caps the size (a failure leaves the default).
    const int buffer = 4 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    // posix_spawn only reads the texts.
    std::vector<char*> envp;
    for (const std::string& e : start.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string arg0 = start.program, arg1 = "--scan-job";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A backend's own prints must not mix into the frames.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kHelperFd);
    // No socket or file of the service leaks into the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, kHelperFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, PrepareChildSignals(&attr));
    THelper helper;
    const int rc = posix_spawn(&helper.pid, start.program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw EScanner(IoErrorText("Could not initialize SANE. SANE Status: "));
    }
    helper.fd = fds[0];
    return helper;
}

// Closes the helper's socket, kills it and reaps it; true (with its
// usage) when it was reaped here.
bool EndHelper(THelper helper, rusage* usage = nullptr) {
    if (helper.fd >= 0) ::close(helper.fd);
    if (helper.pid <= 0) return false;
    ::kill(helper.pid, SIGKILL);
    int status = 0;
    rusage ignored{};
    pid_t r;
    while ((r = wait4(helper.pid, &status, 0, usage ? usage : &ignored)) < 0 && errno == EINTR) {
    }
    return r == helper.pid;
}

// A running process's peak resident memory (kB), or 0.
long OwnPeakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// One helper started ahead for the next scan, waiting for its job.  It
// has opened nothing yet (SANE starts with the job), so it serves any
// scan; one started for another program or environment is ended instead.
// When the service ends, its socket closes and it exits.
struct TSpareHelper {
    std::mutex lock;
    THelperStart start;
    THelper helper;
};

TSpareHelper& Spare() {
    // Scans end on connection threads that may outlive statics.
    static auto* spare = new TSpareHelper;
    return *spare;
}

// The helper started ahead when it fits start (it is then no longer the
// spare), else none.
THelper TakeSpareHelper(const THelperStart& start) {
    TSpareHelper& spare = Spare();
    THelper taken;
    bool fits;
    {
        std::lock_guard<std::mutex> guard(spare.lock);
        std::swap(taken, spare.helper);
        if (taken.pid < 0) return {};
        fits = spare.start == start;
    }
    int status = 0;
    const pid_t gone = ::waitpid(taken.pid, &status, WNOHANG);
    if (fits && gone == 0) return taken;
    // Reaped (or not ours to reap): its number may be another's by now; its
    // socket's close ends it if it still runs.
    if (gone != 0) taken.pid = -1;
    EndHelper(taken);
    return {};
}

void StartSpareHelper(const THelperStart& start) {
    TSpareHelper& spare = Spare();
    std::lock_guard<std::mutex> guard(spare.lock);
    if (spare.helper.pid >= 0) return;
    try {
        spare.helper = SpawnHelper(start);
        spare.start = start;
    } catch (const EScanner&) {
        // The next scan starts its own.
    }
}

}  // namespace

void TScanProcess::SetHelperPath(std::string path) {
    std::lock_guard<std::mutex> lock(SettingsLock());
    gHelperPath = std::move(path);
}

std::string TScanProcess::HelperPath() {
    {
        std::lock_guard<std::mutex> lock(SettingsLock());
        if (!gHelperPath.empty()) return gHelperPath;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path("/usr/bin") : self.parent_path()) / "tavrel-scan";
}

void TScanProcess::SetStallLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(SettingsLock());
    gStallLimit = limit;
}

long TScanProcess::LastHelperPeakKb() { return gLastPeakKb.load(); }

pid_t TScanProcess::SparePid() {
    TSpareHelper& spare = Spare();
    std::lock_guard<std::mutex> guard(spare.lock);
    return spare.helper.pid;
}

TScanProcess::~TScanProcess() { Reap(); }

void TScanProcess::Start(const Json& jobData) {
    // The helper's temporary files (a multi-page TIFF's) go into a folder
    // of this scan, removed whatever becomes of the helper, or by a stop.
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tavrel-scan-XXXXXX";
    if (!mkdtemp(templ.data())) throw EScanner(IoErrorText("Could not initialize SANE. SANE Status: "));
    folder_ = templ;
    TrackTemporary(folder_);

    const THelperStart start = HelperStart();
    THelper helper = TakeSpareHelper(start);
    if (helper.pid < 0) helper = SpawnHelper(start);
    pid_ = helper.pid;
    fd_ = helper.fd;

    // A helper that fails to take its job says so by closing its end.
    std::string text = jobData.dump();
    uint64_t folderLength = folder_.size(), length = text.size();
    iovec pieces[] = {{&folderLength, sizeof folderLength},
                      {folder_.data(), folder_.size()},
                      {&length, sizeof length},
                      {text.data(), text.size()}};
    WriteAllPieces(fd_, pieces, std::size(pieces));

    // The next scan's helper starts while this one opens its device: the
    // program's start (loading its libraries, milliseconds) is then no
    // scan's wait.
    StartSpareHelper(start);
}

void TScanProcess::Reap() {
    if (pid_ > 0 || fd_ >= 0) {
        // The helper's own peak, while it waits to be ended: the system's
        // figure at its end also counts the service's memory at its start
        // (it began as a copy of the service).
        const long own = pid_ > 0 ? OwnPeakKb(pid_) : 0;
        // The helper has let its device go before its last frame; one that
        // has not said it is crashed, hung or no longer wanted.
        rusage usage{};
        if (EndHelper({pid_, fd_}, &usage)) gLastPeakKb = own > 0 ? own : usage.ru_maxrss;
        pid_ = -1;
        fd_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        UntrackTemporary(folder_);
        folder_.clear();
        // The images that passed through (megabytes each) are freed; give
        // the memory back rather than let the idle service keep it.
        malloc_trim(0);
    }
}

void TScanProcess::Run(const Json& jobData, const TEvents& events) {
    // The images that pass through are megabytes each, and the page's
    // connection frees its copies after the scan has ended.  The allocator
    // would raise its mapping threshold above their size once the first is
    // freed and keep the later ones in its heaps, where an idle service
    // holds them; with a fixed threshold each is mapped and given back
    // when freed.
    static std::once_flag mapLargeBlocks;
    std::call_once(mapLargeBlocks, [] { mallopt(M_MMAP_THRESHOLD, 512 * 1024); });
    std::chrono::milliseconds stallLimit;
    {
        std::lock_guard<std::mutex> lock(SettingsLock());
        stallLimit = gStallLimit;
    }
    Start(jobData);
    bool opened = false;
    auto failure = [&] {
        return IoErrorText(opened ? "Scan read error. SANE Status: " : "Scanner name not valid. SANE Status: ");
    };

    char header[kHeaderSize];
    size_t headerHave = 0;
    // A frame's payload: an image's (parts) go straight behind what came of
    // it before, others into payload.
    std::string image, payload;
    std::string* target = &payload;
    size_t frameStart = 0, frameLength = 0, frameHave = 0;
    size_t expectedImage = 0;
    bool inPayload = false;
    // A document of several pages, or a large image, goes into spool when
    // the caller takes it so.
    TDocumentSpool spool;
    bool spooling = false;
    auto lastHeard = std::chrono::steady_clock::now();
    for (;;) {
        if (events.shouldStop && events.shouldStop()) {
            Reap();
            throw EScanner("The scan was stopped");
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kStopCheckMs);
        if (ready < 0 && errno != EINTR) {
            Reap();
            throw EScanner(failure());
        }
        if (ready <= 0) {
            if (std::chrono::steady_clock::now() - lastHeard > stallLimit) {
                Reap();
                throw EScanner(failure());
            }
            continue;
        }
        ssize_t n;
        if (!inPayload)
            n = ::read(fd_, header + headerHave, kHeaderSize - headerHave);
        else if (spooling)
            n = ::read(fd_, spool.Chunk(), std::min(TDocumentSpool::kChunk, frameLength - frameHave));
        else
            n = ::read(fd_, target->data() + frameStart + frameHave, frameLength - frameHave);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // The helper ended without its last frame: it crashed.
            Reap();
            throw EScanner(failure());
        }
        lastHeard = std::chrono::steady_clock::now();
        if (!inPayload) {
            headerHave += static_cast<size_t>(n);
            if (headerHave < kHeaderSize) continue;
            uint64_t length = 0;
            std::memcpy(&length, header + 1, sizeof length);
            const bool ofImage = header[0] == kImage || header[0] == kImagePart;
            spooling = ofImage && spool.IsOpen();
            if (ofImage && !spooling && events.document &&
                (length > kHoldInMemory || image.size() > kHoldInMemory - length)) {
                // What came of the image before goes into the file first;
                // without a file it stays in memory.
                spooling = spool.Open(folder_) && spool.Write(image.data(), image.size());
                if (spooling)
                    image = {};
                else
                    spool.Close();
            }
            target = ofImage ? &image : &payload;
            frameStart = ofImage ? image.size() : 0;
            const uint64_t before = spooling ? spool.Size() : frameStart;
            if (length > static_cast<uint64_t>(SIZE_MAX / 2) - before) {
                Reap();
                throw EScanner(failure());
            }
            frameLength = static_cast<size_t>(length);
            try {
                if (!spooling) Reserve(*target, frameStart + frameLength, ofImage, expectedImage);
            } catch (const std::exception&) {
                // No room (bad_alloc), or, in a 32-bit process, past what a
                // string may hold (length_error): the scan cannot be taken.
                Reap();
                throw EScanner(failure());
            }
            frameHave = 0;
            inPayload = true;
        } else {
            if (spooling && !spool.Write(spool.Chunk(), static_cast<size_t>(n))) {
                // The folder's file system is full: the document gathers in
                // memory after all, this frame's rest straight behind it.
                try {
                    const size_t kept = static_cast<size_t>(spool.Size());
                    frameStart = kept - frameHave;
                    Reserve(image, frameStart + frameLength, true, expectedImage);
                    if (!spool.ReadBack(image.data())) throw std::runtime_error("document lost");
                    std::memcpy(image.data() + kept, spool.Chunk(), static_cast<size_t>(n));
                } catch (const std::exception&) {
                    Reap();
                    throw EScanner(failure());
                }
                target = &image;
                spooling = false;
            }
            frameHave += static_cast<size_t>(n);
        }
        if (frameHave < frameLength) continue;

        // One whole frame.
        inPayload = false;
        headerHave = 0;
        switch (header[0]) {
            case kOpened:
                opened = true;
                if (events.opened) events.opened();
                break;
            case kProgress:
            case kImagePart:
                break;
            case kDocumentSize:
                if (events.document && spool.Open(folder_)) break;
                // No file (or a caller that takes no files): held in memory
                // as any image.
                [[fallthrough]];
            case kImageSize:
                if (payload.size() == sizeof(uint64_t)) {
                    uint64_t total = 0;
                    std::memcpy(&total, payload.data(), sizeof total);
                    // A guess: it only spares the parts copies as they gather.
                    expectedImage = static_cast<size_t>(std::min<uint64_t>(total, kMaxHintedImage));
                    // An image that will not be held goes into the file from
                    // its first part, not after the first 32 MiB of it.
                    if (total > kHoldInMemory && events.document && !spool.IsOpen()) spool.Open(folder_);
                }
                break;
            case kImageVoid:
                image = {};
                spool.Close();
                break;
            case kImageHead: {
                bool placed = false;
                if (spool.IsOpen())
                    placed = spool.WriteHead(payload.data(), payload.size());
                else if ((placed = payload.size() <= image.size()))
                    std::memcpy(image.data(), payload.data(), payload.size());
                if (!placed) {
                    Reap();
                    throw EScanner(failure());
                }
                break;
            }
            case kImage:
                if (spooling) {
                    TFileBytes document = spool.Take();
                    events.document(document);
                } else if (events.image) {
                    events.image(image);
                }
                image = {};
                expectedImage = 0;
                break;
            case kError:
                throw EScanner(payload);
            case kDone:
                return;
            default:
                Reap();
                throw EScanner(failure());
        }
        payload.clear();
    }
}

}  // namespace tavrel
