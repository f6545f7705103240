/*
 * Unpacks a ZIP archive into a private temporary folder beside it, builds one printable file per
 * supported metadata entry, and prints them all as a single document. Construction does the heavy
 * work: the archive is extracted first, then metadata.json from that folder decides which members
 * exist and in what order. Pages are numbered through the whole group, so printing turns each
 * group page into a member and a page within it, then hands each member its run of pages as a
 * range. The folder lives as long as the group object, because the members read their files from
 * it.
 */
#include "jobs/detail/FileGroup.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/FileUtils.h"
#include "core/PageJson.h"
#include "devices/FreeImageBitmap.h"
#include "jobs/FileWTXT.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/detail/FileImage.h"
#include "jobs/detail/FileWPDF.h"
#include "printing/KivPrinters.h"

namespace fs = std::filesystem;

namespace tavrel {

namespace {

[[noreturn]] void MetadataCorrupt() { throw EJobFile("Corrupted File range. Metadata corrupt"); }

// Closes the archive without writing anything back, which fits because it is opened read-only.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Writes one archive entry to target (a new regular file, never through a
// link) with at most budget bytes, else fails with overflow; answers the
// bytes written.
uint64_t ExtractTo(zip_t* archive, zip_uint64_t index, const std::string& target, uint64_t budget,
                   const std::string& overflow) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry) throw EJobFile("Corrupted File range. " + std::string(zip_strerror(archive)));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(entry, zip_fclose);
    // Entry names may contain subfolders, and Unpack skips the archive's own directory entries, so
    // the parents are made here as needed.
    fs::create_directories(fs::path(target).parent_path());
    ::unlink(target.c_str());
    // O_EXCL works only because the old name was unlinked just before. When an archive repeats a
    // name, the later entry therefore replaces the earlier one.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw EJobFile("Cannot create " + target + ": " + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> fdCloser(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    uint64_t total = 0;
    char buffer[64 * 1024];
    while (true) {
        const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
        if (n < 0) throw EJobFile("Corrupted File range. " + std::string(zip_file_strerror(entry)));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // Checked before the chunk is written, so the file never grows past the budget, while
        // exactly budget bytes still pass. With a budget of 100000 and two full reads, 65536 bytes
        // are written, then the total of 131072 throws. The partial file goes when the constructor
        // removes the folder.
        if (total > budget) throw EJobFile(overflow);
        const char* p = buffer;
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            // write may take fewer bytes than asked, so the rest is offered again until the chunk
            // is out; an interrupted call is simply repeated.
            const ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw EJobFile("Cannot write " + target + ": " + std::strerror(errno));
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    return total;
}

// "file_type" of a member: a value that is not a JSON number counts as 0.
int32_t MemberType(const Json& element) {
    // at() throws when the key is absent, so MakeMembers checks for it first. The fallback 0 makes
    // AddMember treat the member as an image without probing it.
    const Json& v = element.at("file_type");
    return v.is_number() ? JsonNumberToInt32(v) : 0;
}

// A text member names nothing: the canvas's default font and size, black,
// no margins, left alignment with wrapping.
std::unique_ptr<TJobFileTXTInfo> MemberTextInfo() {
    auto info = std::make_unique<TJobFileTXTInfo>();
    info->FontSize = 0;
    info->Color.clear();
    info->MarginLeft = info->MarginTop = info->MarginRight = info->MarginBottom = 0;
    return info;
}

// The comma test looks at the output, not the index, so it relies on items not being empty.
// PrintPages passes only page numbers: "2" and "3" give "2,3".
std::string JoinWithCommas(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

}  // namespace

std::unique_ptr<TFileBase> TJobFileGroupInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileGroup>(JobFilePath(*this), printer, *this);
}

// The destructor does not run when a constructor throws, so the catch block repeats its cleanup:
// members first, then their infos, then the folder. Removal errors go into ec so that they cannot
// replace the original exception.
TFileGroup::TFileGroup(std::string path, TPrinter& printer, TJobFileGroupInfo& info)
    : TFileBase(std::move(path), printer, info) {
    try {
        Unpack();
        MakeMembers();
    } catch (...) {
        members_.clear();
        memberInfos_.clear();
        if (!folder_.empty()) {
            std::error_code ec;
            fs::remove_all(folder_, ec);
        }
        throw;
    }
}

