// tavrel-scan: runs one scan job for the service (see ScanProcess.h); the
// service starts it with the job's socket as descriptor 3.
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "scanning/ScanProcess.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--scan-job") != 0) {
        std::fprintf(stderr, "%s is started by the service to scan; it takes no commands.\n", argv[0]);
        return 2;
    }
    // Blocks from 128 KiB up are mappings of their own, whatever was freed
    // before (the threshold does not rise): a SANE reader thread cancelled
    // by its backend while freeing its buffer (the test backend cancels
    // asynchronously at each page's end) then takes no heap lock with it,
    // which would hang the next thread to use that heap.  Large blocks come
    // in huge pages (GLIBC_TUNABLES), so mapping them afresh costs little.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return tavrel::RunScanHelper(3);
}
