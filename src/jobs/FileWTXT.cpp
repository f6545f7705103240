#include "jobs/FileWTXT.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "printing/KivPrinters.h"

namespace tavrel {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Spaces and control characters separate words.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }

// The file as UTF-8 text (a leading byte-order mark dropped, stray bytes
// made U+FFFD) split into its lines at CR, LF or CR LF; a final line break
// starts no further line.
std::vector<std::string> ReadTextLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EJobFile("Unable to open file \"" + path + "\": " + std::strerror(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw EJobFile("Unable to read file \"" + path + "\"");
    std::string text = std::move(buffer).str();
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        text = valid;
        g_free(valid);
    }

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Widens a finished line to the usable width with extra spaces, spread over
// its gaps from the left.
void Justify(std::string& line, int extra) {
    size_t pos = 1;
    while (extra > 0) {
        size_t at = line.find(' ', std::min(pos, line.size()));
        if (at == std::string::npos) at = line.find(' ');
        if (at == std::string::npos) return;
        line.insert(at, 1, ' ');
        pos = at + 2;
        --extra;
    }
}

// The canvas's colour (0xRRGGBB) of a colour with red in the low byte.
uint32_t CanvasColor(uint32_t bgr) { return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF); }

}  // namespace

uint32_t ParseHtmlColor(const std::string& text, int& length, uint32_t def) {
    length = 0;
    std::string s = (!text.empty() && text[0] == '#') ? text.substr(1) : text;
    if (s.empty()) return def;
    size_t run = 0;
    while (run < s.size() && IsWordChar(s[run])) ++run;
    s.resize(run);
    length = static_cast<int>(run);
    if (run != 3 && run != 6) return def;
    int v[6];
    for (size_t i = 0; i < run; ++i)
        if ((v[i] = HexValue(s[i])) < 0) return def;
    uint32_t r, g, b;
    if (run == 6) {
        r = v[0] * 16 + v[1];
        g = v[2] * 16 + v[3];
        b = v[4] * 16 + v[5];
    } else {
        r = v[0] * 17;
        g = v[1] * 17;
        b = v[2] * 17;
    }
    return r | (g << 8) | (b << 16);
}

std::unique_ptr<TFileBase> TJobFileTXTInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileWTXT>(JobFilePath(*this), printer, *this);
}

TFileWTXT::TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& info)
    : TFileBase(std::move(path), printer, info), txt_(info) {
    if (HasCustomSize()) customPaperSize_->ConvertTo(TCustomPaperSize::cpuInches);
    Paginate();
}

void TFileWTXT::ApplyFont(TCanvasFont& font) const {
    // A group member names no font: the canvas's default face and size.
    font.Name = txt_.FontName;
    if (txt_.FontSize > 0) font.Size = txt_.FontSize;
    font.Bold = txt_.Bold;
    font.Italic = txt_.Italic;
    font.Underline = txt_.Underline;
    font.StrikeOut = txt_.StrikeThrough;
    int length = 0;
    font.Color = CanvasColor(ParseHtmlColor(txt_.Color, length, 0));
}

TFileWTXT::Area TFileWTXT::UsableArea() {
    const int xdpi = printer_.GetXDPI();
    const int ydpi = printer_.GetYDPI();
    int32_t width, height;
    if (HasCustomSize()) {
        width = RoundHalfEven(customPaperSize_->Width() * xdpi);
        height = RoundHalfEven(customPaperSize_->Height() * ydpi);
    } else {
        width = printer_.PageWidth();
        height = printer_.PageHeight();
    }
    // Margins wider than the page leave no room (and are never turned into
    // dots that would not fit the integers).
    auto dots = [](double inches, int dpi, int32_t page) {
        const double v = inches * dpi;
        return v >= page ? page : RoundHalfEven(v);
    };
    const int32_t left = dots(txt_.MarginLeft, xdpi, width);
    const int32_t top = dots(txt_.MarginTop, ydpi, height);
    const int32_t right = dots(txt_.MarginRight, xdpi, width);
    const int32_t bottom = dots(txt_.MarginBottom, ydpi, height);
    return {left, top, width - right - left, height - bottom - top};
}

