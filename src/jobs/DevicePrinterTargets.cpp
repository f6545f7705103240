#include "jobs/QuilletPrinterParser.h"

namespace tavrel {

// The serial, network and Bluetooth printers are not part of this build
// yet: a job naming one is refused while it is parsed.
std::unique_ptr<TQuilletPrinterParser> CreateDevicePrinterTarget(int type, const Json&) {
    throw EJobFile("QuilletJob parsing error: printer type " + std::to_string(type) +
                   " is not available in this version");
}

}  // namespace tavrel
