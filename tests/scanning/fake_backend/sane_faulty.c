/* A SANE backend that misbehaves on purpose, loaded by SANE's dll backend
 * (SANE_CONFIG_DIR/dll.conf names it; LD_LIBRARY_PATH leads to its file).
 *
 * Devices (SANE's dll backend puts "faulty:" before each name):
 *   faulty:open-crash  crashes inside sane_open
 *   faulty:read-crash  opens, starts, crashes inside sane_read
 *   faulty:read-hang   opens, starts, never returns from sane_read
 *   faulty:frame       opens and delivers one frame whose parameters come
 *                      from FAULTY_FRAME="format depth pixels bytes lines"
 *                      (data: FAULTY_FRAME_BYTES bytes, default bytes * lines)
 *   faulty:empty       a document feeder that is empty from the start
 *   faulty:feeder      a document feeder (its "source" option takes any
 *                      text) of FAULTY_PAGES sheets (default 3), each a
 *                      frame like faulty:frame's; the read of sheet
 *                      FAULTY_FAIL_PAGE (from 1) fails with an I/O error
 *                      half-way
 *   faulty:async-reader
 *                      starts a reader thread as sanei_thread does (cancel
 *                      type asynchronous) and fails the start with an I/O
 *                      error if the thread really is cancellable at any
 *                      instruction; otherwise delivers one frame like
 *                      faulty:frame
 * Every device has an integer "resolution" option of 50..600 dpi and a
 * "mode" option that takes any text. */
#include <pthread.h>
#include <sane/sane.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kOpenCrash, kReadCrash, kReadHang, kFrame, kEmpty, kAsyncReader, kFeeder, kDevices };
static const SANE_Device devices[kDevices] = {
    {"open-crash", "Faulty", "open crash", "flatbed scanner"},
    {"read-crash", "Faulty", "read crash", "flatbed scanner"},
    {"read-hang", "Faulty", "read hang", "flatbed scanner"},
    {"frame", "Faulty", "odd frame", "flatbed scanner"},
    {"empty", "Faulty", "empty feeder", "sheetfed scanner"},
    {"async-reader", "Faulty", "asynchronously cancelled reader", "flatbed scanner"},
    {"feeder", "Faulty", "failing feeder", "sheetfed scanner"},
};
static const SANE_Device* deviceList[kDevices + 1] = {&devices[0], &devices[1], &devices[2], &devices[3],
                                                      &devices[4], &devices[5], &devices[6], NULL};

typedef struct {
    int kind;
    SANE_Int resolution;
    SANE_Parameters frame;
    long long left;
    long long total;
    unsigned long long sent;
    int started;
    int sheet;
} Device;

static const SANE_Range resolutionRange = {50, 600, 0};
static SANE_Option_Descriptor options[4];

static void Crash(void) {
    raise(SIGSEGV);
    abort();
}

SANE_Status sane_faulty_init(SANE_Int* version, SANE_Auth_Callback authorize) {
    (void)authorize;
    if (version) *version = SANE_VERSION_CODE(1, 0, 0);
    options[0].name = "";
    options[0].title = "Number of options";
    options[0].type = SANE_TYPE_INT;
    options[0].size = sizeof(SANE_Word);
    options[0].cap = SANE_CAP_SOFT_DETECT;
    options[1].name = "resolution";
    options[1].title = "Resolution";
    options[1].type = SANE_TYPE_INT;
    options[1].unit = SANE_UNIT_DPI;
    options[1].size = sizeof(SANE_Word);
    options[1].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    options[1].constraint_type = SANE_CONSTRAINT_RANGE;
    options[1].constraint.range = &resolutionRange;
    options[2].name = "mode";
    options[2].title = "Mode";
    options[2].type = SANE_TYPE_STRING;
    options[2].size = 16;
    options[2].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    options[3].name = "source";
    options[3].title = "Source";
    options[3].type = SANE_TYPE_STRING;
    options[3].size = 32;
    options[3].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    return SANE_STATUS_GOOD;
}

void sane_faulty_exit(void) {}

SANE_Status sane_faulty_get_devices(const SANE_Device*** list, SANE_Bool localOnly) {
    (void)localOnly;
    *list = deviceList;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_faulty_open(SANE_String_Const name, SANE_Handle* handle) {
    for (int i = 0; i < kDevices; ++i) {
        // Any name that starts like the crashing one crashes, listed or not.
        if (strncmp(name, "open-crash", 10) == 0) Crash();
        if (strcmp(name, devices[i].name) != 0) continue;
        Device* d = calloc(1, sizeof *d);
        d->kind = i;
        d->resolution = 50;
        *handle = d;
        return SANE_STATUS_GOOD;
    }
    return SANE_STATUS_INVAL;
}

void sane_faulty_close(SANE_Handle handle) { free(handle); }

/* Only the feeder has a source. */
static int OptionCount(const Device* d) { return d->kind == kFeeder ? 4 : 3; }

const SANE_Option_Descriptor* sane_faulty_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    return option >= 0 && option < OptionCount(handle) ? &options[option] : NULL;
}

