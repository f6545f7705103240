/*
 * Takes a print-job payload apart and puts its files into a private temporary folder. The payload
 * is a 4-byte length, a data part of that length with an optional copies or tags header, and the
 * printer's JSON. The constructor reads these and lists the files: those in metadata.json for a
 * zip package, or one raw file. Documents are written only when GetFilePath asks, under limits on
 * the job's total bytes and the disk's free space; unpacked_ carries that total between calls. The
 * payload and dataWindow_ must outlive zip_, which reads from them.
 */
#include "jobs/QuilletJobParser.h"

#include "core/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/CommonUtils.h"
#include "core/PageJson.h"
#include "core/SessionIdentity.h"
#include "core/TempPaths.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/QuilletPrinterParser.h"
#include "jobs/detail/FileRaw.h"
#include "security/KivHTTP.h"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// An entry of this content type holds JSON with a "url", and the document itself is fetched from
// there.
constexpr int32_t kDownloadContentType = 4;
constexpr int64_t kCopyChunk = 1 << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Pascal's StrToInt: only a plain decimal number in the 32-bit range.
int32_t DecimalToInt32(const std::string& digits) {
    // Leading zeros are skipped but the last digit stays, so "000" is read as "0" and "0012" as
    // "12".
    const size_t first = std::min(digits.find_first_not_of('0'), digits.empty() ? 0 : digits.size() - 1);
    // Ten significant digits fit a 64-bit integer, so stoll cannot go out of range; 2147483648
    // passes this test and is refused by the next.
    if (!digits.empty() && digits.size() - first <= 10) {
        int64_t v = std::stoll(digits.substr(first));
        if (v <= INT32_MAX) return static_cast<int32_t>(v);
    }
    throw EQuilletJob("'" + digits + "' is not a valid integer value");
}

// The job folder is used only when it is ours alone: a folder, link or file
// that someone else put under its name is refused, never adopted or changed.
void MakePrivateFolder(const std::string& path) {
    const bool made = ::mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        throw EQuilletJob("Cannot create the job folder " + path + ": " + std::strerror(errno));
    if (made) {
        // The umask may have taken bits we need; never through a link.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        }
    }
    struct stat st {};
    // lstat looks at the name itself, so a link to a fitting folder still shows as a link and is
    // refused. The mask 07777 takes in the set-id and sticky bits, so only exactly 0700 passes.
    if (::lstat(path.c_str(), &st) != 0)
        throw EQuilletJob("Cannot create the job folder " + path + ": " + std::strerror(errno));
    // Ours: made by this thread's file-system user (the desktop user when
    // the administrator serves one).
    if (!S_ISDIR(st.st_mode) || st.st_uid != FilesOwnerUid() || (st.st_mode & 07777) != 0700)
        throw EQuilletJob("The job folder " + path +
                          " is not a private folder of this user (a folder owned by us with mode 0700)");
}

