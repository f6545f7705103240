// Scanners through SANE (libsane, linked at build time): the two scanner
// listings the miscellaneous requests answer; one scan job's device is in
// scanning/ScannerDevice.h.
//
// SANE's sane_init and sane_exit act on the whole process.  Every use here
// holds a TSaneSession: the first session initialises SANE, the last one
// ends it, so a listing or a scan never ends devices another connection
// still has open.  Opening and closing handles (and the device lists) are
// serialised by the same lock; reading from an open handle is not.
#pragma once

#include <sane/sane.h>

#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/JsonText.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EScanner, Exception);

// One counted SANE session of the process.
class TSaneSession {
public:
    // Initialises SANE when no other session is open; Status() tells how it went.
    TSaneSession();
    ~TSaneSession();
    TSaneSession(const TSaneSession&) = delete;
    TSaneSession& operator=(const TSaneSession&) = delete;
    SANE_Status Status() const { return status_; }
    bool Ok() const { return status_ == SANE_STATUS_GOOD; }

    // Handle and device-list calls, serialised across the process.
    SANE_Status Open(const std::string& deviceName, SANE_Handle* handle);
    // A scan's open also waits for a running listing, which may hold the
    // device open for a moment (it would answer "Device busy").
    SANE_Status OpenForScan(const std::string& deviceName, SANE_Handle* handle);
    // Starts a frame and reads its first piece of data.  SANE's reader
    // threads take their start arguments from one process-wide slot, so a
    // start on another device waits until this device's data has come:
    // then its reader thread has taken its arguments.
    // The frame's parameters are asked between the start and the read.
    SANE_Status Start(SANE_Handle handle, SANE_Parameters* parameters, SANE_Status* parametersStatus, SANE_Byte* data,
                      SANE_Int maxLength, SANE_Int* length, SANE_Status* readStatus);
    void Close(SANE_Handle handle);
    SANE_Status GetDevices(const SANE_Device*** list);

    // Sessions open now (tests).
    static int OpenCount();

private:
    SANE_Status status_ = SANE_STATUS_GOOD;
};

// SANE's text for a status.
std::string SaneStatusText(SANE_Status status);

double SaneUnfix(SANE_Word value);
// The index of the option with exactly this name; -1 when there is none.
int FindSaneOption(SANE_Handle handle, const std::string& name);
// Sets an option from a text: a decimal 32-bit integer is written as the
// option's type wants it (fixed point for SANE_TYPE_FIXED, integer for
// integers and Booleans), any other text to a string option.  An option that
// does not exist gives SANE_STATUS_UNSUPPORTED and calls nothing.
SANE_Status SetSaneOption(SANE_Handle handle, const std::string& name, const std::string& value);

// The scanner listings.  Both run on the asking connection's thread; one
// module lock makes them exclusive across connections.
class TScannersWatcher {
public:
    // The device names, in SANE's order.  Raises EScanner
    // "Could not get scanners list. SANE Status: <text>".
    std::vector<std::string> GetScanners() const;
    // The same as the JSON array a "scanner_list" reply carries under "result".
    Json GetScannersJson() const;
    // The "scanners_complete_list" array: one object per device (all devices
    // for an empty name, else the one of that exact name) with "name",
    // "manufacturer", "XDPI", "YDPI", "duplex", "feeder", "controlledByUI"
    // and "status".  Never raises for SANE failures: it gives what it has.
    Json GetScannersCompleteList(const std::string& deviceName) const;
};

}  // namespace tavrel
