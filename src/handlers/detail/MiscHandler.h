// The small one-shot requests of a page: the service's version, a ping, the
// machine (fonts, serial ports, Bluetooth devices, MAC address, user, device
// id), a printer's papers, trays and media types, cancelling a printer's
// jobs, forwarding an IPP message, changing the site lists, the running
// instances and the session certificate.  Each request is answered once, on
// the connection's thread, followed by the last message.
#pragma once

#include "dispatch/Subscriber.h"

namespace tavrel {

class TMiscHandler : public TSubscriber {
public:
    using TSubscriber::TSubscriber;

    void Process() override;

private:
    // The reply of this request's type; throws for a failure that the page
    // gets as an error.
    Json Reply();
    Json IppMessageResult();
    Json SitesManagerResult();
    Json SessionCertificateResult();
};

}  // namespace tavrel