// A file of the job folder: created or replaced, never through a link, and
// never larger than it may be.  A file that fails is removed (Discard).
class TJobFile {
public:
    // Writing more than maxBytes throws overflow (a text naming the limit).
    explicit TJobFile(const std::string& path, uint64_t maxBytes = UINT64_MAX, std::string overflow = {})
        : path_(path), max_(maxBytes), overflow_(std::move(overflow)) {
        ::unlink(path.c_str());
        // The unlink before this drops an old file or link by name, so truncating cannot reach a
        // file that shares it. O_NOFOLLOW refuses a link that turns up between the two calls.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throw EQuilletJob("Cannot create " + path + ": " + std::strerror(errno));
    }
    ~TJobFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    TJobFile(const TJobFile&) = delete;
    TJobFile& operator=(const TJobFile&) = delete;
    uint64_t Written() const { return written_; }
    bool Overflowed() const { return overflowed_; }
    // A repeated download starts from an empty file and counts from 0 again, so the bytes of the
    // first try do not use up the allowance.
    void Restart() {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            throw EQuilletJob("Cannot write " + path_ + ": " + std::strerror(errno));
        written_ = 0;
    }
    void Discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
    void Write(const char* data, size_t size) {
        // written_ never exceeds max_, so the subtraction cannot wrap, while a sum of written_ and
        // size could. With max_ 100 and 90 written, 11 more bytes throw and none of them reaches
        // the file.
        if (size > max_ - written_) {
            overflowed_ = true;
            throw EQuilletJob(overflow_);
        }
        written_ += size;
        while (size > 0) {
            // write may take only part of the block, or be interrupted before taking any; the loop
            // carries on with the rest.
            ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw EQuilletJob("Cannot write " + path_ + ": " + std::strerror(errno));
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    uint64_t max_;
    std::string overflow_;
    uint64_t written_ = 0;
    bool overflowed_ = false;
};

// A download goes into its job file under the job's limits.
class TJobFileSink : public THttpSink {
public:
    explicit TJobFileSink(TJobFile& file) : file_(file) {}
    void Write(const char* data, size_t size) override { file_.Write(data, size); }
    void Restart() override { file_.Restart(); }

private:
    TJobFile& file_;
};

// What an existing file of the job folder took, before it is replaced.
uint64_t ExistingSize(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// libzip reads the package straight from the payload window.
zip_int64_t WindowSource(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* window = static_cast<TStream*>(userdata);
    try {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                window->Seek(0, TSeekOrigin::Begin);
                return 0;
            case ZIP_SOURCE_READ:
                return window->Read(data, static_cast<int64_t>(len));
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                // libzip's zip_stat_t may be smaller than ours (its time_t is the
                // platform's default): only the fields before mtime are touched,
                // and the length given is the one reported.
                if (len < offsetof(zip_stat_t, mtime)) return -1;
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = static_cast<zip_uint64_t>(window->Size());
                st->valid |= ZIP_STAT_SIZE;
                return static_cast<zip_int64_t>(std::min<zip_uint64_t>(len, sizeof(zip_stat_t)));
            }
            case ZIP_SOURCE_SEEK: {
                auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, nullptr);
                if (!args) return -1;
                TSeekOrigin origin = args->whence == SEEK_SET   ? TSeekOrigin::Begin
                                     : args->whence == SEEK_CUR ? TSeekOrigin::Current
                                                                : TSeekOrigin::End;
                // All three origins become a position from the start: in a window of 1000 bytes,
                // -22 from the end gives 978. The end itself is allowed, anything past it is not.
                int64_t target = args->offset;
                if (origin == TSeekOrigin::Current) target += window->Position();
                if (origin == TSeekOrigin::End) target += window->Size();
                if (target < 0 || target > window->Size()) return -1;
                window->Seek(target, TSeekOrigin::Begin);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return window->Position();
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(nullptr, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
            default:
                return -1;
        }
    } catch (...) {
        // A C++ exception must not unwind through libzip's C code, so it ends here as a failed
        // call.
        return -1;
    }
}

}  // namespace

// The first non-empty variable wins. The result ends in a slash, so a name can be appended
// directly: "/var/tmp" becomes "/var/tmp/".
std::string JobTempFolder() {
    std::string dir;
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            dir = v;
            break;
        }
    }
    if (dir.empty()) dir = "/tmp/";
    if (dir.back() != '/') dir += '/';
    return dir;
}

void TQuilletJobParser::ZipCloser::operator()(zip_t* z) const { zip_discard(z); }

// asWritten goes into the message because copies may already be clamped: a tag of 5000000000
// arrives as 2147483647.
int32_t CheckedCopies(int64_t copies, const std::string& asWritten) {
    if (copies < 1 || copies > limits::kMaxCopies)
        throw EQuilletJob("Invalid QuilletJob: copies must be from 1 to " + std::to_string(limits::kMaxCopies) +
                          " (the most the printing service accepts), not " + asWritten);
    return static_cast<int32_t>(copies);
}

