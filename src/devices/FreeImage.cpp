/*
 * Binds a set of function pointers to the FreeImage shared library at run time and puts them back
 * when it is unloaded. Each pointer starts at a throwing stub of its own signature, and kEntries
 * lists the same pointers so that loading and resetting are plain loops. LoadFreeImage opens the
 * first library file that works, looks up the names and publishes the handle last; UnloadFreeImage
 * undoes this in the opposite order. One mutex guards both, while the atomic handle lets callers
 * skip it once loaded. Calls through a pointer take no lock, so loading has to come first.
 */
#include "devices/FreeImage.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace tavrel {

const char* const kFreeImageNotLoaded = "img.so is not loaded";

namespace {

// One stub per entry signature: whatever it is called with, it raises.
template <class F>
struct StubFor;
// Splits a pointer type into result and parameters, so Fn has exactly the type of the entry it
// stands in for. As it throws, it needs no value of R.
template <class R, class... A>
struct StubFor<R (*)(A...)> {
    static R Fn(A...) { throw EFreeImage(kFreeImageNotLoaded); }
};

}  // namespace

namespace freeimage {

// The type comes from the header's extern declaration. The stub's address is a constant, so the
// pointers are set before any global object's constructor runs.
#define TAVREL_FI_DEFINE(name) decltype(name) name = &StubFor<decltype(name)>::Fn;
TAVREL_FI_DEFINE(FreeImage_Unload)
TAVREL_FI_DEFINE(FreeImage_GetFileType)
TAVREL_FI_DEFINE(FreeImage_GetFileTypeU)
TAVREL_FI_DEFINE(FreeImage_GetFIFFromFilename)
TAVREL_FI_DEFINE(FreeImage_GetFIFFromFilenameU)
TAVREL_FI_DEFINE(FreeImage_FIFSupportsReading)
TAVREL_FI_DEFINE(FreeImage_Load)
TAVREL_FI_DEFINE(FreeImage_LoadU)
TAVREL_FI_DEFINE(FreeImage_GetWidth)
TAVREL_FI_DEFINE(FreeImage_GetHeight)
TAVREL_FI_DEFINE(FreeImage_OpenMemory)
TAVREL_FI_DEFINE(FreeImage_CloseMemory)
TAVREL_FI_DEFINE(FreeImage_LoadFromMemory)
TAVREL_FI_DEFINE(FreeImage_GetFileTypeFromMemory)
TAVREL_FI_DEFINE(FreeImage_Clone)
TAVREL_FI_DEFINE(FreeImage_SaveToMemory)
TAVREL_FI_DEFINE(FreeImage_AcquireMemory)
TAVREL_FI_DEFINE(FreeImage_CloseMultiBitmap)
TAVREL_FI_DEFINE(FreeImage_GetPageCount)
TAVREL_FI_DEFINE(FreeImage_LockPage)
TAVREL_FI_DEFINE(FreeImage_UnlockPage)
TAVREL_FI_DEFINE(FreeImage_OpenMultiBitmap)
TAVREL_FI_DEFINE(FreeImage_ConvertToGreyscale)
TAVREL_FI_DEFINE(FreeImage_Rotate)
TAVREL_FI_DEFINE(FreeImage_LoadMultiBitmapFromMemory)
TAVREL_FI_DEFINE(FreeImage_GetDotsPerMeterX)
TAVREL_FI_DEFINE(FreeImage_GetDotsPerMeterY)
TAVREL_FI_DEFINE(FreeImage_Threshold)
TAVREL_FI_DEFINE(FreeImage_Dither)
TAVREL_FI_DEFINE(FreeImage_GetImageType)
TAVREL_FI_DEFINE(FreeImage_GetBPP)
TAVREL_FI_DEFINE(FreeImage_FIFSupportsWriting)
TAVREL_FI_DEFINE(FreeImage_FIFSupportsExportBPP)
TAVREL_FI_DEFINE(FreeImage_FIFSupportsExportType)
TAVREL_FI_DEFINE(FreeImage_Save)
TAVREL_FI_DEFINE(FreeImage_SaveU)
TAVREL_FI_DEFINE(FreeImage_AppendPage)
TAVREL_FI_DEFINE(FreeImage_SaveMultiBitmapToMemory)
TAVREL_FI_DEFINE(FreeImage_ConvertTo8Bits)
TAVREL_FI_DEFINE(FreeImage_ConvertTo24Bits)
TAVREL_FI_DEFINE(FreeImage_GetBits)
TAVREL_FI_DEFINE(FreeImage_GetPitch)
TAVREL_FI_DEFINE(FreeImage_Allocate)
TAVREL_FI_DEFINE(FreeImage_AllocateT)
TAVREL_FI_DEFINE(FreeImage_GetScanLine)
TAVREL_FI_DEFINE(FreeImage_GetPalette)
TAVREL_FI_DEFINE(FreeImage_SetDotsPerMeterX)
TAVREL_FI_DEFINE(FreeImage_SetDotsPerMeterY)
TAVREL_FI_DEFINE(FreeImage_FIFSupportsNoPixels)
TAVREL_FI_DEFINE(FreeImage_GetRedMask)
TAVREL_FI_DEFINE(FreeImage_GetICCProfile)
TAVREL_FI_DEFINE(FreeImage_GetMetadataCount)
TAVREL_FI_DEFINE(FreeImage_IsTransparent)
TAVREL_FI_DEFINE(FreeImage_GetThumbnail)
#undef TAVREL_FI_DEFINE

}  // namespace freeimage

