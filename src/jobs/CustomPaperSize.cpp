#include "jobs/CustomPaperSize.h"

#include <charconv>

namespace tavrel {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or more digits, optionally a full stop and one or more digits; the
// position after the number, or npos.  Written by hand: the name comes from a
// page, and a backtracking regex matcher recurses once per character.
size_t NumberEnd(const std::string& text, size_t pos) {
    size_t end = pos;
    while (end < text.size() && IsDigit(text[end])) ++end;
    if (end == pos) return std::string::npos;
    if (end + 1 < text.size() && text[end] == '.' && IsDigit(text[end + 1])) {
        end += 2;
        while (end < text.size() && IsDigit(text[end])) ++end;
    }
    return end;
}

// Custom.<number>x<number>[mm|cm|in], the whole name, letter case significant.
bool MatchCustom(const std::string& name, std::string& width, std::string& height, std::string& unit) {
    static const std::string kPrefix = "Custom.";
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    const size_t widthEnd = NumberEnd(name, kPrefix.size());
    if (widthEnd == std::string::npos || widthEnd >= name.size() || name[widthEnd] != 'x') return false;
    const size_t heightEnd = NumberEnd(name, widthEnd + 1);
    if (heightEnd == std::string::npos) return false;
    unit = name.substr(heightEnd);
    if (!unit.empty() && unit != "mm" && unit != "cm" && unit != "in") return false;
    width = name.substr(kPrefix.size(), widthEnd - kPrefix.size());
    height = name.substr(widthEnd + 1, heightEnd - widthEnd - 1);
    return true;
}

// Full stop as the decimal separator whatever the locale.
double ParseNumber(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Factor from a unit to millimetres.
double ToMillimetres(TCustomPaperSize::TUnit unit) {
    switch (unit) {
        case TCustomPaperSize::cpuMillimetres:
            return 1;
        case TCustomPaperSize::cpuCentimetres:
            return 10;
        case TCustomPaperSize::cpuInches:
            return 25.4;
    }
    return 1;
}

}  // namespace

bool IsCustomPaperFormat(const std::string& paperName) {
    std::string width, height, unit;
    return MatchCustom(paperName, width, height, unit);
}

TCustomPaperSize::TCustomPaperSize(const std::string& paperName) {
    std::string width, height, unit;
    if (!MatchCustom(paperName, width, height, unit)) throw Exception("Invalid custom paper format");
    unit_ = cpuInches;
    width_ = ParseNumber(width);
    height_ = ParseNumber(height);
    if (unit == "mm") unit_ = cpuMillimetres;
    if (unit == "cm") unit_ = cpuCentimetres;
}

void TCustomPaperSize::ConvertTo(TUnit unit) {
    if (unit == unit_) return;
    // Exact table factors: mm<->cm by 10, cm<->in by 2.54, mm<->in by 25.4.
    const double factor = ToMillimetres(unit_) / ToMillimetres(unit);
    width_ *= factor;
    height_ *= factor;
    unit_ = unit;
}

}  // namespace tavrel
