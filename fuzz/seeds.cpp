// Writes the seed corpus of every fuzz target: seeds DIR makes DIR/<target>/
// with a few valid and near-valid inputs built the way the tests build them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/JsonText.h"
#include "support/TestJobPayloads.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tavrel;
using namespace tavrel::test;

namespace {

// Files are named by position, seed-0, seed-1 and so on, so a second run into the same DIR
// overwrites them, while files beyond the current list stay.
void Write(const fs::path& dir, const std::string& target, const std::vector<std::string>& seeds) {
    fs::create_directories(dir / target);
    for (size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(dir / target / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
}

// Gives the metadata.json text: an array with one object per file, in the order given. Type and
// copies are fixed; callers vary just the name and the content type.
std::string Metadata(const std::vector<std::pair<std::string, int>>& files) {
    Json list = Json::array();
    for (const auto& [name, contentType] : files)
        list.push_back({{"file_name", name}, {"file_type", 6}, {"copies", 1}, {"file_content_type", contentType}});
    return list.dump();
}

// Prefixes the 0x02 start byte and the length, most significant byte first. A text of 300 bytes
// (0x012C) gets 02 00 00 01 2C; each cast keeps the low eight bits of its shifted value.
std::string Frame(const std::string& text) {
    const auto n = static_cast<uint32_t>(text.size());
    std::string f = {'\x02', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
    return f + text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    // Handed to MakeZip for the packages below, so it has to be created before the first Write.
    TempDir work;
    const std::string printer = R"({"type": 1, "name": "q1"})";
    Write(dir, "print_job",
          {JobPayload("hello", R"({"type": 0})"), JobPayload("PCC=3|ZPL", printer),
           JobPayload(R"(PCTAGS={"copies": 2, "doc_name": "Label"}|^XA)", printer),
           JobPayload("PCC=1|" + MakeZip(work, {{"metadata.json", Metadata({{"a.txt", 0}, {"sub/b.txt", 2}})},
                                                {"a.txt", "text a"},
                                                {"sub/b.txt", "text b"}}),
                      printer),
           JobPayload(MakeZip(work, {{"metadata.json", Metadata({{"ref.json", 4}})},
                                     {"ref.json", R"({"url": "http://127.0.0.1:9/doc.pdf"})"}}),
                      R"({"type": 2, "name": "q1", "paper": "Custom.4x6in"})")});
    {
        const std::string a = JobPayload("PCC=2|first", printer), b = JobPayload("second", R"({"type": 0})");
        const std::string jobs = a + b;
        // Both offsets count from the start of the jobs block and the end is inclusive, hence the
        // - 1. With a of 50 bytes and b of 40, the entries are 0 to 49 and 50 to 89.
        const std::string index = "[{\"startIndex\": 0, \"endIndex\": " + std::to_string(a.size() - 1) +
                                  "}, {\"startIndex\": " + std::to_string(a.size()) +
                                  ", \"endIndex\": " + std::to_string(jobs.size() - 1) + "}]";
        Write(dir, "job_group",
              {Int32LE(2) + Int32LE(static_cast<int32_t>(jobs.size())) + jobs + index, Int32LE(0) + Int32LE(0) + "[]"});
    }
    // The second seed is three messages joined by 0xFF: one opens id "1", the next asks that id to
    // finish, and the last uses the id again as a number instead of a string.
    Write(dir, "dispatcher",
          {std::string("t") + R"({"id":"1","type":"ping","data":"{}"})",
           std::string("t") + R"({"id":"1","type":"about","data":"{\"a\":[1,{}]}"})" + "\xff" +
               R"({"id":"1","type":"about","data":"{\"finish\":true}"})" + "\xff" +
               R"({"id":1,"type":"ping","data":"{\"finish\":true}"})",
           std::string("t") + R"({"type":"usb"})", std::string("b") + "cpj\x02" + "fpayload__" + "12345678",
           std::string("b") + "cpjg\x02" + "group_____" + "abcdefgh" + "\xff" + "cpj\x02" + "f_________" + "abcdefgh"});
    // The first request is followed by two bytes of a WebSocket frame, so the input is longer than
    // the request and the target's check of consumed against the size has something to measure.
    Write(dir, "upgrade_request",
          {"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: https://page.example\r\n\r\n\x81\x80",
           "GET http://localhost/getInstances?x HTTP/1.1\r\nOrigin:  x \r\n\r\n",
           "POST / HTTP/1.0\r\nContent-Length: 3\r\nOrigin: o\r\n\r\nabc"});
    Write(dir, "registry_frame",
          {Frame(R"({"action":"reg_instance","port":30001,"user":"cm9vdA==","domain":"","sid":"0"})"),
           Frame(R"({"action":"check_health_instance","sid":"1000"})"),
           Frame(R"({"action":"unreg_instance","port":65535})")});
    Write(dir, "site_candidates",
          {"https://www.example.com:8443/path", "http://[::1]:29443", "example.org", "file:///x", "https://a.b.c.d"});
    // The number seed holds the largest unsigned and the smallest signed 64-bit integers, where
    // the number kind is easiest to get wrong. Other seeds repeat the key "a", start with a byte
    // order mark or carry raw UTF-8.
    Write(dir, "page_json",
          {R"({"id":"l1","type":"tcp","data":"{\"data\":\"PRINT \\u00e9\\r\\n\"}"})",
           R"([0,-0,18446744073709551615,-9223372036854775808,1.5e3,true,null,"\ud83d\ude00"])",
           R"({"a":{"b":[{}]},"a":1})", "\xEF\xBB\xBF[]", "\"caf\xC3\xA9\""});
    Write(dir, "custom_paper", {"Custom.4x6", "Custom.100x150mm", "Custom.10.5x29.7cm", "Custom.8.5x11in"});
    Write(dir, "ppd_choice", {"600dpi", "1200x600dpi", "300X300DPI", "x"});
    // format, depth, pixels, line length, lines, then data.
    auto frame = [](int32_t format, int32_t depth, int32_t pixels, int32_t bytes, int32_t lines, size_t data) {
        // The data size is passed apart from line length and lines, so a seed can also disagree
        // with its own header.
        return Int32LE(format) + Int32LE(depth) + Int32LE(pixels) + Int32LE(bytes) + Int32LE(lines) +
               std::string(data, '\x5a');
    };
    // The first frame has 10 RGB pixels, 30 bytes in a 32-byte line, so two are padding; 17
    // one-bit pixels round up to 3 bytes. The fifth claims 3000 one-byte pixels in a line of 2000
    // bytes, too short to hold them.
    Write(dir, "sane_frame",
          {frame(1, 8, 10, 32, 4, 128), frame(0, 1, 17, 3, 2, 6), frame(1, 1, 10, 4, 2, 8), frame(0, 16, 5, 10, 3, 30),
           frame(0, 8, 3000, 2000, 4, 8000), frame(3, 8, 7, 7, 2, 14)});
    return 0;
}
