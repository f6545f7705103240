// The service's handler table: the one hop from a message type to the
// handler that serves it.
#pragma once

#include <memory>

#include "dispatch/Subscriber.h"

namespace tavrel {

// Made once; every page's dispatcher shares it.
std::shared_ptr<const THandlerTable> ServiceHandlerTable();

}  // namespace tavrel