namespace {

struct Entry {
    // The name as the library's Windows build decorates it (_name@argbytes);
    // the plain name is looked up.
    const char* stored;
    // These hide the pointer's type, since the entries have different signatures and one array
    // must hold them all.
    bool (*atStub)();
    void (*reset)();
    void (*bind)(void* symbol);
};

// For (FreeImage_Unload, 4) the stored name is "_FreeImage_Unload@4". The lambdas capture nothing,
// which lets them convert to the plain function pointers of Entry.
#define TAVREL_FI_ENTRY(name, bytes)                                                                     \
    Entry {                                                                                              \
        "_" #name "@" #bytes, [] { return freeimage::name == &StubFor<decltype(freeimage::name)>::Fn; }, \
            [] { freeimage::name = &StubFor<decltype(freeimage::name)>::Fn; },                           \
            [](void* p) { freeimage::name = reinterpret_cast<decltype(freeimage::name)>(p); }            \
    }

const Entry kEntries[] = {
    TAVREL_FI_ENTRY(FreeImage_Unload, 4),
    TAVREL_FI_ENTRY(FreeImage_GetFileType, 8),
    TAVREL_FI_ENTRY(FreeImage_GetFileTypeU, 8),
    TAVREL_FI_ENTRY(FreeImage_GetFIFFromFilename, 4),
    TAVREL_FI_ENTRY(FreeImage_GetFIFFromFilenameU, 4),
    TAVREL_FI_ENTRY(FreeImage_FIFSupportsReading, 4),
    TAVREL_FI_ENTRY(FreeImage_Load, 12),
    TAVREL_FI_ENTRY(FreeImage_LoadU, 12),
    TAVREL_FI_ENTRY(FreeImage_GetWidth, 4),
    TAVREL_FI_ENTRY(FreeImage_GetHeight, 4),
    TAVREL_FI_ENTRY(FreeImage_OpenMemory, 8),
    TAVREL_FI_ENTRY(FreeImage_CloseMemory, 4),
    TAVREL_FI_ENTRY(FreeImage_LoadFromMemory, 12),
    TAVREL_FI_ENTRY(FreeImage_GetFileTypeFromMemory, 8),
    TAVREL_FI_ENTRY(FreeImage_Clone, 4),
    TAVREL_FI_ENTRY(FreeImage_SaveToMemory, 16),
    TAVREL_FI_ENTRY(FreeImage_AcquireMemory, 12),
    TAVREL_FI_ENTRY(FreeImage_CloseMultiBitmap, 8),
    TAVREL_FI_ENTRY(FreeImage_GetPageCount, 4),
    TAVREL_FI_ENTRY(FreeImage_LockPage, 8),
    TAVREL_FI_ENTRY(FreeImage_UnlockPage, 12),
    TAVREL_FI_ENTRY(FreeImage_OpenMultiBitmap, 24),
    TAVREL_FI_ENTRY(FreeImage_ConvertToGreyscale, 4),
    TAVREL_FI_ENTRY(FreeImage_Rotate, 16),
    TAVREL_FI_ENTRY(FreeImage_LoadMultiBitmapFromMemory, 12),
    TAVREL_FI_ENTRY(FreeImage_GetDotsPerMeterX, 4),
    TAVREL_FI_ENTRY(FreeImage_GetDotsPerMeterY, 4),
    TAVREL_FI_ENTRY(FreeImage_Threshold, 8),
    TAVREL_FI_ENTRY(FreeImage_Dither, 8),
    TAVREL_FI_ENTRY(FreeImage_GetImageType, 4),
    TAVREL_FI_ENTRY(FreeImage_GetBPP, 4),
    TAVREL_FI_ENTRY(FreeImage_FIFSupportsWriting, 4),
    TAVREL_FI_ENTRY(FreeImage_FIFSupportsExportBPP, 8),
    TAVREL_FI_ENTRY(FreeImage_FIFSupportsExportType, 8),
    TAVREL_FI_ENTRY(FreeImage_Save, 16),
    TAVREL_FI_ENTRY(FreeImage_SaveU, 16),
    TAVREL_FI_ENTRY(FreeImage_AppendPage, 8),
    TAVREL_FI_ENTRY(FreeImage_SaveMultiBitmapToMemory, 16),
    TAVREL_FI_ENTRY(FreeImage_ConvertTo8Bits, 4),
    TAVREL_FI_ENTRY(FreeImage_ConvertTo24Bits, 4),
    TAVREL_FI_ENTRY(FreeImage_GetBits, 4),
    TAVREL_FI_ENTRY(FreeImage_GetPitch, 4),
    TAVREL_FI_ENTRY(FreeImage_Allocate, 24),
    TAVREL_FI_ENTRY(FreeImage_AllocateT, 28),
    TAVREL_FI_ENTRY(FreeImage_GetScanLine, 8),
    TAVREL_FI_ENTRY(FreeImage_GetPalette, 4),
    TAVREL_FI_ENTRY(FreeImage_SetDotsPerMeterX, 8),
    TAVREL_FI_ENTRY(FreeImage_SetDotsPerMeterY, 8),
    TAVREL_FI_ENTRY(FreeImage_FIFSupportsNoPixels, 4),
    TAVREL_FI_ENTRY(FreeImage_GetRedMask, 4),
    TAVREL_FI_ENTRY(FreeImage_GetICCProfile, 4),
    TAVREL_FI_ENTRY(FreeImage_GetMetadataCount, 8),
    TAVREL_FI_ENTRY(FreeImage_IsTransparent, 4),
    TAVREL_FI_ENTRY(FreeImage_GetThumbnail, 4),
};
#undef TAVREL_FI_ENTRY

// A new entry needs a declaration, a definition, a row above and a higher kEntryCount; this
// catches a row without the count or the reverse. Without a row, an entry would stay at the stub.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == freeimage::kEntryCount);

std::mutex& LoadLock() {
    static std::mutex m;
    return m;
}

// Written under the lock after every entry is bound; read without it on the
// fast path, so a reader that sees a handle also sees the bound entries.
std::atomic<void*> gHandle{nullptr};
std::string gLibraryName;
std::vector<std::string> gLibraryNames = DefaultFreeImageLibraryNames();

std::string PlainName(const std::string& stored) {
    // "_FreeImage_Load@12" has its @ at index 15, so 14 characters from index 1 give
    // "FreeImage_Load". A name without @ is returned whole.
    auto at = stored.find('@');
    if (at == std::string::npos) return stored;
    size_t from = (!stored.empty() && stored[0] == '_') ? 1 : 0;
    return stored.substr(from, at - from);
}

// Program end: the library goes away with the entries pointing back at the stub.
struct Finaliser {
    // Declared after the strings: globals are destroyed in reverse order, so UnloadFreeImage still
    // finds gLibraryName alive.
    ~Finaliser() { UnloadFreeImage(); }
} gFinaliser;

}  // namespace

