// A file the service does not draw itself: handed to the printing service's
// command-line client, which lets the service's filters convert it.
#pragma once

#include "jobs/FileBase.h"

namespace tavrel {

class TJobFileGenericInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileGeneric : public TFileBase {
public:
    using TFileBase::TFileBase;
    // Runs lpr; answers 0 so that the driver finds the job by the file's path
    // (lpr titles the job with it).
    int32_t Print() override;
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override { return 1; }
};

// The lpr program; tests point it elsewhere.
void SetLprProgram(const std::string& program);

}  // namespace tavrel