TQuilletJobParser::TQuilletJobParser(TStream& payload, TJobLimits limits) : payload_(payload), limits_(limits) {
    const int64_t size = payload_.Size();
    payload_.Seek(0, TSeekOrigin::Begin);
    dataLength_ = ReadInt32LE(payload_);
    // Added in 64 bits, so a length near the 32-bit maximum cannot wrap. With dataLength_ 100 the
    // data part is bytes 4 to 103 and the printer's JSON starts at 104.
    if (dataLength_ < 0 || static_cast<int64_t>(dataLength_) + 4 > size)
        throw EQuilletJob("Invalid QuilletJob: The data indexes are not consistent");

    ReadHeader(dataLength_);

    Json printerJson;
    {
        payload_.Seek(4 + static_cast<int64_t>(dataLength_), TSeekOrigin::Begin);
        const std::string text = ReadBytes(payload_, size - dataLength_ - 4);
        try {
            printerJson = ParsePageJson(text);
        } catch (const std::exception& e) {
            throw EQuilletJob(std::string("Invalid QuilletJob: JSON data is invalid: ") + e.what());
        }
        if (!printerJson.is_object())
            throw EQuilletJob("Invalid QuilletJob: JSON data is invalid: the printer data is not a JSON object");
    }
    printerInfo_ = ParsePrinter(printerJson);
    printerJson = Json();

    // Needs headerLength_, so ReadHeader has to run first. After "PCC=12|" the header is 7 bytes
    // long and the window starts at payload byte 11.
    dataWindow_ = std::make_unique<TKivFileStream>(payload_, 4 + headerLength_, 4 + static_cast<int64_t>(dataLength_));

    jobFolder_ = JobTempFolder() + MakeUniqueName("pfg");
    rawFileName_ = MakeUniqueName("raw");
    // The destructor does not run when a constructor throws, so the catch block repeats its
    // clean-up.
    try {
        fs::create_directories(fs::path(jobFolder_).parent_path());
        MakePrivateFolder(jobFolder_);
        TrackTemporary(jobFolder_);

        dataWindow_->Seek(0, TSeekOrigin::Begin);
        const std::string magic = ReadBytes(*dataWindow_, 4);
        if (magic == std::string("PK\x03\x04", 4)) {
            fileType_ = TFileType::ftZIP;
            ExtractPackage();
        } else {
            fileType_ = TFileType::ftRaw;
            AddRawFile();
        }
    } catch (...) {
        zip_.reset();
        DeleteJobFolder();
        UntrackTemporary(jobFolder_);
        throw;
    }
}

TQuilletJobParser::~TQuilletJobParser() {
    // The archive goes first, since it may read through dataWindow_. The folder is untracked last,
    // after its removal has been tried.
    zip_.reset();
    DeleteJobFolder();
    UntrackTemporary(jobFolder_);
}

