// The PPD interface of libcups is marked deprecated, yet it is the only
// source of the papers, trays, media types and resolutions a queue offers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// What the selected printer's PPD offers: choices, papers, resolution and
// duplex; copies and orientation beside them.
#include "printing/OSPrinters.h"

#include "core/CommonUtils.h"

#include <cups/ppd.h>

#include <charconv>
#include <cstring>

namespace tavrel {

namespace {

// Translates between what callers see (choice texts, paper names, dots, copies) and what the PPD
// and the job options store. Reads combine the open PPD in ppd_, the job options and, for some
// defaults, the server's IPP attributes; writes mostly end in PutJobOption. Paper names, the paper
// rectangle, copies, orientation and resolution are cached behind validity flags, so a setter must
// clear or refresh the flag of each cache it affects. Without a selected printer or PPD the
// lookups answer empty, and papers fall back to the internal list in PaperSize().
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The decimal value of a whole integer text; 0 for anything else.
int WholeInt(const std::string& text, bool& ok) {
    // The ok flag tells a real 0 from a failure. from_chars takes no plus sign, so one is skipped
    // first, and the whole text must be used up: "+12" gives 12, "12x" fails.
    const std::string t = TrimControl(text);
    int value = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (!t.empty() && *first == '+') ++first;
    const auto r = std::from_chars(first, last, value);
    ok = !t.empty() && r.ec == std::errc() && r.ptr == last;
    return ok ? value : 0;
}

}  // namespace

// Matches either the PPD's keyword for a choice or its readable text, case-sensitively. The result
// points into ppd_ and is valid only as long as that PPD stays open.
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
    // The result is the index of the marked choice, or else of the default one, or -1 when neither
    // is found.
    int result = -1;
    for (int i = 0; i < option->num_choices; ++i) {
        texts.push_back(option->choices[i].text);
        if (keywords) keywords->push_back(option->choices[i].choice);
        if (option->choices[i].marked) result = i;
    }
    // defchoice holds a keyword, yet the texts are tried first, since both are often the same.
    // With texts "300 DPI", "600 DPI", keywords "300dpi", "600dpi" and default "600dpi", the texts
    // give -1 and the keywords give 1. The second step needs the caller to have passed a keywords
    // list.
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
    // The PPD names its default by keyword, so it is looked up that way to get the text shown to
    // users.
    ppd_choice_t* c = LookupPpdChoice(keyword, option->defchoice, true);
    return c ? c->text : std::string();
}

// The job option stores a keyword; this turns it back into the choice's text. An unset option, or
// a keyword the PPD does not list, gives an empty string.
std::string TCUPSPrinter::ChoiceTextOfOption(const char* keyword) {
    const std::string v = JobOptionValue(keyword);
    if (v.empty()) return {};
    ppd_choice_t* c = LookupPpdChoice(keyword, v, true);
    return c ? c->text : std::string();
}

