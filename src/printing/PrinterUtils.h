// Questions a page asks about one printer (papers, trays, media types), the
// custom-paper test of printer targets, and cancelling all jobs of a printer.
// The question routines take the request's "data" object; "printer_name"
// "default" (exactly) means the system's default printer.  Each works on a
// printer object of its own, never on the global one.
#pragma once

#include <optional>
#include <string>

#include "core/JsonText.h"

namespace tavrel {

class TPrinter;

std::string GetDefaultPaperName(const Json& data);
std::string GetDefaultTrayName(const Json& data);
// {"dpi", "width", "height", "printableArea": {"left", "top", "right",
// "bottom"}} in printer dots; {} unless both "printer_name" and "paper_name"
// are given; nullopt when the printer or the paper cannot be used.
std::optional<Json> GetPaperInfoJSON(const Json& data);
Json GetPapersJSON(const Json& data);
Json GetTraysJSON(const Json& data);
Json GetMediaTypesJSON(const Json& data);

// True when one of the printer's paper names begins with "Custom"; any
// failure gives false.
bool SupportsCustomPaper(TPrinter& printer);
// Runs "cancel -a <printer>" for the printer the request names; a failing
// cancel raises "Could not delete print jobs. Error code: <status>".
void PurgePrinterJobs(const Json& request);

}  // namespace tavrel
