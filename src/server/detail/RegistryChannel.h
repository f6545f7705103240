// The master's side of a registry channel: one connection thread reads the
// framed registry messages of a worker and answers them.
#pragma once

#include <atomic>
#include <memory>

#include "core/Limits.h"
#include "server/detail/MasterWorker.h"

namespace tavrel::server {

// Time a registry message has to arrive once its 0x02 came.
using limits::kRegistryMessageLimitMs;

// Reads and answers one registry message on fd.  headerMode says whether the
// frame's 0x02 was consumed already.  Messages are acted on only when their
// sender is proven: a loopback peer whose end of this very connection belongs
// to the user the message names.  Anything else is dropped without a reply.
void HandleRegistryMessage(TMasterWorker& side, int fd, int headerMode);

// The peer check of the registry messages.
bool PeerIsUser(const TMasterWorker& side, int fd, const std::string& userId);

}  // namespace tavrel::server
