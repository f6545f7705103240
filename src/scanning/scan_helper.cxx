// tavrel-scan: runs one scan job for the service (see ScanProcess.h); the
// service starts it with the job's socket as descriptor 3.
#include <cstdio>
#include <cstring>

#include "scanning/ScanProcess.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--scan-job") != 0) {
        std::fprintf(stderr, "%s is started by the service to scan; it takes no commands.\n", argv[0]);
        return 2;
    }
    return tavrel::RunScanHelper(3);
}
