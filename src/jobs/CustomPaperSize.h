// Paper names of the form Custom.<width>x<height>[mm|cm|in] that ask for a
// size no printer lists; without a unit the numbers are inches.
#pragma once

#include <string>

#include "core/Exceptions.h"

namespace tavrel {

bool IsCustomPaperFormat(const std::string& paperName);

class TCustomPaperSize {
public:
    enum TUnit { cpuMillimetres = 0, cpuCentimetres = 1, cpuInches = 2 };

    // Raises "Invalid custom paper format" for a name that does not match.
    explicit TCustomPaperSize(const std::string& paperName);

    void ConvertTo(TUnit unit);
    double Width() const { return width_; }
    double Height() const { return height_; }
    TUnit Unit() const { return unit_; }

private:
    double width_ = 0;
    double height_ = 0;
    TUnit unit_ = cpuInches;
};

}  // namespace tavrel