TFileGroup::~TFileGroup() {
    // Members hold their files open: they go first.
    members_.clear();
    memberInfos_.clear();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

void TFileGroup::Unpack() {
    // The name up to its first dot, then "_files" and a unique ending: two
    // groups named alike ("a.1.zip", "a.2.zip") never share a folder.
    const fs::path file(path_);
    const std::string name = file.filename().string();
    // Without a dot, find gives npos and the whole name is the stem. "a.1.zip" gives
    // "a_files_XXXXXX".
    const std::string stem = name.substr(0, name.find('.'));
    std::string pattern = (file.parent_path() / (stem + "_files_XXXXXX")).string();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // mkdtemp replaces the X characters in place, so pattern then holds the real path. folder_ is
    // set only after success; until then it is empty and cleanup removes nothing.
    if (!::mkdtemp(pattern.data())) throw EJobFile("Could not create the group file folder");
    folder_ = pattern;

    int error = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(path_.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const std::string reason = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw EJobFile("Corrupted File range. " + name + " cannot be opened as a ZIP archive: " + reason);
    }
    // The downcast holds because the constructor accepts only a TJobFileGroupInfo.
    const TJobFileGroupInfo& group = static_cast<const TJobFileGroupInfo&>(info_);
    uint64_t unpacked = 0;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* entryName = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (!entryName || !*entryName || entryName[std::strlen(entryName) - 1] == '/') continue;
        std::string target;
        try {
            target = JoinInsideFolder(folder_, entryName);
        } catch (const EJobFile&) {
            continue;  // an entry that would land outside the folder is not extracted
        }
        // Like the package's own entries: within the job's bound, and never
        // taking the folder's file system below its free-space margin.
        uint64_t budget = group.MaxUnpackedBytes > unpacked ? group.MaxUnpackedBytes - unpacked : 0;
        std::string overflow = "Corrupted File range. The group unpacks to more than " +
                               std::to_string(group.MaxUnpackedBytes) + " bytes";
        // Asked again for every entry, since the previous ones have used up space. The smaller
        // bound wins and brings its own message; without an answer only the job's limit applies.
        const auto space = SpaceAboveMargin(folder_, group.FreeSpaceMargin);
        if (space && *space < budget) {
            budget = *space;
            overflow = "Corrupted File range. \"" + std::string(entryName) +
                       "\" does not fit into the free space of the job folder's file system, which keeps " +
                       std::to_string(group.FreeSpaceMargin) + " bytes free";
        }
        unpacked += ExtractTo(archive.get(), static_cast<zip_uint64_t>(i), target, budget, overflow);
    }
}

