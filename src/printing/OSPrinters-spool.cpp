// Documents: the private spool folder, the spool file and its hand-over to
// cupsPrintFile.
#include "printing/OSPrinters.h"

#include "core/CommonUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/AppIdentity.h"
#include "core/SessionIdentity.h"
#include "core/SessionUser.h"
#include "core/TempPaths.h"
#include "printing/detail/CairoPsCanvas.h"

namespace tavrel {

namespace {

std::string TwoDecimals(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

// True when no other user can rename, replace or add entries in the folder
// or in its parent: it belongs to us (the user our file access acts as) or
// to root, and whoever else may write to it is held back by the sticky bit
// (as in /tmp).  A process with root's file rights must not spool into a
// user's ~/tmp: the user could swap the private folder for a link while the
// canvas reopens its file by name, and have root write over any file.
bool OnlyWeCanChange(const std::string& folder) {
    auto guarded = [](const struct stat& st) {
        if (st.st_uid != FilesOwnerUid() && st.st_uid != 0) return false;
        return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
    };
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !guarded(st)) return false;
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return stat(parent.c_str(), &st) == 0 && guarded(st);
}

// Spool files live in one private folder (0700) per process, made with
// mkdtemp in the first usable temporary folder; file names come from
// mkstemps, so two documents never share a name and no other user can
// plant or read one.
class SpoolFolder {
public:
    static SpoolFolder& Instance() {
        static SpoolFolder folder;
        return folder;
    }

    std::string Path() {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string home = GetUserHomeDir();
        struct stat st {};
        // The folder belongs to the home it was chosen for: another session
        // user's home (a test's) chooses afresh.
        if (!path_.empty() && home == home_ && lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == FilesOwnerUid() && (st.st_mode & 0777) == 0700)
            return path_ + "/";
        if (!path_.empty()) rmdir(path_.c_str());  // only when empty
        path_.clear();
        home_ = home;
        std::vector<std::string> bases;
        if (!home.empty()) bases.push_back(home + "/tmp/");
        bases.push_back("/tmp/");
        bases.push_back("/var/tmp/");
        bases.push_back("");  // the working folder
        const std::string stem = (InternalName().empty() ? std::string("tavrel") : InternalName()) + "-spool-XXXXXX";
        for (const std::string& base : bases) {
            if (!base.empty() && !OnlyWeCanChange(base)) continue;
            std::string templ = base + stem;
            if (mkdtemp(templ.data())) {
                path_ = templ;
                // Spool files of documents a stop abandons go with it.
                TrackTemporary(path_);
                return path_ + "/";
            }
        }
        throw Exception(std::string("Unable to create a spool folder: ") + std::strerror(errno));
    }

