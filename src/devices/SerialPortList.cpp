/*
 * Walks a device folder once and builds the full path of each entry kept, dropping folders and
 * names whose sysfs type file reads 0.
 */
#include "devices/SerialPortList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/Exceptions.h"

namespace tavrel {

namespace {

// The kernel makes a ttyS name for every possible 8250 port; sysfs names the
// UART found behind it, 0 meaning none.
bool NoUartBehind(const std::string& sysClassTtyDir, const std::string& name) {
    std::ifstream type(sysClassTtyDir + "/" + name + "/type");
    int value = -1;
    // A missing file or text that is not a number gives false, so only a parsed 0 drops the port.
    return type && (type >> value) && value == 0;
}

}  // namespace

std::vector<std::string> ListSerialPorts(const std::string& devDir, const std::string& sysClassTtyDir) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(devDir.c_str()), &closedir);
    if (!dir) throw Exception("Unable to list " + devDir + ": " + std::strerror(errno));
    std::string prefix = devDir;
    // Both "/dev" and "/dev/" give "/dev/ttyS0".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::vector<std::string> ports;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.compare(0, 3, "tty") != 0) continue;
        const std::string path = prefix + name;
        struct stat st {};
        // stat follows links, so a link to a folder is skipped too; an entry whose stat fails is
        // kept.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (NoUartBehind(sysClassTtyDir, name)) continue;
        ports.push_back(path);
    }
    return ports;
}

}  // namespace tavrel
