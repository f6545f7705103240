// What a page's handlers may use beyond their own conversation, handed to
// each dispatcher by its creator (the tray window, or a test), which carries
// it without looking in.  Any member may be absent (not built, not started,
// or a test that needs none).
#pragma once

#include <memory>

#include "core/JsonText.h"
#include "dispatch/Subscriber.h"

namespace tavrel {

class TDialogPrinter;
class TPrintersWatcher;
class TPrintJobsWatcher;
class TScannersWatcher;

// The instance registry as the "get_app_instances" request reads it; it can
// change nothing.  Any thread.
class IAppInstancesView {
public:
    virtual ~IAppInstancesView() = default;
    // The registry object as the page receives it ({"instances": [...]}).
    virtual Json InstancesJSON() const = 0;
};

struct THandlerContext : THandlerContextBase {
    // Shared: a watcher stopped by a server restart is freed when the last
    // dispatcher that was given it lets go.
    std::shared_ptr<TPrintJobsWatcher> printJobs;
    std::shared_ptr<TPrintersWatcher> printers;
    std::shared_ptr<TScannersWatcher> scanners;
    std::shared_ptr<const IAppInstancesView> instances;
    // The printer the user-chosen printer target shows the print dialog for.
    std::shared_ptr<TDialogPrinter> dialogPrinter;
};

// The context handler's dispatcher was given; an empty one when it has none.
const THandlerContext& HandlerContext(const TSubscriber& handler);

}  // namespace tavrel