// Looks for one header at the start of the data part and sets copies_, docName_ and headerLength_
// from it. Without a header the values set first stay: one copy, no name, length 0.
void TQuilletJobParser::ReadHeader(int32_t dataLength) {
    copies_ = 1;
    docName_.clear();
    headerLength_ = 0;
    const int64_t dataEnd = 4 + static_cast<int64_t>(dataLength);
    payload_.Seek(4, TSeekOrigin::Begin);
    // The header scan stays inside the data part.
    const std::string head = ReadBytes(payload_, std::min<int64_t>(7, dataLength));
    // Collects characters from payload offset from until stop accepts one, which is not collected.
    // False means the data part ended first, which the callers treat as an unclosed header.
    // Reading in blocks of up to 256 bytes can move the stream past the stop, so later code seeks
    // to its own place.
    auto readUntil = [&](int64_t from, auto stop, std::string& collected) -> bool {
        payload_.Seek(from, TSeekOrigin::Begin);
        char buffer[256];
        int64_t pos = from;
        while (pos < dataEnd) {
            int64_t n = payload_.Read(buffer, std::min<int64_t>(sizeof buffer, dataEnd - pos));
            if (n <= 0) break;
            for (int64_t i = 0; i < n; ++i) {
                if (stop(buffer[i])) return true;
                collected += buffer[i];
            }
            pos += n;
        }
        return false;
    };

    // Any character that is not a digit closes "PCC=12|", and it belongs to the header: 4 + 2 + 1
    // = 7 bytes. Scanning starts at 8, past the length and "PCC=".
    if (head.compare(0, 4, "PCC=") == 0 && head.size() >= 4) {
        std::string digits;
        if (!readUntil(
                8, [](char c) { return !IsDigit(c); }, digits))
            throw EQuilletJob("Invalid QuilletJob: The copies header is not closed inside the data part");
        copies_ = CheckedCopies(DecimalToInt32(digits), digits);
        headerLength_ = 4 + static_cast<int64_t>(digits.size()) + 1;
    } else if (head == "PCTAGS=") {
        // The first '|' ends the tags, even one inside a JSON string. For {"copies":2} the text
        // has 12 characters, so the header takes 7 + 12 + 1 = 20 bytes.
        std::string text;
        if (!readUntil(
                11, [](char c) { return c == '|'; }, text))
            throw EQuilletJob("Invalid QuilletJob: The tags header is not closed inside the data part");
        headerLength_ = 7 + static_cast<int64_t>(text.size()) + 1;
        if (!text.empty()) {
            Json tags = ParsePageJson(text);  // its own message, unprefixed
            if (!tags.is_object()) throw EQuilletJob("Invalid QuilletJob: The tags header is not a JSON object");
            // Any JSON number, clamped to 32 bits before it is judged: huge,
            // fractional and negative values must not wrap into something printable.
            if (auto it = tags.find("copies"); it != tags.end() && it->is_number())
                copies_ = CheckedCopies(JsonNumberToInt32(*it), it->dump());
            if (auto it = tags.find("doc_name"); it != tags.end() && it->is_string()) docName_ = it->get<std::string>();
        }
    }
}

void TQuilletJobParser::ExtractPackage() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = nullptr;
    // Data already in memory goes to libzip without a copy; the 0 argument tells libzip not to
    // free it.
    if (auto bytes = dataWindow_->Memory())
        source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    else
        source = zip_source_function_create(WindowSource, dataWindow_.get(), &error);
    zip_t* z = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!z) {
        std::string message = zip_error_strerror(&error);
        // A failed open leaves the source with the caller, while after a successful one the
        // archive owns it.
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        throw EQuilletJob("Invalid QuilletJob: The PrintFileGroup is corrupt: " + message);
    }
    zip_error_fini(&error);
    zip_.reset(z);

    const std::string metadataPath = jobFolder_ + "/metadata.json";
    std::string overflow;
    uint64_t allowance = Allowance("metadata.json", overflow);
    // The tighter limit wins and its text goes with it: with 4000 bytes left for the job and a
    // metadata limit of 1000, the allowance is 1000 and the message names that limit.
    if (limits_.maxMetadataBytes <= allowance) {
        allowance = limits_.maxMetadataBytes;
        overflow = "\"metadata.json\" is larger than " + std::to_string(limits_.maxMetadataBytes) + " bytes";
    }
    // The result is not looked at: a missing entry leaves no file, which the check below turns
    // into the error.
    ExtractEntry("metadata.json", metadataPath, allowance, "Invalid QuilletJob: " + overflow);
    std::error_code ec;
    if (!fs::is_regular_file(metadataPath, ec)) throw EQuilletJob("Invalid QuilletJob: Invalid ZIP file");

    TFileStream metadata(metadataPath, TFileStream::Mode::OpenRead);
    files_ = TJobFileInfoFactory::CreateListFromJSON(StreamToBytes(metadata));
}

