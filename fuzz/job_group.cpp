// The binary job group: count, jobs length, the jobs, the JSON index; every
// job it names is then parsed as a print job through its window.
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "core/KivFileStream.h"
#include "jobs/QuilletJobGroupParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavrel::fuzz::PrivateEnvironment();
    tavrel::TMemoryStream stream{std::string_view(reinterpret_cast<const char*>(data), size)};
    try {
        tavrel::TQuilletJobGroupParser group(stream);
        for (int32_t i = 0; i < group.Count(); ++i) {
            try {
                group.GetJob(i);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
