// The selected printer's IPP attributes, each read with a request of its own.
#include "printing/OSPrinters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "printing/CupsConnect.h"

namespace tavrel {

// Asks the CUPS server about the selected queue and turns its answers into plain strings, numbers,
// booleans and printer states. The typed getters share ReadAttribute, while lists go through
// GetEnumAttributeString; both take their response from RequestPrinterAttributes, which opens the
// connection in http_ on first use. A response belongs to the reader that asked for it and is
// deleted there. A refused request or a missing attribute yields the caller's default or adds
// nothing to the list, but a failed connection throws.
std::string TCUPSPrinter::LastServiceError() { return ippErrorString(cupsLastError()); }

void TCUPSPrinter::DoServiceConnect() {
    if (http_) return;
    http_ = ConnectToCups();
    if (!http_) {
        // Saved at once, because the calls that follow may change errno. Its text is used only
        // when the last CUPS status is not itself an error.
        const int err = errno;
        std::string why = LastServiceError();
        if (cupsLastError() <= IPP_STATUS_OK_CONFLICTING && err != 0) why = std::strerror(err);
        throw Exception("Unable to contact server: " + why);
    }
}

ipp_t* TCUPSPrinter::RequestPrinterAttributes() {
    if (Printers().empty() || !selected_) return nullptr;
    DoServiceConnect();
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippSetRequestId(request, 1);
    char uri[1024];
    std::snprintf(uri, sizeof uri, "ipp://localhost/printers/%s", selected_->name);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    // cupsDoFileRequest frees the request, so only the response is left to delete.
    ipp_t* response = cupsDoFileRequest(http_, request, "/", nullptr);
    // Statuses up to IPP_STATUS_OK_CONFLICTING count as success. A response that is returned must
    // be freed by the caller with ippDelete.
    if (response && ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
        ippDelete(response);
        return nullptr;
    }
    return response;
}

// Reads the first value of an attribute from a fresh response; def when the
// request or the attribute is missing.  Nothing is cached between reads.
template <typename T, typename Read>
T TCUPSPrinter::ReadAttribute(const std::string& name, T def, Read read, bool reportMissing) {
    ipp_t* response = RequestPrinterAttributes();
    if (!response) return def;
    T result = def;
    // IPP_TAG_ZERO matches an attribute of any value type, so the read callback has to cope with a
    // type it did not expect.
    if (ipp_attribute_t* attr = ippFindAttribute(response, name.c_str(), IPP_TAG_ZERO)) {
        result = read(attr);
    } else if (reportMissing) {
        PrinterDebug("TCUPSPrinter.GetAttributeString failed: aName=\"" + name + "\"");
    }
    ippDelete(response);
    return result;
}

std::string TCUPSPrinter::GetAttributeString(const std::string& name, const std::string& def) {
    return ReadAttribute<std::string>(
        name, def,
        [](ipp_attribute_t* attr) {
            // A value that has no string form gives "", not def; def is for a missing attribute or
            // response.
            const char* s = ippGetString(attr, 0, nullptr);
            return std::string(s ? s : "");
        },
        true);
}

int TCUPSPrinter::GetAttributeInteger(const std::string& name, int def) {
    return ReadAttribute<int>(
        name, def, [](ipp_attribute_t* attr) { return ippGetInteger(attr, 0); }, false);
}

bool TCUPSPrinter::GetAttributeBoolean(const std::string& name, bool def) {
    return ReadAttribute<bool>(
        name, def, [](ipp_attribute_t* attr) { return ippGetBoolean(attr, 0) == 1; }, false);
}

void TCUPSPrinter::GetEnumAttributeString(const std::string& name, std::vector<std::string>* list) {
    if (!list) throw Exception("Lst must be assigned");
    ipp_t* response = RequestPrinterAttributes();
    if (!response) {
        PrinterDebug("TCUPSPrinter.GetEnumAttributeString no Response");
        return;
    }
    if (ipp_attribute_t* attr = ippFindAttribute(response, name.c_str(), IPP_TAG_ZERO)) {
        const ipp_tag_t tag = ippGetValueTag(attr);
        for (int i = 0; i < ippGetCount(attr); ++i) {
            // Numeric values become decimal text, so an enum value 4 is added as "4". Entries are
            // appended to what the list already holds.
            if (tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM) {
                list->push_back(std::to_string(ippGetInteger(attr, i)));
            } else {
                const char* s = ippGetString(attr, i, nullptr);
                list->push_back(s ? s : "");
            }
        }
    } else {
        PrinterDebug("TCUPSPrinter.GetEnumAttributeString Attribute not found: " + name);
    }
    ippDelete(response);
}

TPrinterState TCUPSPrinter::DoReadPrinterState() {
    // IPP numbers the states 3 idle, 4 processing and 5 stopped; the default 0 falls through to
    // psNoDefine.
    switch (GetAttributeInteger("printer-state", 0)) {
        case 3:
            return TPrinterState::psReady;
        case 4:
            return TPrinterState::psPrinting;
        case 5:
            return TPrinterState::psStopped;
        default:
            return TPrinterState::psNoDefine;
    }
}

std::string TCUPSPrinter::GetPort() { return GetAttributeString("device-uri", ""); }

bool TCUPSPrinter::GetIsShared() { return GetAttributeBoolean("printer-is-shared", false); }

TPrinterType TCUPSPrinter::GetPrinterType() {
    // printer-type is a set of bits, so the remote flag is masked out rather than compared.
    return (GetAttributeInteger("printer-type", 0) & CUPS_PRINTER_REMOTE) ? TPrinterType::ptNetwork
                                                                          : TPrinterType::ptLocal;
}

// Defaults to true, so a queue that gives no answer is still taken as accepting jobs.
bool TCUPSPrinter::GetAcceptsJobs() { return GetAttributeBoolean("printer-is-accepting-jobs", true); }

}  // namespace tavrel