// Only lists the file; GetFilePath writes its data when asked for it.
void TQuilletJobParser::AddRawFile() {
    auto raw = std::make_unique<TJobFileRAW>();
    raw->DocName = docName_;
    raw->FileName = rawFileName_;
    raw->Folder = jobFolder_;
    raw->Copies = copies_;
    files_.push_back(std::move(raw));
}

// Unpacks one entry to target, or returns false when the archive has no such name. If copying
// throws, the partial file is removed and unpacked_ stays as it was.
bool TQuilletJobParser::ExtractEntry(const std::string& name, const std::string& target, uint64_t maxBytes,
                                     const std::string& overflow) {
    const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
    if (index < 0) return false;
    // The size the package declares refuses most bombs before a byte is
    // written; the count below holds whatever it claims.
    zip_stat_t declared;
    zip_stat_init(&declared);
    if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &declared) == 0 &&
        (declared.valid & ZIP_STAT_SIZE) && declared.size > maxBytes)
        throw EQuilletJob(overflow);
    zip_file_t* entry = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
    if (!entry)
        throw EQuilletJob("Invalid QuilletJob: The PrintFileGroup is corrupt: " +
                          std::string(zip_strerror(zip_.get())));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(entry, zip_fclose);
    fs::create_directories(fs::path(target).parent_path());
    TJobFile out(target, maxBytes, overflow);
    try {
        std::vector<char> buffer(static_cast<size_t>(kCopyChunk));
        while (true) {
            // Asked before each block of up to 1 MiB, so a stop takes effect in the middle of a
            // large entry.
            if (stop_ && stop_()) throw EQuilletJob(kJobStoppedText);
            zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
            if (n < 0)
                throw EQuilletJob("Invalid QuilletJob: The PrintFileGroup is corrupt: " +
                                  std::string(zip_file_strerror(entry)));
            if (n == 0) break;
            out.Write(buffer.data(), static_cast<size_t>(n));
        }
    } catch (...) {
        out.Discard();
        throw;
    }
    unpacked_ += out.Written();
    return true;
}

// Returns how many bytes the next file may take and sets overflow to the text for the limit that
// decides. With a job limit of 1000, 400 unpacked and 250 free above the margin, the job has 600
// left but 250 is returned. On a tie the job's limit is named, and it alone counts when
// SpaceAboveMargin gives no value.
uint64_t TQuilletJobParser::Allowance(const std::string& fileName, std::string& overflow) const {
    const uint64_t jobLeft = limits_.maxUnpackedBytes > unpacked_ ? limits_.maxUnpackedBytes - unpacked_ : 0;
    if (const auto space = SpaceAboveMargin(jobFolder_, limits_.freeSpaceMargin)) {
        const uint64_t diskLeft = *space;
        if (diskLeft < jobLeft) {
            overflow = "\"" + fileName +
                       "\" does not fit into the free space of the job folder's file system, which keeps " +
                       std::to_string(limits_.freeSpaceMargin) + " bytes free";
            return diskLeft;
        }
    }
    overflow = "\"" + fileName + "\" goes past the job's limit of " + std::to_string(limits_.maxUnpackedBytes) +
               " unpacked bytes";
    return jobLeft;
}

void TQuilletJobParser::EnsureJobFolder() {
    // Made again by name: whatever stands there now is checked, never trusted.
    fs::create_directories(fs::path(jobFolder_).parent_path());
    MakePrivateFolder(jobFolder_);
}

void TQuilletJobParser::DeleteJobFolder() {
    if (jobFolder_.empty()) return;
    // remove_all reports through ec instead of throwing, because the destructor calls this.
    std::error_code ec;
    fs::remove_all(jobFolder_, ec);
}

