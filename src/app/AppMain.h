// The main block, independent of the user interface toolkit.
#pragma once

#include <memory>

#include "core/UserInterface.h"
#include "jobs/QuilletPrinterParser.h"

namespace tavrel {

// Where the main block gets its user interface and event loop from.
class IUiHost {
public:
    using TPrintDialog = TDialogPrinter::TDialog;

    virtual ~IUiHost() = default;
    virtual std::shared_ptr<IUserInterface> CreateUI() = 0;
    // Runs the event loop until the UI's QuitLoop; returns its code.
    virtual int RunLoop() = 0;
    // The print dialog of the user-chosen printer target (main thread); null
    // without a display, which cancels every such job.
    virtual TPrintDialog PrintDialog() { return nullptr; }
};

// The headless host: no tray, boxes to stderr, the main-thread queue's loop.
class THeadlessHost : public IUiHost {
public:
    std::shared_ptr<IUserInterface> CreateUI() override;
    int RunLoop() override;
};

// Raises the soft limit of open descriptors to the hard limit: every page
// connection and device link takes descriptors, and the usual soft limit of
// 1024 is far below what the system allows.  Silent when it cannot.
void RaiseDescriptorLimit();

// Runs the program; returns the process's exit code.
int RunService(int argc, char** argv, IUiHost& host);

}  // namespace tavrel
