// The PPD interface of libcups is marked deprecated, yet it is the only
// source of the papers, trays, media types and resolutions a queue offers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "printing/OSPrinters.h"

#include "core/CommonUtils.h"

#include <cups/ppd.h>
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
#include "printing/CairoPsCanvas.h"
#include "printing/CupsConnect.h"

namespace tavrel {

namespace {

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The decimal value of a whole integer text; 0 for anything else.
int WholeInt(const std::string& text, bool& ok) {
    const std::string t = TrimControl(text);
    int value = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (!t.empty() && *first == '+') ++first;
    const auto r = std::from_chars(first, last, value);
    ok = !t.empty() && r.ec == std::errc() && r.ptr == last;
    return ok ? value : 0;
}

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
        bases.push_back("");   // the working folder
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
    std::tm local {};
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

TCUPSPrinter::TCUPSPrinter() = default;

TCUPSPrinter::~TCUPSPrinter() {
    SetDestroying();
    try {
        DoRelease();
    } catch (const std::exception& e) {
        PrinterDebug(std::string("TCUPSPrinter.Destroy: ") + e.what());
    }
}

void TCUPSPrinter::DoRelease() {
    ReleaseJobOptions();
    if (http_) {
        httpClose(http_);
        http_ = nullptr;
    }
    TPrinter::DoRelease();
    // Ending the document above removed its spool file; the descriptor of a
    // raw one must not outlive the printer either.
    CloseRawSpool();
    ClosePpd();
    if (dests_) {
        cupsFreeDests(destCount_, dests_);
        dests_ = nullptr;
        destCount_ = 0;
        selected_ = nullptr;
    }
    DeleteSpoolFile();
}

void TCUPSPrinter::ClosePpd() {
    if (ppd_) ppdClose(ppd_);
    ppd_ = nullptr;
    if (!ppdFile_.empty()) {
        ::unlink(ppdFile_.c_str());
        UntrackTemporary(ppdFile_);
    }
    ppdFile_.clear();
}

// ---------------------------------------------------------------------------
// Destinations and selection

void TCUPSPrinter::DoListPrinters(std::vector<std::string>& list) {
    if (dests_) {
        ClosePpd();
        cupsFreeDests(destCount_, dests_);
        dests_ = nullptr;
        selected_ = nullptr;
    }
    destCount_ = cupsGetDests(&dests_);
    listError_.clear();
    // "Not found" is the answer of a service without printers.
    if (destCount_ == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
        listError_ = cupsLastErrorString() ? cupsLastErrorString() : LastServiceError();
    list.clear();
    defaultName_.clear();
    for (int i = 0; i < destCount_; ++i) {
        if (dests_[i].is_default) {
            defaultName_ = dests_[i].name;
            list.insert(list.begin(), dests_[i].name);
        } else {
            list.push_back(dests_[i].name);
        }
    }
}

int TCUPSPrinter::DoSelectPrinter(const std::string& name) {
    std::vector<std::string>* list = PrinterListRaw();
    if (!list || list->empty()) {
        ClosePpd();
        return -1;
    }
    if (!name.empty() && ppd_ && selected_ && IndexOfText(*list, name) == GetPrinterIndex()) return GetPrinterIndex();

    ReleaseJobOptions();
    ClosePpd();
    const int i = name.empty() ? 0 : IndexOfText(*list, name);
    if (i < 0) return -1;
    const std::string target = name.empty() ? list->front() : name;
    cups_dest_t* d = cupsGetDest(target.c_str(), nullptr, destCount_, dests_);
    if (!d) throw Exception("\"" + target + "\" is not a valid printer.");
    selected_ = d;
    const char* ppdName = cupsGetPPD(d->name);
    if (ppdName && *ppdName) {
        ppdFile_ = ppdName;
        TrackTemporary(ppdFile_);
        ppd_ = ppdOpenFile(ppdName);
    }
    return i;
}

void TCUPSPrinter::DoClearPrinterList() {
    ClosePpd();
    ReleaseJobOptions();
    if (dests_) {
        cupsFreeDests(destCount_, dests_);
        dests_ = nullptr;
        destCount_ = 0;
        selected_ = nullptr;
    }
    defaultName_.clear();
    paperCount_ = -1;
    TPrinter::DoClearPrinterList();
}

// ---------------------------------------------------------------------------
// Job options

void TCUPSPrinter::PutJobOption(const std::string& name, const std::string& value) {
    optionCount_ = cupsAddOption(name.c_str(), value.c_str(), optionCount_, &options_);
    if (name == "PageSize") {
        paperNameValid_ = false;
        paperRectValid_ = false;
    }
}

std::string TCUPSPrinter::JobOptionValue(const std::string& name) {
    if (Printers().empty()) return {};
    if (optionCount_ == 0) ReadDestinationOptions();
    const char* v = cupsGetOption(name.c_str(), optionCount_, options_);
    return v ? v : std::string();
}

void TCUPSPrinter::DropJobOption(const std::string& name) {
    optionCount_ = cupsRemoveOption(name.c_str(), optionCount_, &options_);
}

void TCUPSPrinter::ReleaseJobOptions() {
    if (options_) cupsFreeOptions(optionCount_, options_);
    options_ = nullptr;
    optionCount_ = 0;
    defaultPaperValid_ = orientationValid_ = paperNameValid_ = false;
    copiesValid_ = paperRectValid_ = resolutionValid_ = false;
}

// A destination's stored options are never copied in: only what this object
// set travels with its documents.
void TCUPSPrinter::ReadDestinationOptions() {}

int TCUPSPrinter::CloneJobOptions(cups_option_t** options) {
    *options = nullptr;
    int count = 0;
    for (int i = 0; i < optionCount_; ++i)
        count = cupsAddOption(options_[i].name, options_[i].value, count, options);
    return count;
}

void TCUPSPrinter::MergeJobOptions(cups_option_t* options, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string name = options[i].name;
        const std::string value = options[i].value ? options[i].value : "";
        if (name == "job-sheets" || PpdAcceptsChoice(name, value)) PutJobOption(name, value);
    }
    cupsFreeOptions(count, options);
}

// ---------------------------------------------------------------------------
// PPD lookups

ppd_choice_s* TCUPSPrinter::LookupPpdChoice(const std::string& keyword, const std::string& value, bool byKeyword) {
    if (!selected_ || !ppd_) return nullptr;
    ppd_option_t* option = ppdFindOption(ppd_, keyword.c_str());
    if (!option) return nullptr;
    for (int i = 0; i < option->num_choices; ++i) {
        ppd_choice_t* c = &option->choices[i];
        if (value == (byKeyword ? c->choice : c->text)) return c;
    }
    return nullptr;
}

bool TCUPSPrinter::PpdAcceptsChoice(const std::string& keyword, const std::string& choiceKeyword) {
    return LookupPpdChoice(keyword, choiceKeyword, true) != nullptr;
}

int TCUPSPrinter::ListPpdChoices(std::vector<std::string>& texts, const std::string& keyword,
                                 std::vector<std::string>* keywords) {
    texts.clear();
    if (keywords) keywords->clear();
    if (!selected_ || !ppd_) return -1;
    ppd_option_t* option = ppdFindOption(ppd_, keyword.c_str());
    if (!option) return -1;
    int result = -1;
    for (int i = 0; i < option->num_choices; ++i) {
        texts.push_back(option->choices[i].text);
        if (keywords) keywords->push_back(option->choices[i].choice);
        if (option->choices[i].marked) result = i;
    }
    if (result < 0) result = IndexOfText(texts, option->defchoice);
    if (result < 0 && keywords) result = IndexOfText(*keywords, option->defchoice);
    return result;
}

std::string TCUPSPrinter::ReadPpdAttribute(const std::string& name) {
    if (!selected_ || !ppd_) return {};
    ppd_attr_t* attr = ppdFindAttr(ppd_, name.c_str(), nullptr);
    return attr && attr->value ? attr->value : std::string();
}

void TCUPSPrinter::ListChoiceTexts(const char* keyword, std::vector<std::string>& list) {
    list.clear();
    if (!selected_ || !ppd_) return;
    ppd_option_t* option = ppdFindOption(ppd_, keyword);
    if (!option) return;
    for (int i = 0; i < option->num_choices; ++i) list.push_back(option->choices[i].text);
}

std::string TCUPSPrinter::DefaultChoiceText(const char* keyword) {
    if (!selected_ || !ppd_) return {};
    ppd_option_t* option = ppdFindOption(ppd_, keyword);
    if (!option) return {};
    ppd_choice_t* c = LookupPpdChoice(keyword, option->defchoice, true);
    return c ? c->text : std::string();
}

std::string TCUPSPrinter::ChoiceTextOfOption(const char* keyword) {
    const std::string v = JobOptionValue(keyword);
    if (v.empty()) return {};
    ppd_choice_t* c = LookupPpdChoice(keyword, v, true);
    return c ? c->text : std::string();
}

void TCUPSPrinter::WriteChoiceOption(const char* keyword, const std::string& text, bool bins) {
    if (ppd_choice_t* c = LookupPpdChoice(keyword, text, false)) {
        PutJobOption(keyword, c->choice);
    } else if (bins) {
        TPrinter::DoWriteBinName(text);
    } else {
        TPrinter::DoWriteMediaType(text);
    }
}

void TCUPSPrinter::DoListBins(std::vector<std::string>& list) { ListChoiceTexts("InputSlot", list); }
void TCUPSPrinter::DoListMediaTypes(std::vector<std::string>& list) { ListChoiceTexts("MediaType", list); }
std::string TCUPSPrinter::DoReadDefaultBinName() { return DefaultChoiceText("InputSlot"); }

std::string TCUPSPrinter::DoReadBinName() {
    const std::string name = ChoiceTextOfOption("InputSlot");
    return name.empty() ? DoReadDefaultBinName() : name;
}

std::string TCUPSPrinter::DoReadMediaType() { return ChoiceTextOfOption("MediaType"); }
void TCUPSPrinter::DoWriteBinName(const std::string& name) { WriteChoiceOption("InputSlot", name, true); }
void TCUPSPrinter::DoWriteMediaType(const std::string& name) { WriteChoiceOption("MediaType", name, false); }

// ---------------------------------------------------------------------------
// Papers

void TCUPSPrinter::DoListPapers(std::vector<std::string>& list) {
    list.clear();
    ppdDefaultPaper_.clear();
    if (selected_ && ppd_) {
        if (ppd_option_t* option = ppdFindOption(ppd_, "PageSize")) {
            ppdDefaultPaper_ = option->defchoice;
            for (int i = 0; i < option->num_choices; ++i) list.push_back(option->choices[i].choice);
        }
    }
    paperCount_ = static_cast<int>(list.size());
}

bool TCUPSPrinter::HasPaperChoices() {
    if (paperCount_ < 1) {
        std::vector<std::string> scratch;
        DoListPapers(scratch);
    }
    return paperCount_ > 0;
}

std::string TCUPSPrinter::DoReadDefaultPaperName() {
    if (defaultPaperValid_) return defaultPaper_;
    if (HasPaperChoices()) {
        defaultPaper_ = !ppdDefaultPaper_.empty() ? ppdDefaultPaper_ : GetAttributeString("media-default", "");
        defaultPaperValid_ = true;
        return defaultPaper_;
    }
    return PaperSize().GetDefaultPaperName();
}

std::string TCUPSPrinter::DoReadPaperName() {
    if (paperNameValid_) return paperName_;
    if (HasPaperChoices()) {
        paperName_ = JobOptionValue("PageSize");
        paperNameValid_ = true;
        return paperName_;
    }
    return PaperSize().GetPaperName();
}

void TCUPSPrinter::DoWritePaperName(const std::string& name) {
    if (name == DoReadPaperName()) return;
    paperNameValid_ = false;
    customWidth_ = customHeight_ = 0;
    if (paperCount_ > 0) {
        PutJobOption("PageSize", name);
    } else {
        PaperSize().SetPaperName(name);
    }
}

void TCUPSPrinter::UseCustomPaperSize(double widthPt, double heightPt) {
    customWidth_ = widthPt;
    customHeight_ = heightPt;
}

bool TCUPSPrinter::PaperRectIsTurned() {
    // A custom size is used as given, whatever the orientation.
    if (customWidth_ > 0 && customHeight_ > 0) return false;
    return TPrinter::PaperRectIsTurned();
}

int TCUPSPrinter::DoReadPaperRect(const std::string& name, TPaperRect& rect) {
    const double sx = GetXDPI() / 72.0;
    const double sy = GetYDPI() / 72.0;
    if (customWidth_ > 0 && customHeight_ > 0) {
        rect.PhysicalRect = {0, 0, RoundHalfEven(customWidth_ * sx), RoundHalfEven(customHeight_ * sy)};
        rect.WorkRect = rect.PhysicalRect;
        return 1;
    }
    if (paperRectValid_ && paperRectName_ == name) {
        rect = paperRect_;
        return paperRectIndex_;
    }
    paperRectName_ = name;
    paperRect_ = TPaperRect{};
    paperRectIndex_ = -1;
    paperRectValid_ = true;
    ppd_size_t* s = ppd_ ? ppdPageSize(ppd_, name.c_str()) : nullptr;
    if (s) {
        paperRectIndex_ = 1;
        TRect32& p = paperRect_.PhysicalRect;
        TRect32& w = paperRect_.WorkRect;
        if (!IsLandscape(GetOrientation())) {
            p.Right = RoundHalfEven(s->width * sx);
            p.Bottom = RoundHalfEven(s->length * sy);
            w.Left = RoundHalfEven(s->left * sx);
            w.Right = RoundHalfEven(s->right * sx);
            w.Top = RoundHalfEven((s->length - s->top) * sy);
            w.Bottom = RoundHalfEven((s->length - s->bottom) * sy);
        } else {
            p.Right = RoundHalfEven(s->length * sx);
            p.Bottom = RoundHalfEven(s->width * sy);
            w.Left = RoundHalfEven((s->length - s->top) * sx);
            w.Right = RoundHalfEven((s->length - s->bottom) * sx);
            w.Top = RoundHalfEven((s->width - s->right) * sy);
            w.Bottom = RoundHalfEven((s->width - s->left) * sy);
        }
    } else {
        // Internal papers answer here; a listed paper the PPD has no size
        // for comes back through the cache above with index -1.
        paperRect_ = PaperSize().RectOfPaper(name);
        paperRectIndex_ = 1;
    }
    rect = paperRect_;
    return paperRectIndex_;
}

// ---------------------------------------------------------------------------
// Copies, orientation, resolution, duplex

int TCUPSPrinter::DoReadCopies() {
    if (copiesValid_) return copies_;
    int copies = GetAttributeInteger("copies-default", 1);
    bool ok = false;
    const int fromOption = WholeInt(JobOptionValue("copies"), ok);
    if (ok) copies = fromOption;
    copies_ = copies;
    copiesValid_ = true;
    return copies_;
}

void TCUPSPrinter::DoWriteCopies(int copies) {
    if (copies == DoReadCopies()) return;
    copiesValid_ = false;
    if (!Printers().empty()) PutJobOption("copies", std::to_string(copies < 1 ? 1 : copies));
}

TPrinterOrientation TCUPSPrinter::DoReadOrientation() {
    if (orientationValid_) return orientation_;
    TPrinterOrientation o = TPrinterOrientation::poPortrait;
    if (!Printers().empty()) {
        const int a = GetAttributeInteger("orientation-requested-default", 3);
        if (a >= 3 && a <= 6) o = static_cast<TPrinterOrientation>(a - 3);
    }
    orientation_ = o;
    orientationValid_ = true;
    return orientation_;
}

void TCUPSPrinter::DoWriteOrientation(TPrinterOrientation o) {
    if (o == DoReadOrientation()) return;
    paperRectValid_ = false;
    orientation_ = o;
    orientationValid_ = true;
}

std::string TCUPSPrinter::ReadResolutionChoice() {
    std::string v = JobOptionValue("Resolution");
    if (v.empty()) v = ReadPpdAttribute("DefaultResolution");
    if (v.empty()) {
        std::vector<std::string> texts, keywords;
        const int i = ListPpdChoices(texts, "Resolution", &keywords);
        if (i >= 0 && i < static_cast<int>(keywords.size())) v = keywords[static_cast<size_t>(i)];
    }
    return v;
}

int TCUPSPrinter::ReadResolutionDpi(bool horizontal) {
    if (!resolutionValid_) {
        int x = 0, y = 0;
        ResolutionFromText(ReadResolutionChoice(), x, y);
        if (x == 0 || y == 0) x = y = 300;
        xdpi_ = x;
        ydpi_ = y;
        resolutionValid_ = true;
    }
    return horizontal ? xdpi_ : ydpi_;
}

void TCUPSPrinter::ResolutionFromText(const std::string& text, int& x, int& y) {
    if (text.empty()) return;
    const std::string t = UpperAscii(text);
    const size_t xPos = t.find('X');
    const size_t dPos = t.find('D');
    const size_t end = dPos == std::string::npos ? t.size() : dPos;
    bool ok = false;
    if (xPos != std::string::npos && xPos > 0) {
        x = WholeInt(t.substr(0, xPos), ok);
        y = end > xPos ? WholeInt(t.substr(xPos + 1, end - xPos - 1), ok) : 0;
    } else {
        x = y = WholeInt(t.substr(0, end), ok);
    }
}

int TCUPSPrinter::GetXDPI() { return ReadResolutionDpi(true); }
int TCUPSPrinter::GetYDPI() { return ReadResolutionDpi(false); }

TDuplexOption TCUPSPrinter::GetDuplex() {
    // The open PPD is the selected destination's own description.
    if (!selected_ || !ppd_) return TDuplexOption::doSimplex;
    ppd_option_t* option = ppdFindOption(ppd_, "Duplex");
    if (!option) return TDuplexOption::doSimplex;
    for (int i = 0; i < option->num_choices; ++i)
        if (std::strstr(option->choices[i].choice, "Duplex")) return TDuplexOption::doDuplexLongEdge;
    return TDuplexOption::doSimplex;
}

void TCUPSPrinter::SetDuplex(TDuplexOption value) {
    if (value == TDuplexOption::doDefault) return;
    DropJobOption("Duplex");
    const char* choice = value == TDuplexOption::doDuplexLongEdge    ? "DuplexNoTumble"
                         : value == TDuplexOption::doDuplexShortEdge ? "DuplexTumble"
                                                                     : "None";
    PutJobOption("Duplex", choice);
}

std::string TCUPSPrinter::GetManufacturer() { return ReadPpdAttribute("Manufacturer"); }

// ---------------------------------------------------------------------------
// IPP printer attributes

std::string TCUPSPrinter::LastServiceError() { return ippErrorString(cupsLastError()); }

void TCUPSPrinter::DoServiceConnect() {
    if (http_) return;
    http_ = ConnectToCups();
    if (!http_) {
        const int err = errno;
        std::string why = LastServiceError();
        if (cupsLastError() <= IPP_STATUS_OK_CONFLICTING && err != 0) why = std::strerror(err);
        throw Exception("Unable to contact server: " + why);
    }
}

ipp_t* TCUPSPrinter::RequestPrinterAttributes() {
    if (Printers().empty() || !selected_) return nullptr;
    DoServiceConnect();
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippSetRequestId(request, 1);
    char uri[1024];
    std::snprintf(uri, sizeof uri, "ipp://localhost/printers/%s", selected_->name);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ipp_t* response = cupsDoFileRequest(http_, request, "/", nullptr);
    if (response && ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
        ippDelete(response);
        return nullptr;
    }
    return response;
}

// Reads the first value of an attribute from a fresh response; def when the
// request or the attribute is missing.  Nothing is cached between reads.
template <typename T, typename Read>
T TCUPSPrinter::ReadAttribute(const std::string& name, T def, Read read, bool reportMissing) {
    ipp_t* response = RequestPrinterAttributes();
    if (!response) return def;
    T result = def;
    if (ipp_attribute_t* attr = ippFindAttribute(response, name.c_str(), IPP_TAG_ZERO)) {
        result = read(attr);
    } else if (reportMissing) {
        PrinterDebug("TCUPSPrinter.GetAttributeString failed: aName=\"" + name + "\"");
    }
    ippDelete(response);
    return result;
}

std::string TCUPSPrinter::GetAttributeString(const std::string& name, const std::string& def) {
    return ReadAttribute<std::string>(
        name, def,
        [](ipp_attribute_t* attr) {
            const char* s = ippGetString(attr, 0, nullptr);
            return std::string(s ? s : "");
        },
        true);
}

int TCUPSPrinter::GetAttributeInteger(const std::string& name, int def) {
    return ReadAttribute<int>(name, def, [](ipp_attribute_t* attr) { return ippGetInteger(attr, 0); }, false);
}

bool TCUPSPrinter::GetAttributeBoolean(const std::string& name, bool def) {
    return ReadAttribute<bool>(name, def, [](ipp_attribute_t* attr) { return ippGetBoolean(attr, 0) == 1; }, false);
}

void TCUPSPrinter::GetEnumAttributeString(const std::string& name, std::vector<std::string>* list) {
    if (!list) throw Exception("Lst must be assigned");
    ipp_t* response = RequestPrinterAttributes();
    if (!response) {
        PrinterDebug("TCUPSPrinter.GetEnumAttributeString no Response");
        return;
    }
    if (ipp_attribute_t* attr = ippFindAttribute(response, name.c_str(), IPP_TAG_ZERO)) {
        const ipp_tag_t tag = ippGetValueTag(attr);
        for (int i = 0; i < ippGetCount(attr); ++i) {
            if (tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM) {
                list->push_back(std::to_string(ippGetInteger(attr, i)));
            } else {
                const char* s = ippGetString(attr, i, nullptr);
                list->push_back(s ? s : "");
            }
        }
    } else {
        PrinterDebug("TCUPSPrinter.GetEnumAttributeString Attribute not found: " + name);
    }
    ippDelete(response);
}

TPrinterState TCUPSPrinter::DoReadPrinterState() {
    switch (GetAttributeInteger("printer-state", 0)) {
        case 3: return TPrinterState::psReady;
        case 4: return TPrinterState::psPrinting;
        case 5: return TPrinterState::psStopped;
        default: return TPrinterState::psNoDefine;
    }
}

std::string TCUPSPrinter::GetPort() { return GetAttributeString("device-uri", ""); }

bool TCUPSPrinter::GetIsShared() { return GetAttributeBoolean("printer-is-shared", false); }

TPrinterType TCUPSPrinter::GetPrinterType() {
    return (GetAttributeInteger("printer-type", 0) & CUPS_PRINTER_REMOTE) ? TPrinterType::ptNetwork
                                                                          : TPrinterType::ptLocal;
}

bool TCUPSPrinter::GetAcceptsJobs() { return GetAttributeBoolean("printer-is-accepting-jobs", true); }

// ---------------------------------------------------------------------------
// Documents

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

// ---------------------------------------------------------------------------

void InitOSPrinters() { Printer = std::make_unique<TCUPSPrinter>(); }

void FinalizeOSPrinters() { Printer.reset(); }

}  // namespace tavrel
