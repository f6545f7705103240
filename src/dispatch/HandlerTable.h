// The message-type table: the one place that maps a message type to the
// handler that serves it.
#pragma once

#include <string_view>

#include "dispatch/Subscriber.h"

namespace tavrel {

struct THandlerRow {
    std::string_view type;       // compared exactly, letter case significant
    TMessageType kind;
    TJsonHandlerFactory create;  // null: no handler in this build
};

// The first row whose type equals text; null when none does.
const THandlerRow* FindHandlerRow(std::string_view type);

// The handler of a binary kind (PrintJob, PrintJobGroup); null when none is
// built.
TDataHandlerFactory FindDataHandler(TMessageType kind);

// The factory of types that are accepted and ignored: it makes no handler.
std::unique_ptr<TSubscriber> IgnoreMessage(SubscriberManager&, TMessageType, std::string, Json);

// Puts another factory behind a row or binary kind and returns the one it
// replaces.  For tests, before any connection exists; not thread-safe.
TJsonHandlerFactory ReplaceHandlerForTesting(TMessageType kind, TJsonHandlerFactory create);
TDataHandlerFactory ReplaceDataHandlerForTesting(TMessageType kind, TDataHandlerFactory create);

}  // namespace tavrel
