// Paper names of the form Custom.<width>x<height>[unit] and their units.
#include <cstdint>
#include <string>

#include "jobs/CustomPaperSize.h"

// Only tavrel::Exception, from the constructor or a conversion, counts as a normal refusal. Any
// other exception type escapes and ends the run as a finding, as does anything IsCustomPaperFormat
// throws, since it stands outside the try.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tavrel::IsCustomPaperFormat(text);
    try {
        tavrel::TCustomPaperSize paper(text);
        for (auto unit : {tavrel::TCustomPaperSize::cpuMillimetres, tavrel::TCustomPaperSize::cpuCentimetres,
                          tavrel::TCustomPaperSize::cpuInches})
            paper.ConvertTo(unit);
    } catch (const tavrel::Exception&) {
    }
    return 0;
}
