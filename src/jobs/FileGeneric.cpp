#include "jobs/detail/FileGeneric.h"

#include "core/CommonUtils.h"
#include "core/Process.h"
#include "printing/KivPrinters.h"

namespace tavrel {

namespace {

TProgramName gLpr("lpr");

}  // namespace

void SetLprProgram(const std::string& program) { gLpr.Set(program); }

std::unique_ptr<TFileBase> TJobFileGenericInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileGeneric>(JobFilePath(*this), printer, *this);
}

int32_t TFileGeneric::Print() {
    const std::string destination = SpacesToUnderscores(printer_.GetPrinterName());
    // A relative path starting with "-" would read as an option.
    const std::string file = (!path_.empty() && path_[0] == '/') ? path_ : "./" + path_;
    ProcessOptions options;
    options.captureOutput = false;
    options.searchPath = true;
    // lpr names a job after the file's base name unless told otherwise; the
    // full path as title is what the job lookup searches for.
    const ProcessResult result = RunProcess({gLpr.Get(), "-#" + std::to_string(printer_.GetCopies()),
                                             "-P" + destination, "-T", path_, file},
                                            options);
    if (!result.started) throw EJobFile("Unable to print \"" + path_ + "\": lpr could not be started");
    if (result.exitCode != 0)
        throw EJobFile("Unable to print \"" + path_ + "\": lpr failed with exit status " +
                       std::to_string(result.exitCode));
    return 0;
}

int32_t TFileGeneric::PrintPages(const std::vector<std::string>&) { return Print(); }

}  // namespace tavrel
