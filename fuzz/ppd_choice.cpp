// Choice texts of a printer's description read as numbers: resolutions such
// as "600dpi" and "1200x600dpi".
#include <cstdint>
#include <string>

#include "printing/OSPrinters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int x = 0, y = 0;
    tavrel::TCUPSPrinter::ResolutionFromText(text, x, y);
    return 0;
}
