// Size and time limits of the service, in one place so that they can be
// found, compared and changed together.  Each block belongs to one road;
// keep a block's constants together and say why each value was chosen.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrel::limits {

// ---------------------------------------------------------------------------
// Print jobs: what one job may put on the disk and how long its outside work
// may take.  A package of a few kilobytes can unpack to gigabytes and a
// header of thirty bytes can ask for billions of copies; these bound both.

// Bytes one job may unpack or download into its job folder, every entry and
// download counted, and also the most one entry may give.  Whatever the
// figure, a job never takes the job folder's file system below
// kJobFolderFreeSpaceMargin.
constexpr uint64_t kMaxJobUnpackedBytes = uint64_t{4} << 30;  // 4 GiB
// Free space a job always leaves on its job folder's file system, so that
// the rest of the desktop (and the printing service's own spool) keeps room.
constexpr uint64_t kJobFolderFreeSpaceMargin = uint64_t{256} << 20;  // 256 MiB
// A package's "metadata.json" describes files; nothing real comes near this.
constexpr uint64_t kMaxMetadataBytes = uint64_t{16} << 20;  // 16 MiB
// The whole of one download, both attempts together: a trickling server must
// not hold the page's connection for ever.
constexpr std::chrono::milliseconds kDownloadTimeLimit = std::chrono::minutes(10);
// Copies one job may ask for: the printing service's own ceiling (CUPS's
// default MaxCopies, which its scheduler enforces as "copies-supported"
// 1-9999 and refuses above).  Raw data is repeated by us once per copy, so
// without this a header could fill the disk.
constexpr int32_t kMaxCopies = 9999;
// A LibreOffice conversion that has not ended by then is taken as hung; its
// whole process group is killed.
constexpr std::chrono::milliseconds kOfficeConversionTimeLimit = std::chrono::minutes(5);

}  // namespace tavrel::limits
