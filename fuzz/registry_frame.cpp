// A registry frame as a worker's connection delivers it (0x02, the 32-bit
// length, the text) and the fields the master reads from its JSON.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/CommonUtils.h"
#include "server/AppInstances.h"
#include "server/SocketUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // Inputs stay below the socket buffer (-max_len), so one write takes all.
    const ssize_t n = write(fds[1], data, size);
    close(fds[1]);
    std::string text;
    if (n == static_cast<ssize_t>(size) &&
        tavrel::TSocketJSONHelper::ReceiveMessage(fds[0], text, tavrel::kHeaderWithStart, 100)) {
        tavrel::ExtractJSONString(text, "action");
        tavrel::Base64DecodeText(tavrel::ExtractJSONString(text, "user"));
        tavrel::Base64DecodeText(tavrel::ExtractJSONString(text, "domain"));
        tavrel::ExtractJSONString(text, "sid");
        tavrel::ExtractJSONInt(text, "port");
    }
    close(fds[0]);
    return 0;
}
