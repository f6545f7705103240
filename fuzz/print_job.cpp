// The binary print job: the length, the PCC=/PCTAGS= header, the printer
// JSON, then a raw document or a ZIP package with metadata.json, whose files
// are taken out one by one as printing would.
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "core/KivFileStream.h"
#include "jobs/QuilletJobParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavrel::fuzz::PrivateEnvironment();
    tavrel::TMemoryStream stream{std::string_view(reinterpret_cast<const char*>(data), size)};
    try {
        tavrel::TQuilletJobParser parser(stream);
        for (auto& file : parser.Files()) parser.GetFilePath(file->FileName, file->ContentType);
    } catch (const std::exception&) {
    }
    return 0;
}
