// Makes the file infos of a print package from its "metadata.json", and the
// key readers every job format shares: a key that is absent, or holds a JSON
// value of another type than expected, gives the default.
#pragma once

#include <cstdint>
#include <string>

#include "core/JsonText.h"
#include "jobs/FileBase.h"

namespace tavrel {

// Text only from a JSON string, integers only from a JSON number, Booleans
// only from a JSON Boolean, doubles from any JSON number.
std::string ReadTextKey(const Json& object, const char* key, const std::string& def = {});
int32_t ReadIntKey(const Json& object, const char* key, int32_t def);
bool ReadBoolKey(const Json& object, const char* key, bool def = false);
double ReadDoubleKey(const Json& object, const char* key, double def);
// A JSON number as a 32-bit integer: fractions cut off, clamped to the range.
int32_t JsonNumberToInt32(const Json& number);

// True for the extensions LibreOffice converts (case ignored): .doc, .docx,
// .rtf, .xls, .xlsx, .ppt, .pps, .pptx, .odt.
bool IsOfficeExtension(const std::string& fileName);

class TJobFileInfoFactory {
public:
    // The text is parsed as JSON; its root must be an array.
    static TJobFileInfoList CreateListFromJSON(const std::string& jsonText);
    static TJobFileInfoList CreateListFromArray(const Json& array);
    static std::unique_ptr<TJobFileInfo> CreateFromJSON(const Json& element);
};

}  // namespace tavrel
