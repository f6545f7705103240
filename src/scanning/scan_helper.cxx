// tavrel-scan: runs one scan job for the service (see ScanProcess.h); the
// service starts it with the job's socket as descriptor 3.
#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "scanning/ScanProcess.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--scan-job") != 0) {
        std::fprintf(stderr, "%s is started by the service to scan; it takes no commands.\n", argv[0]);
        return 2;
    }
    // Pages of tens of megabytes come one after the other: their memory is
    // kept and reused instead of being given back and faulted in afresh for
    // every page (the process ends with its job, and its memory with it).
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    return tavrel::RunScanHelper(3);
}
