// Temporary files and folders of work in progress (job folders, spool
// files, copies of printer descriptions, conversion profiles).  Work removes
// its own when it ends; a stop may abandon work that is still busy on a
// connection thread, and whatever such work has registered here is removed
// by RemoveTrackedTemporaries before the process exits.
//
// Any thread.
#pragma once

#include <string>

namespace tavrel {

// Registers a path to remove at exit (a folder goes with its contents).
// After RemoveTrackedTemporaries the path is removed at once instead: work
// that starts while the process ends leaves nothing behind, and its next
// write fails.
void TrackTemporary(const std::string& path);
// The work has removed (or kept) the path itself.
void UntrackTemporary(const std::string& path);
// Removes every registered path and refuses later ones (see TrackTemporary).
void RemoveTrackedTemporaries();

}  // namespace tavrel
