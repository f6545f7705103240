// What both job handlers do for every file of a job: print it as its
// target wants, on a printing-service printer object of its own.
#pragma once

#include <string>

#include "jobs/FileBase.h"
#include "jobs/QuilletJobParser.h"

namespace tavrel {

class TDialogPrinter;

// Puts the file into the job folder (info.Folder), gives the target the
// file's copies and the user-chosen printer (dialogPrinter, null when there
// is none), sets raw mode for raw data where the target prints through the
// printing service, and prints.  The info's callbacks are the caller's.
// Throws what the file or the target throws.
void PrintJobFile(TQuilletJobParser& parser, TJobFileInfo& info, TDialogPrinter* dialogPrinter);

// The manual-duplex question: message, or the two default sentences when empty.
std::string ManualDuplexPrompt(const std::string& message);

}  // namespace tavrel