    ~SpoolFolder() {
        if (!path_.empty()) rmdir(path_.c_str());
    }

private:
    std::mutex lock_;
    std::string path_;
    std::string home_;
};

std::string SpoolTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y%b%a-%H%M%S", &local);
    std::string stamp(buf, n);
    // Locale month or day names must not bring a separator into the name.
    for (char& c : stamp)
        if (c == '/' || static_cast<unsigned char>(c) < 32) c = '_';
    return stamp;
}

bool WriteWhole(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

TPrinterCanvasClass TCUPSPrinter::DoReadDefaultCanvasClass() { return &TCairoPsCanvas::Make; }

void TCUPSPrinter::DoBeginDoc() {
    if (openDocuments_ > 0) throw Exception("TCUPSPrinter.DoBeginDoc already called. Maybe you forgot an EndDoc?");
    TPrinter::DoBeginDoc();
    ++openDocuments_;
    const std::string ext = GetRawMode() ? ".raw" : ".ps";
    std::string name = SpoolFolder::Instance().Path() + "OutPrinter_" + SpoolTimeStamp() + "_XXXXXX" + ext;
    // A raw spool file stays open for the whole document: no program started
    // meanwhile may inherit it.
    const int fd = mkostemps(name.data(), static_cast<int>(ext.size()), O_CLOEXEC);
    if (fd < 0) throw Exception("Unable to create file \"" + name + "\": " + std::strerror(errno));
    if (GetRawMode()) {
        // Raw data goes to the spool file as it is written: a large job, or
        // many copies of one, never has to fit in memory.
        rawFd_ = fd;
        rawBytes_ = 0;
        spoolFile_ = name;
        return;
    }
    const unsigned char probe = 0;
    const bool wrote = WriteWhole(fd, &probe, 1);
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    if (!wrote) throw Exception("Unable to write to \"" + name + "\": " + std::strerror(err));
    spoolFile_ = name;
    if (auto* canvas = dynamic_cast<TFilePrinterCanvas*>(CanvasIfAny())) canvas->OutputFileName = spoolFile_;
}

void TCUPSPrinter::DoAddPage() {}

bool TCUPSPrinter::Write(const void* buffer, size_t count, size_t& written) {
    written = 0;
    EnsureRawModeState(true);
    if (rawFd_ < 0) throw EPrinter("Printer is not printing");
    if (!WriteWhole(rawFd_, static_cast<const unsigned char*>(buffer), count))
        throw Exception("Unable to write to \"" + spoolFile_ + "\": " + std::strerror(errno));
    rawBytes_ += count;
    written = count;
    return true;
}

bool TCUPSPrinter::CloseRawSpool() {
    if (rawFd_ < 0) return true;
    const bool closed = ::close(rawFd_) == 0;
    rawFd_ = -1;
    return closed;
}

void TCUPSPrinter::DeleteSpoolFile() {
    if (!spoolFile_.empty()) ::unlink(spoolFile_.c_str());
    spoolFile_.clear();
}

int TCUPSPrinter::DoFinishDoc(bool aborted) {
    int result = TPrinter::DoFinishDoc(aborted);
    if (openDocuments_ > 0) --openDocuments_;
    paperRectValid_ = false;
    if (!GetRawMode())
        if (auto* canvas = dynamic_cast<TFilePrinterCanvas*>(CanvasIfAny())) canvas->OutputFileName.clear();

    const bool rawSaved = CloseRawSpool();
    if (aborted) {
        // Nothing of an aborted document stays behind.
        DeleteSpoolFile();
        return 0;
    }
    // An empty raw document is no job: it fails below like a missing file.
    if (GetRawMode() && (!rawSaved || rawBytes_ == 0)) ::unlink(spoolFile_.c_str());
    if (!FileExists(spoolFile_)) {
        const std::string name = spoolFile_;
        spoolFile_.clear();
        throw Exception("Unable to write to \"" + name + "\"");
    }
    try {
        if (!FileName.empty()) {
            std::error_code ec;
            std::filesystem::copy_file(spoolFile_, FileName, std::filesystem::copy_options::overwrite_existing, ec);
            // The document would be lost without a word otherwise.
            if (ec) throw Exception("Unable to write to \"" + FileName + "\": " + ec.message());
        } else {
            result = PrintFile(spoolFile_);
            if (result == 0) throw Exception("CUPS printing: " + LastServiceError());
        }
    } catch (...) {
        DeleteSpoolFile();
        throw;
    }
    DeleteSpoolFile();
    return result;
}

int TCUPSPrinter::PrintFile(const std::string& fileName) {
    if (fileName.empty()) throw Exception("TCUPSPrinter.PrintFile missing Filename");
    std::string path = fileName;
    if (path.rfind("~/", 0) == 0) path = GetUserHomeDir() + path.substr(1);
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = absolute.string();
    if (Printers().empty()) return -1;
    const std::string dest = selected_ ? selected_->name : "";

    const bool custom = customWidth_ > 0 && customHeight_ > 0;
    if (custom) {
        const std::string text = "Custom." + TwoDecimals(customWidth_) + "x" + TwoDecimals(customHeight_);
        PutJobOption("PageSize", text);
        PutJobOption("media", text);
    }
    int jobId;
    if (GetRawMode()) {
        // Without this mark the service types printable raw bytes as text.
        cups_option_t* options = nullptr;
        int count = CloneJobOptions(&options);
        count = cupsAddOption("raw", "true", count, &options);
        jobId = cupsPrintFile(dest.c_str(), path.c_str(), Title.empty() ? nullptr : Title.c_str(), count, options);
        cupsFreeOptions(count, options);
    } else {
        jobId = cupsPrintFile(dest.c_str(), path.c_str(), Title.empty() ? nullptr : Title.c_str(), optionCount_,
                              options_);
    }
    if (custom) {
        const std::string d = PaperSize().GetDefaultPaperName();
        PutJobOption("PageSize", d);
        PutJobOption("media", d);
    }
    return jobId;
}

}  // namespace tavrel
