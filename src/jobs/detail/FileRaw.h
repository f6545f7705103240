// Raw printer data: written to the printer in raw mode, once per copy.
#pragma once

#include "jobs/FileBase.h"

namespace tavrel {

// Made by the job parser for the raw data of a print job.
class TJobFileRAW : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
    bool RepeatsCopies() const override { return true; }
};

class TFileRAW : public TFileBase {
public:
    using TFileBase::TFileBase;
    // The page list is ignored: the whole file goes out, once per copy.
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override { return 1; }
};

}  // namespace tavrel