void TCUPSPrinter::WriteChoiceOption(const char* keyword, const std::string& text, bool bins) {
    // Callers pass the readable text, but the job option needs the keyword. A text the PPD does
    // not list goes to the base class instead.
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

// Unlike the bin name, an unset media type stays empty and no default is filled in.
std::string TCUPSPrinter::DoReadMediaType() { return ChoiceTextOfOption("MediaType"); }
void TCUPSPrinter::DoWriteBinName(const std::string& name) { WriteChoiceOption("InputSlot", name, true); }
void TCUPSPrinter::DoWriteMediaType(const std::string& name) { WriteChoiceOption("MediaType", name, false); }

// ---------------------------------------------------------------------------
// Papers

void TCUPSPrinter::DoListPapers(std::vector<std::string>& list) {
    list.clear();
    // Besides filling the list, this refreshes ppdDefaultPaper_ and paperCount_, which the paper
    // name methods rely on.
    ppdDefaultPaper_.clear();
    if (selected_ && ppd_) {
        if (ppd_option_t* option = ppdFindOption(ppd_, "PageSize")) {
            ppdDefaultPaper_ = option->defchoice;
            // Papers are listed by keyword, not by text, because the same name later goes to
            // ppdPageSize and into the PageSize option.
            for (int i = 0; i < option->num_choices; ++i) list.push_back(option->choices[i].choice);
        }
    }
    paperCount_ = static_cast<int>(list.size());
}

bool TCUPSPrinter::HasPaperChoices() {
    if (paperCount_ < 1) {
        // The list itself is thrown away; the call is made for the count and default paper it
        // records. A count of 0 is looked up again on each call.
        std::vector<std::string> scratch;
        DoListPapers(scratch);
    }
    return paperCount_ > 0;
}

std::string TCUPSPrinter::DoReadDefaultPaperName() {
    if (defaultPaperValid_) return defaultPaper_;
    if (HasPaperChoices()) {
        // The PPD's default comes before the server's media-default. Only this branch is cached;
        // the internal papers are asked afresh each time.
        defaultPaper_ = !ppdDefaultPaper_.empty() ? ppdDefaultPaper_ : GetAttributeString("media-default", "");
        defaultPaperValid_ = true;
        return defaultPaper_;
    }
    return PaperSize().GetDefaultPaperName();
}

std::string TCUPSPrinter::DoReadPaperName() {
    if (paperNameValid_) return paperName_;
    if (HasPaperChoices()) {
        // May be empty when no PageSize option is set, and that empty name is cached too, until
        // another paper is written.
        paperName_ = JobOptionValue("PageSize");
        paperNameValid_ = true;
        return paperName_;
    }
    return PaperSize().GetPaperName();
}

void TCUPSPrinter::DoWritePaperName(const std::string& name) {
    // The comparison also fills paperCount_ when the name is not cached yet, so the branch below
    // can rely on it.
    if (name == DoReadPaperName()) return;
    paperNameValid_ = false;
    // Choosing another paper ends a custom size, which would otherwise keep overriding it in
    // DoReadPaperRect.
    customWidth_ = customHeight_ = 0;
    if (paperCount_ > 0) {
        PutJobOption("PageSize", name);
    } else {
        PaperSize().SetPaperName(name);
    }
}

// Takes effect only when both sides are above 0. The size is in points and lasts until another
// paper name is written.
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
    // Points to dots, separately per axis: at 600 x 300 dpi a sheet of 612 x 792 points becomes
    // 5100 x 3300 dots.
    const double sx = GetXDPI() / 72.0;
    const double sy = GetYDPI() / 72.0;
    // A custom size overrides the named paper, has no margins and bypasses the cache, so the paper
    // cached before it stays intact.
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
    // The entry is made valid with index -1 before the lookup on purpose: RectOfPaper below may
    // ask for the same name again, and that nested call must end here instead of recursing.
    paperRectValid_ = true;
    ppd_size_t* s = ppd_ ? ppdPageSize(ppd_, name.c_str()) : nullptr;
    if (s) {
        paperRectIndex_ = 1;
        TRect32& p = paperRect_.PhysicalRect;
        TRect32& w = paperRect_.WorkRect;
        // PPD margins are measured from the bottom-left corner with y going up, while the
        // rectangle counts down from the top. At 72 dpi, length 792 with top 756 and bottom 36
        // gives Top 36 and Bottom 756.
        if (!IsLandscape(GetOrientation())) {
            p.Right = RoundHalfEven(s->width * sx);
            p.Bottom = RoundHalfEven(s->length * sy);
            w.Left = RoundHalfEven(s->left * sx);
            w.Right = RoundHalfEven(s->right * sx);
            w.Top = RoundHalfEven((s->length - s->top) * sy);
            w.Bottom = RoundHalfEven((s->length - s->bottom) * sy);
        } else {
            // The sheet's length now runs along x, so the margins move round with it. At 72 dpi,
            // 612 x 792 with left 18, right 594, top 756 and bottom 36 gives Left 36, Right 756,
            // Top 18, Bottom 594. Both landscape orientations share this result.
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
    // A whole number in the job's copies option wins over the server's default; any other text is
    // ignored.
    const int fromOption = WholeInt(JobOptionValue("copies"), ok);
    if (ok) copies = fromOption;
    copies_ = copies;
    copiesValid_ = true;
    return copies_;
}

void TCUPSPrinter::DoWriteCopies(int copies) {
    if (copies == DoReadCopies()) return;
    copiesValid_ = false;
    // Counts below 1 are stored as 1. The cache was dropped above, so the next read takes the
    // value back from the option.
    if (!Printers().empty()) PutJobOption("copies", std::to_string(copies < 1 ? 1 : copies));
}

TPrinterOrientation TCUPSPrinter::DoReadOrientation() {
    if (orientationValid_) return orientation_;
    TPrinterOrientation o = TPrinterOrientation::poPortrait;
    if (!Printers().empty()) {
        const int a = GetAttributeInteger("orientation-requested-default", 3);
        // IPP numbers the orientations from 3 to 6 in the order of the enum, so 5 becomes 2,
        // poReverseLandscape. Anything outside that range stays portrait.
        if (a >= 3 && a <= 6) o = static_cast<TPrinterOrientation>(a - 3);
    }
    orientation_ = o;
    orientationValid_ = true;
    return orientation_;
}

void TCUPSPrinter::DoWriteOrientation(TPrinterOrientation o) {
    if (o == DoReadOrientation()) return;
    // The cached rectangle was computed for the old orientation and its key holds only the paper
    // name, so it has to be dropped here.
    paperRectValid_ = false;
    orientation_ = o;
    orientationValid_ = true;
}

// The job's own option comes first, then the PPD's DefaultResolution, and last the marked or
// default choice of the Resolution option.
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
        // One unreadable axis discards both, so "600x" gives 300 x 300 rather than a mixed pair.
        if (x == 0 || y == 0) x = y = 300;
        xdpi_ = x;
        ydpi_ = y;
        resolutionValid_ = true;
    }
    return horizontal ? xdpi_ : ydpi_;
}

void TCUPSPrinter::ResolutionFromText(const std::string& text, int& x, int& y) {
    if (text.empty()) return;
    // Upper case lets one search find either spelling of the separator and unit. "600x1200dpi" has
    // X at 3 and D at 8, giving x = 600 and y = 1200; "600dpi" has no X, so 600 serves both axes.
    // Empty text leaves x and y as the caller set them.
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
    // The answer comes from the choices the PPD lists, not from the job option that SetDuplex
    // writes; one keyword containing "Duplex" is enough for long edge.
    for (int i = 0; i < option->num_choices; ++i)
        if (std::strstr(option->choices[i].choice, "Duplex")) return TDuplexOption::doDuplexLongEdge;
    return TDuplexOption::doSimplex;
}

void TCUPSPrinter::SetDuplex(TDuplexOption value) {
    // doDefault leaves the job's present duplex option untouched; any other value replaces it,
    // with "None" standing for simplex.
    if (value == TDuplexOption::doDefault) return;
    DropJobOption("Duplex");
    const char* choice = value == TDuplexOption::doDuplexLongEdge    ? "DuplexNoTumble"
                         : value == TDuplexOption::doDuplexShortEdge ? "DuplexTumble"
                                                                     : "None";
    PutJobOption("Duplex", choice);
}

std::string TCUPSPrinter::GetManufacturer() { return ReadPpdAttribute("Manufacturer"); }

}  // namespace tavrel
