#include "jobs/CustomPaperSize.h"

#include <charconv>
#include <regex>

namespace tavrel {

namespace {

const std::regex& Grammar() {
    static const std::regex grammar(R"(^Custom\.([0-9]+(\.[0-9]+)?)x([0-9]+(\.[0-9]+)?)(mm|cm|in)?$)");
    return grammar;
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
        case TCustomPaperSize::cpuMillimetres: return 1;
        case TCustomPaperSize::cpuCentimetres: return 10;
        case TCustomPaperSize::cpuInches: return 25.4;
    }
    return 1;
}

}  // namespace

bool IsCustomPaperFormat(const std::string& paperName) { return std::regex_match(paperName, Grammar()); }

TCustomPaperSize::TCustomPaperSize(const std::string& paperName) {
    std::smatch m;
    if (!std::regex_match(paperName, m, Grammar())) throw Exception("Invalid custom paper format");
    unit_ = cpuInches;
    width_ = ParseNumber(m[1].str());
    height_ = ParseNumber(m[3].str());
    if (m[5].matched) {
        if (m[5].str() == "mm") unit_ = cpuMillimetres;
        if (m[5].str() == "cm") unit_ = cpuCentimetres;
    }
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