void TFileWTXT::Paginate() {
    const std::vector<std::string> fileLines = ReadTextLines(path_);

    // The page is measured as it will be printed: a landscape text gets
    // landscape lines and pages.
    printer_.SetOrientation(static_cast<TPrinterOrientation>(txt_.Orientation));
    const double xScale = printer_.GetXDPI() / 96.0;
    const double yScale = printer_.GetYDPI() / 96.0;

    // Measured as on a screen (96 dots per inch), then scaled to the printer.
    TPrinterCanvas measure(nullptr);
    measure.SetXDPI(96);
    measure.SetYDPI(96);
    ApplyFont(measure.Font());
    auto widthOf = [&](const std::string& text) { return RoundHalfEven(xScale * measure.TextWidth(text)); };

    lineHeight_ = RoundHalfEven(yScale * measure.TextHeight("MOQqpj\xC3\x91\xC3\x93"));

    const Area area = UsableArea();
    // A line that cannot stand on an empty page would be dropped without a
    // word (a page of nothing, reported as printed).
    if (area.Width < 1 || area.Height < 1 || lineHeight_ > area.Height)
        throw EJobFile(info_.FileName + ": the text cannot be printed: a line does not fit on the page with this " +
                       "font size and these margins");

    // Each word is measured once (words repeat, so by a cache) and a line's
    // width is summed from its words: wrapping stays linear in the text.  A
    // sum near the usable width is checked by measuring the candidate line
    // itself, so the breaks are those of measuring every candidate.
    std::unordered_map<std::string, int32_t> wordWidths;
    auto wordWidth = [&](const std::string& word) {
        auto it = wordWidths.find(word);
        if (it == wordWidths.end()) it = wordWidths.emplace(word, widthOf(word)).first;
        return it->second;
    };
    const int32_t spaceWidth = widthOf(" ");
    // Each measurement is rounded to a whole dot at 96 dpi: up to half of one
    // scaled to the printer, per word, and a little for kerning.
    const double slackPerWord = xScale * 0.5 + 1;

    lines_.clear();
    for (const std::string& fileLine : fileLines) {
        if (txt_.Alignment == 4) {
            lines_.push_back(fileLine);
            continue;
        }
        const std::vector<std::string> words = SplitWords(fileLine);
        if (words.empty()) {
            lines_.emplace_back();
            continue;
        }
        std::string current = words[0];
        double currentWidth = wordWidth(words[0]);
        size_t wordsInLine = 1;
        for (size_t i = 1; i < words.size(); ++i) {
            const double sum = currentWidth + spaceWidth + wordWidth(words[i]);
            const double slack = slackPerWord * static_cast<double>(wordsInLine + 1);
            bool fits;
            double candidateWidth = sum;
            if (sum + slack < area.Width) {
                fits = true;
            } else if (sum - slack > area.Width) {
                fits = false;
            } else {
                candidateWidth = widthOf(current + " " + words[i]);
                fits = !(area.Width < candidateWidth);
            }
            if (!fits) {
                if (txt_.Alignment == 3 && current.find(' ') != std::string::npos) {
                    const double space = xScale * measure.TextWidth(" ");
                    if (space > 0) {
                        const double room = area.Width - xScale * measure.TextWidth(current);
                        Justify(current, static_cast<int>(std::floor(room / space)));
                    }
                }
                lines_.push_back(std::move(current));
                current = words[i];
                currentWidth = wordWidth(words[i]);
                wordsInLine = 1;
            } else {
                current += ' ';
                current += words[i];
                currentWidth = candidateWidth;
                ++wordsInLine;
            }
        }
        lines_.push_back(std::move(current));
    }

    if (lineHeight_ < 1) {
        linesPerPage_ = 1;
        pageCount_ = 1;
        return;
    }
    linesPerPage_ = area.Height < 1 ? 0 : area.Height / lineHeight_;
    if (linesPerPage_ <= 0)
        pageCount_ = 1;
    else
        pageCount_ = static_cast<int32_t>((lines_.size() + static_cast<size_t>(linesPerPage_) - 1) /
                                          static_cast<size_t>(linesPerPage_));
    pageCount_ = std::max(pageCount_, 1);
}

int32_t TFileWTXT::PrintPages(const std::vector<std::string>& pages) {
    const bool wasPrinting = printer_.GetPrinting();
    printer_.SetOrientation(static_cast<TPrinterOrientation>(txt_.Orientation));
    const Area area = UsableArea();
    // A pass without pages (manual duplex of one page) submits nothing.
    if (pages.empty()) return 0;

    if (!wasPrinting) printer_.BeginDoc();
    try {
        TPrinterCanvas& canvas = printer_.Canvas();
        ApplyFont(canvas.Font());
        const size_t perPage = static_cast<size_t>(std::max(linesPerPage_, 1));
        for (const std::string& entry : pages) {
            const int32_t p = PageEntryValue(entry);
            printer_.BeginPage();
            const size_t first = static_cast<size_t>(std::max(p - 1, 0)) * perPage;
            const size_t end = std::min(first + perPage, lines_.size());
            int32_t y = area.Top;
            for (size_t i = first; i < end; ++i) {
                const std::string& line = lines_[i];
                int32_t x = area.Left;
                if (txt_.Alignment == 1)
                    x = area.Left + RoundHalfEven((area.Width - canvas.TextWidth(line)) * 0.5);
                else if (txt_.Alignment == 2)
                    x = area.Width + area.Left - canvas.TextWidth(line);
                if (!line.empty()) canvas.TextOut(x, y, line);
                y += lineHeight_;
            }
            printer_.EndPage();
        }
    } catch (...) {
        if (!wasPrinting) EndDocumentAfterFailure(printer_, false);
        throw;
    }
    return wasPrinting ? 0 : printer_.EndDoc();
}

}  // namespace tavrel
