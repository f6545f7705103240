// tavrel-scan: runs one scan job for the service (see ScanProcess.h); the
// service starts it with the job's socket as descriptor 3.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scanning/ScanProcess.h"

// SANE backends built on sanei_thread (the test backend among them) make
// their reader thread cancellable asynchronously and cancel it at each
// page's end, when it is often inside free() or its exit.  A cancel that
// lands there leaves an allocator lock held, and the next thread to
// allocate (the encoder, the next page's reader) waits forever.  This
// program exports its own pthread_setcanceltype, which backends bind to
// before libc's, and keeps every thread deferred: the reader is still
// cancelled where it blocks (its pipe write), never inside the allocator.
extern "C" int pthread_setcanceltype(int /*type*/, int* oldtype) {
    using TSetCancelType = int (*)(int, int*);
    static const auto real = reinterpret_cast<TSetCancelType>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    if (real == nullptr) return ENOSYS;
    return real(PTHREAD_CANCEL_DEFERRED, oldtype);
}

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--scan-job") != 0) {
        std::fprintf(stderr, "%s is started by the service to scan; it takes no commands.\n", argv[0]);
        return 2;
    }
    // Blocks from 128 KiB up are mappings of their own, whatever was freed
    // before (the threshold does not rise): a page's buffers go back to the
    // system as soon as they are freed, and freeing one takes no heap lock.
    // They come in huge pages (GLIBC_TUNABLES), so mapping them afresh
    // costs little.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const int rc = tavrel::RunScanHelper(3);
    // The service reads this process's peak memory before it ends it: it
    // stays until the service closes the socket (or ends it).
    for (;;) {
        char ignored;
        const ssize_t n = read(3, &ignored, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) return rc;
    }
}