SANE_Status sane_faulty_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                       SANE_Int* info) {
    Device* d = handle;
    if (info) *info = 0;
    if (option == 0 && action == SANE_ACTION_GET_VALUE) {
        *(SANE_Word*)value = OptionCount(d);
        return SANE_STATUS_GOOD;
    }
    if (option == 2 || (option == 3 && OptionCount(d) == 4)) return SANE_STATUS_GOOD;
    if (option != 1) return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        *(SANE_Word*)value = d->resolution;
        return SANE_STATUS_GOOD;
    }
    if (action == SANE_ACTION_SET_VALUE) {
        SANE_Word v = *(SANE_Word*)value;
        if (v < resolutionRange.min || v > resolutionRange.max) return SANE_STATUS_INVAL;
        d->resolution = v;
        return SANE_STATUS_GOOD;
    }
    return SANE_STATUS_INVAL;
}

SANE_Status sane_faulty_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
    *params = ((Device*)handle)->frame;
    return SANE_STATUS_GOOD;
}

/* The reader thread's start as sanei_thread makes it; gives back the cancel
   type the thread really has. */
static void* AsyncReader(void* typeOut) {
    int old = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, (int*)typeOut);
    return NULL;
}

SANE_Status sane_faulty_start(SANE_Handle handle) {
    Device* d = handle;
    if (d->kind == kEmpty) return SANE_STATUS_NO_DOCS;
    if (d->kind == kAsyncReader) {
        int type = PTHREAD_CANCEL_ASYNCHRONOUS;
        pthread_t reader;
        if (pthread_create(&reader, NULL, AsyncReader, &type) != 0) return SANE_STATUS_NO_MEM;
        pthread_join(reader, NULL);
        if (type == PTHREAD_CANCEL_ASYNCHRONOUS) return SANE_STATUS_IO_ERROR;
    }
    SANE_Parameters p = {SANE_FRAME_GRAY, SANE_TRUE, 8, 8, 8, 8};
    const char* frame = getenv("FAULTY_FRAME");
    if ((d->kind == kFrame || d->kind == kFeeder) && frame) {
        int format = 0;
        sscanf(frame, "%d %d %d %d %d", &format, &p.depth, &p.pixels_per_line, &p.bytes_per_line, &p.lines);
        p.format = (SANE_Frame)format;
    }
    d->frame = p;
    const char* bytes = getenv("FAULTY_FRAME_BYTES");
    d->left = bytes ? atoll(bytes) : (long long)p.bytes_per_line * (p.lines > 0 ? p.lines : 8);
    d->total = d->left;
    d->sent = 0;
    if (d->started && (d->kind == kFrame || d->kind == kAsyncReader)) return SANE_STATUS_NO_DOCS;
    if (d->kind == kFeeder) {
        const char* sheets = getenv("FAULTY_PAGES");
        if (d->sheet >= (sheets ? atoi(sheets) : 3)) return SANE_STATUS_NO_DOCS;
        ++d->sheet;
    }
    d->started = 1;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_faulty_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    Device* d = handle;
    *length = 0;
    if (d->kind == kReadCrash) Crash();
    if (d->kind == kReadHang)
        for (;;) pause();
    if (d->left <= 0) return SANE_STATUS_EOF;
    const char* failing = getenv("FAULTY_FAIL_PAGE");
    if (d->kind == kFeeder && failing && atoi(failing) == d->sheet && d->left <= d->total / 2)
        return SANE_STATUS_IO_ERROR;
    SANE_Int n = d->left < maxLength ? (SANE_Int)d->left : maxLength;
    if (getenv("FAULTY_FRAME_PATTERN")) {
        /* Samples that vary along and across the lines, for tests that
           compare images made two ways. */
        for (SANE_Int i = 0; i < n; ++i, ++d->sent)
            data[i] = (SANE_Byte)((d->sent * 7 + d->sent / 997 * 13 + (d->sent * d->sent) % 251) & 0xFF);
    } else {
        memset(data, 0x5A, (size_t)n);
    }
    d->left -= n;
    *length = n;
    return SANE_STATUS_GOOD;
}

void sane_faulty_cancel(SANE_Handle handle) { (void)handle; }

SANE_Status sane_faulty_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
    (void)handle;
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_faulty_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    (void)handle;
    (void)fd;
    return SANE_STATUS_UNSUPPORTED;
}
