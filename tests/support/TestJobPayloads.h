// Building print-job payloads and print packages for the job tests.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace tavrel::test {

// What a folder holds (the job folders a parser left behind in TEMP).
inline std::vector<std::string> EntriesIn(const TempDir& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.push_back(e.path().string());
    return found;
}

inline std::string Int32LE(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

// N, the data part, the printer JSON.
inline std::string JobPayload(const std::string& dataPart, const std::string& printerJson) {
    return Int32LE(static_cast<int32_t>(dataPart.size())) + dataPart + printerJson;
}

// A ZIP archive made by libzip from (name, content) entries, through a file in dir.
inline std::string MakeZip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = dir / "package.zip";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, content] : entries)
        zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0),
                     ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    zip_close(z);
    return ReadFile(path);
}

}  // namespace tavrel::test
