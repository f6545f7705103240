// The SANE test backend reads each page through a thread of its own that
// asks for asynchronous cancellation, and it cancels that thread as soon as
// the page's last byte is read.  When the cancel lands while the thread is
// still inside the allocator (freeing its picture, or in its own exit), the
// thread keeps the allocator's lock, never ends, and the scan waits for it
// for ever: about once in 25,000 pages, on one core as on many.  The service
// cannot reach into a backend; the tests take this one peer's fault away by
// letting its threads be cancelled only where cancelling is safe (their
// write and sleep calls, where a scan that is stopped midway waits anyway).
#include <dlfcn.h>
#include <pthread.h>

#include "support/SaneTestFixture.h"

extern "C" int pthread_setcanceltype(int type, int* oldtype) {
    using Real = int (*)(int, int*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    return real(type == PTHREAD_CANCEL_ASYNCHRONOUS ? PTHREAD_CANCEL_DEFERRED : type, oldtype);
}

namespace tavrel::test {

// Referenced by the fixture so that programs that scan link this file.
void SaneReadersCancelSafely() {}

}  // namespace tavrel::test