std::vector<std::string> DefaultFreeImageLibraryNames() { return {"libfreeimage.so.3", "libfreeimage.so"}; }

// A library already loaded stays; the new list counts from the next load that has to open a file.
// An empty list makes that load throw.
void SetFreeImageLibraryNames(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(LoadLock());
    gLibraryNames = std::move(names);
}

// Takes no lock, because UnloadFreeImage calls it with the mutex held and std::mutex is not
// recursive. gHandle is untouched, so LoadFreeImage binds again only after an unload.
void ResetFreeImageEntries() {
    for (const Entry& e : kEntries) e.reset();
}

void LoadFreeImage() {
    if (gHandle.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(LoadLock());
    // Another thread may have finished loading while this one waited. Relaxed is enough, as the
    // mutex already orders the two.
    if (gHandle.load(std::memory_order_relaxed)) return;

    void* handle = nullptr;
    std::string opened;
    std::string lastError = "no library file name to load";
    for (const std::string& name : gLibraryNames) {
        // RTLD_NOW makes an unresolved function fail here, where the next name can still be tried,
        // and not at some later call.
        handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            opened = name;
            break;
        }
        // Copied at once, since a later dl call may overwrite the text. When no name opens, the
        // error of the last one tried is raised.
        const char* err = dlerror();
        lastError = err ? err : (name + ": cannot open shared object file");
    }
    if (!handle) throw EFreeImage(lastError);

    for (const Entry& e : kEntries) {
        // An entry that already points elsewhere is kept, not replaced by the library's function.
        if (!e.atStub()) continue;
        dlerror();
        void* symbol = dlsym(handle, PlainName(e.stored).c_str());
        // A function this build of the library lacks keeps the stub.
        if (symbol) e.bind(symbol);
    }
    gLibraryName = opened;
    gHandle.store(handle, std::memory_order_release);
}

void UnloadFreeImage() {
    std::lock_guard<std::mutex> lock(LoadLock());
    void* handle = gHandle.load(std::memory_order_relaxed);
    if (!handle) return;
    // Cleared first, so that LoadFreeImage no longer returns early but waits for the lock; the
    // entries leave the library before dlclose may unmap its code.
    gHandle.store(nullptr, std::memory_order_release);
    ResetFreeImageEntries();
    gLibraryName.clear();
    dlclose(handle);
}

bool FreeImageLoaded() { return gHandle.load(std::memory_order_acquire) != nullptr; }

std::string FreeImageLibraryName() {
    // The name is a plain string that loading and unloading change, so it is copied under their
    // lock.
    std::lock_guard<std::mutex> lock(LoadLock());
    return gLibraryName;
}

}  // namespace tavrel
