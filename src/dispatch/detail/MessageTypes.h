// The wire rows: which type text names which message type.  Knowing a type
// says nothing about whether this build serves it; that is the handler
// table's business (dispatch/Subscriber.h).
#pragma once

#include <optional>
#include <string_view>

#include "dispatch/SubscriptionBase.h"

namespace tavrel {

// The message type a text message's "type" names, compared exactly (letter
// case significant); empty for a text no row holds.
std::optional<TMessageType> FindMessageType(std::string_view type);

// The binary kind a whole binary message starts with (PrintJob or
// PrintJobGroup), and where its payload begins; empty for other bytes.
struct TBinaryKind {
    TMessageType kind;
    size_t payloadStart;
};
std::optional<TBinaryKind> FindBinaryKind(std::string_view message);

}  // namespace tavrel