void TFileGroup::MakeMembers() {
    const std::string metadataPath = folder_ + "/metadata.json";
    std::error_code ec;
    if (!fs::is_regular_file(metadataPath, ec)) throw EJobFile("Corrupted File range. Metadata file missing");
    std::ifstream in(metadataPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    Json root;
    try {
        root = ParsePageJson(text.str());
    } catch (const Json::exception&) {
        MetadataCorrupt();
    }
    // An empty array is accepted and gives a group without members.
    if (!root.is_array()) MetadataCorrupt();

    for (const Json& element : root) {
        // The order matters: the key lookups are valid only on an object that is known to contain
        // them.
        if (!element.is_object() || !element.contains("file_name") || !element.contains("file_type") ||
            !element["file_name"].is_string())
            MetadataCorrupt();
        const std::string fileName = element["file_name"].get<std::string>();
        // Names come from the page: a member never lies outside the group.
        const std::string memberPath = JoinInsideFolder(folder_, fileName);
        if (!fs::is_regular_file(memberPath, ec)) throw EJobFile("Corrupted file range. " + memberPath + " not found");
        AddMember(fileName, MemberType(element), memberPath);
    }
}

// Adds to both lists or to neither, so an info and its member share an index, in metadata order.
void TFileGroup::AddMember(const std::string& fileName, int32_t fileType, const std::string& memberPath) {
    // Declared before member so that, if something throws, the member is destroyed before the info
    // it refers to. Moving the unique_ptr leaves the info object at its address, so the member's
    // reference stays valid.
    std::unique_ptr<TJobFileInfo> info;
    std::unique_ptr<TFileBase> member;
    switch (fileType) {
        // Type 1 is probed and dropped quietly when it is no image. Type 0 enters below without a
        // probe, so an unreadable file fails only when it is printed.
        case 1: {
            TFreeBitmap probe;
            if (!probe.CanLoad(memberPath)) return;  // not an image: skipped
            [[fallthrough]];
        }
        case 0: {
            auto image = std::make_unique<TJobFileImageInfo>();
            member = std::make_unique<TFileImage>(memberPath, printer_, *image);
            info = std::move(image);
            break;
        }
        case 5: {
            auto pdf = std::make_unique<TJobFilePDFInfo>();
            member = std::make_unique<TFileWPDF>(memberPath, printer_, *pdf);
            info = std::move(pdf);
            break;
        }
        case 6: {
            auto text = MemberTextInfo();
            member = std::make_unique<TFileWTXT>(memberPath, printer_, *text);
            info = std::move(text);
            break;
        }
        case 8: {
            auto tif = std::make_unique<TJobFileTIFInfo>();
            // This constructor opens the file and throws if it is no TIFF, which fails the whole
            // group.
            member = std::make_unique<TFileWTIF>(memberPath, printer_, *tif);
            info = std::move(tif);
            break;
        }
        default:
            throw EJobFile("Invalid File Range. File " + memberPath + " not supported");
    }
    // Only for messages: a member is known by its path otherwise.
    info->FileName = fileName;
    // A member's long work stops with the group's job.
    info->ShouldStop = info_.ShouldStop;
    memberInfos_.push_back(std::move(info));
    members_.push_back(std::move(member));
}

int32_t TFileGroup::PageCount() {
    // 0 stands for "not counted yet", so a group whose sum is 0 is counted again on each call.
    if (pageCount_ != 0) return pageCount_;
    int32_t sum = 0;
    for (const auto& member : members_) sum += member->PageCount();
    pageCount_ = sum;
    return pageCount_;
}

// Collects consecutive pages of the same member and prints each run with one ExecutePrint. With
// members of 3 and 2 pages, the pages 2, 3, 4 become range "2,3" of the first and "1" of the
// second. A list that returns to an earlier member prints it again with a new range.
int32_t TFileGroup::PrintPages(const std::vector<std::string>& pages) {
    // A pass without pages (manual duplex of one page) submits nothing.
    if (pages.empty()) return 0;
    // Opened before any member prints: image and TIFF members that find the printer already
    // printing draw into this document and leave ending it to the group.
    printer_.BeginDoc();
    try {
        std::vector<std::string> collected;
        size_t current = 0;
        // Runs one step past the list; m then equals members_.size(), which differs from every
        // real member and so prints the last run.
        for (size_t i = 0; i <= pages.size(); ++i) {
            size_t m = members_.size();  // past the list's end: no member
            int32_t local = 0;
            if (i < pages.size()) {
                const int32_t p = PageEntryValue(pages[i]);
                int32_t passed = 0;
                m = 0;
                // For page 4 with members of 3 and 2 pages, the first is passed (passed = 3) and
                // the second stops the loop, giving local page 1. Members without pages are
                // stepped over.
                while (m < members_.size() && p - passed > members_[m]->PageCount())
                    passed += members_[m++]->PageCount();
                // A page below 1 would stop at a member too, so it needs its own test.
                if (m == members_.size() || p < 1)
                    throw EJobFile(info_.FileName + ": page " + pages[i] + " is not in the group");
                local = p - passed;
            }
            if (i == 0) current = m;
            if (m != current) {
                TFileBase& member = *members_[current];
                if (TJobFileInfoDuplexable* dup = member.Info().Duplexable()) dup->Range = JoinWithCommas(collected);
                member.ExecutePrint();
                // Only between runs; after the last one it would add an empty page.
                if (i < pages.size()) printer_.NewPage();
                current = m;
                collected.clear();
            }
            if (i < pages.size()) collected.push_back(std::to_string(local));
        }
    } catch (...) {
        // Also reached by a bad page number late in the list, when earlier runs have already been
        // drawn.
        EndDocumentAfterFailure(printer_, true);
        throw;
    }
    return printer_.EndDoc();
}

}  // namespace tavrel
