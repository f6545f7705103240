// Files replaced whole: written to a temporary file beside the target and
// renamed into place, so a reader (or a crash) sees the old content or the
// new one, never a part.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

struct TFileOwner {
    uid_t uid;
    gid_t gid;
};

// False on failure, with the system's text in *error when given.  The new
// file gets mode (and owner, when given and we may set it).
bool WriteFileReplacing(const std::string& path, const std::string& data, mode_t mode, std::string* error = nullptr,
                        std::optional<TFileOwner> owner = std::nullopt);

// What may still be written into folder's file system while margin bytes
// stay free there (0 when it is already below); nothing when the file system
// cannot be asked.
std::optional<uint64_t> SpaceAboveMargin(const std::string& folder, uint64_t margin);

}  // namespace tavrel
