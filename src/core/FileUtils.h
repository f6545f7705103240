// Files replaced whole: written to a temporary file beside the target and
// renamed into place, so a reader (or a crash) sees the old content or the
// new one, never a part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tavrel {

struct TFileOwner {
    uid_t uid;
    gid_t gid;
};

// False on failure, with the system's text in *error when given.  The new
// file gets mode (and owner, when given and we may set it).
bool WriteFileReplacing(const std::string& path, const std::string& data, mode_t mode,
                        std::string* error = nullptr, std::optional<TFileOwner> owner = std::nullopt);

}  // namespace tavrel
