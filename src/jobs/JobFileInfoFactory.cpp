/*
 * Turns the JSON list of a print package into file info objects and supplies the JSON key readers
 * used for that and by other job parsers. The root must be an array; each element goes through
 * CreateFromJSON, which checks the name and copies, picks the info type and lets that type read
 * its own keys. One bad element throws and drops the whole list. The key readers return the
 * default for a missing or mistyped key, so a required key is enforced by a default that the later
 * checks refuse.
 */
#include "jobs/JobFileInfoFactory.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/Limits.h"
#include "core/PageJson.h"
#include "devices/FreeImageBitmap.h"
#include "jobs/DrawnFileInfos.h"
#include "jobs/detail/FileGeneric.h"
#include "jobs/detail/FileOffice.h"

namespace tavrel {

namespace {

// Points into object, so the result holds only while object lives unchanged. Null stands for both
// a non-object and an absent key, which leaves the readers below one thing to test.
const Json* Member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string ReadTextKey(const Json& object, const char* key, const std::string& def) {
    const Json* v = Member(object, key);
    return (v && v->is_string()) ? v->get<std::string>() : def;
}

int32_t ReadIntKey(const Json& object, const char* key, int32_t def) {
    const Json* v = Member(object, key);
    return (v && v->is_number()) ? JsonNumberToInt32(*v) : def;
}

// The value must be a number: the last branch asks for an integer without a check, so callers test
// is_number first. 2.9 gives 2, -2.9 gives -2 and 3000000000 gives 2147483647.
int32_t JsonNumberToInt32(const Json& value) {
    const Json* v = &value;
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Casting a NaN to an integer is undefined and clamp cannot order it, so it is settled
        // first.
        if (std::isnan(d)) return 0;
        // Clamped while still a double, because casting an out-of-range double is undefined.
        return static_cast<int32_t>(std::clamp(std::trunc(d), lo, hi));
    }
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        return u > static_cast<uint64_t>(hi) ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(u);
    }
    const int64_t i = v->get<int64_t>();
    return static_cast<int32_t>(std::clamp<int64_t>(i, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

bool ReadBoolKey(const Json& object, const char* key, bool def) {
    const Json* v = Member(object, key);
    return (v && v->is_boolean()) ? v->get<bool>() : def;
}

double ReadDoubleKey(const Json& object, const char* key, double def) {
    const Json* v = Member(object, key);
    return (v && v->is_number()) ? v->get<double>() : def;
}

bool IsOfficeExtension(const std::string& fileName) {
    // The last dot decides, so "report.final.DOCX" is judged as ".docx".
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = fileName.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const kOffice[] = {".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pps", ".pptx", ".odt"};
    for (const char* e : kOffice)
        if (ext == e) return true;
    return false;
}

TJobFileInfoList TJobFileInfoFactory::CreateListFromJSON(const std::string& jsonText) {
    const Json root = ParsePageJson(jsonText);
    return CreateListFromArray(root);
}

TJobFileInfoList TJobFileInfoFactory::CreateListFromArray(const Json& array) {
    if (!array.is_array()) throw EJobFile("FileInfo invalid. The file list must be a JSON array");
    TJobFileInfoList list;
    list.reserve(array.size());
    for (const Json& element : array) list.push_back(CreateFromJSON(element));
    return list;
}

std::unique_ptr<TJobFileInfo> TJobFileInfoFactory::CreateFromJSON(const Json& element) {
    if (!element.is_object()) throw EJobFile("FileInfo invalid. Each file must be a JSON object");

    const std::string fileName = ReadTextKey(element, "file_name");
    const std::string docName = ReadTextKey(element, "doc_name");
    const int32_t contentType = ReadIntKey(element, "file_content_type", -1);
    // The default 0 makes a missing or non-numeric copies fail the check below, as does 0.5, which
    // is cut to 0.
    const int32_t copies = ReadIntKey(element, "copies", 0);
    if (fileName.empty()) throw EJobFile("FileInfo invalid. Must have file_name property");
    if (copies < 1) throw EJobFile("FileInfo invalid. Must have copies property and must be greater than 0");
    // As for the copies header: the printing service refuses more, and a
    // device printer would get the file that many times.
    if (copies > limits::kMaxCopies)
        throw EJobFile("FileInfo invalid. copies must be from 1 to " + std::to_string(limits::kMaxCopies) +
                       " (the most the printing service accepts), not " + element.at("copies").dump());

    std::unique_ptr<TJobFileInfo> info;
    // A missing file_type counts as 1, the choice by name. There images are tried before office
    // extensions, and a name that fits neither becomes a generic file.
    switch (ReadIntKey(element, "file_type", 1)) {
        case 0:
            info = std::make_unique<TJobFileImageInfo>();
            break;
        case 1:
        case 5: {
            // Judged by the name alone: the file is not in the job folder yet,
            // and a page's name must never be opened relative to the working
            // folder.
            TFreeBitmap probe;
            if (probe.CanLoadByName(fileName))
                info = std::make_unique<TJobFileImageInfo>();
            else if (IsOfficeExtension(fileName))
                info = std::make_unique<TJobFileDocumentGenericInfo>();
            else
                info = std::make_unique<TJobFileGenericInfo>();
            break;
        }
        case 2:
            info = std::make_unique<TJobFileDocumentGenericInfo>();
            break;
        case 3:
            info = std::make_unique<TJobFileDOCInfo>();
            break;
        case 4:
            info = std::make_unique<TJobFileXLSInfo>();
            break;
        case 6:
            info = std::make_unique<TJobFileTXTInfo>();
            break;
        case 7:
            info = std::make_unique<TJobFileGroupInfo>();
            break;
        case 8:
            info = std::make_unique<TJobFileTIFInfo>();
            break;
        default:
            throw EJobFile("FileInfo invalid. FileType out of range");
    }
    // Runs before the common fields are set, so the values checked above stand whatever the type's
    // own reader did.
    info->ReadKeys(element);

    info->DocName = docName;
    info->FileName = fileName;
    info->Copies = copies;
    info->ContentType = contentType;
    return info;
}

}  // namespace tavrel