// Puts the file into the job folder and returns the folder with a trailing slash, not the file's
// own path. Raw jobs ignore both arguments and write the whole data window under rawFileName_.
std::string TQuilletJobParser::GetFilePath(const std::string& fileName, int32_t contentType) {
    const std::string result = jobFolder_ + "/";
    EnsureJobFolder();

    if (fileType_ == TFileType::ftRaw) {
        const std::string target = jobFolder_ + "/" + rawFileName_;
        // Takes off the earlier copy, which is about to be replaced: with 500 counted and an old
        // file of 200, 300 remain and the new 200 bring it back to 500. The min keeps the unsigned
        // total from wrapping.
        unpacked_ -= std::min(unpacked_, ExistingSize(target));
        std::string overflow;
        TJobFile out(target, Allowance(rawFileName_, overflow), overflow);
        try {
            if (auto bytes = dataWindow_->Memory()) {
                out.Write(bytes->data(), bytes->size());
            } else {
                dataWindow_->Seek(0, TSeekOrigin::Begin);
                std::vector<char> buffer(static_cast<size_t>(kCopyChunk));
                int64_t n;
                while ((n = dataWindow_->Read(buffer.data(), kCopyChunk)) > 0)
                    out.Write(buffer.data(), static_cast<size_t>(n));
            }
        } catch (...) {
            out.Discard();
            throw;
        }
        unpacked_ += out.Written();
        return result;
    }

    // Names come from the page: nothing may land outside the job folder.
    if (fileName.empty() || fileName[0] == '/')
        throw EQuilletJob("Invalid QuilletJob: Invalid file name \"" + fileName + "\"");
    const std::string target = JoinInsideFolder(jobFolder_, fileName);
    // A file asked for again replaces itself: it counts once.
    unpacked_ -= std::min(unpacked_, ExistingSize(target));
    std::string overflow;
    const uint64_t allowance = Allowance(fileName, overflow);
    // A name the package does not hold is no error here; the folder is returned all the same.
    if (!ExtractEntry(fileName, target, allowance, overflow)) return result;
    if (contentType == kDownloadContentType) DownloadReference(fileName, target);
    return result;
}

// Swaps the JSON reference just unpacked at target for the document its "url" points to. A file
// that is empty or has no url text stays as it is.
void TQuilletJobParser::DownloadReference(const std::string& fileName, const std::string& target) {
    std::string url;
    {
        TFileStream reference(target, TFileStream::Mode::OpenRead);
        const std::string text = StreamToBytes(reference);
        if (text.empty()) return;
        const Json j = ParsePageJson(text);
        if (j.is_object())
            if (auto it = j.find("url"); it != j.end() && it->is_string()) url = it->get<std::string>();
    }
    if (url.empty()) return;

    // The document takes the reference's place, under the same limits.
    unpacked_ -= std::min(unpacked_, ExistingSize(target));
    std::string overflow;
    TJobFile out(target, Allowance(fileName, overflow), overflow);
    HTTPClient client;
    client.SetTimeLimit(limits_.downloadTimeLimit);
    client.SetStopCheck(stop_);
    TJobFileSink sink(out);
    const int code = client.GetToStream(url, "", sink);
    // Printing whatever a failed or refused download left would waste paper
    // on an error page or half a document.
    if (code < 200 || code > 299) {
        // The file is removed before any of the errors below is thrown. A passed limit is reported
        // first, ahead of any status; code 0 brings no HTTP status to report, so the client's own
        // error text is used.
        out.Discard();
        if (out.Overflowed()) throw EQuilletJob(overflow);
        if (code != 0)
            throw EQuilletJob("The file " + fileName + " could not be downloaded: HTTP status " + std::to_string(code));
        if (client.LastError().empty()) throw EQuilletJob("The file " + fileName + " could not be downloaded");
        throw EQuilletJob("The file " + fileName + " could not be downloaded: " + client.LastError());
    }
    unpacked_ += out.Written();
}

}  // namespace tavrel
