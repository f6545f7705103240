// A page's questions about the installed printers: their names, a complete
// description of one or all of them, a refresh of the list, and the three
// printer-change subscriptions, which the printing service here cannot
// serve: they answer once and wait for the page's close request.
#pragma once

#include "dispatch/Subscriber.h"

namespace tavrel {

class TInfoPrintersHandler : public TSubscriber {
public:
    using TSubscriber::TSubscriber;

    void Process() override;

private:
    // A later message {"close": true} ends a waiting subscription.
    void OnCloseRequest(const TEventData& data);
};

}  // namespace tavrel
