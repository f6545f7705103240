/*
 * Binds a handful of poppler entry points at run time and uses them to open a PDF from memory,
 * measure its pages and draw them on a cairo context. The loaded handle, its function table and
 * the search folder sit in one process-wide state shared by all documents. Constructing a document
 * fills that table, so later methods call through it unchecked; content must then be loaded before
 * a page can be reached. Public functions take the lock, while the internal helpers expect it to
 * be held already.
 */
#include "printing/PdfDocument.h"

#include <cairo.h>
#include <dlfcn.h>
#include <poppler.h>

#include <mutex>

namespace tavrel {

namespace {

// The library's entries, resolved at load time.
struct PdfEntries {
    decltype(&poppler_document_new_from_bytes) NewFromBytes = nullptr;
    decltype(&poppler_document_get_n_pages) PageCount = nullptr;
    decltype(&poppler_document_get_page) GetPage = nullptr;
    decltype(&poppler_page_get_size) PageSize = nullptr;
    decltype(&poppler_page_render_for_printing) RenderForPrinting = nullptr;
};

// Not recursive: code already holding it must call NamesLocked or LoadLocked, since the public
// counterparts would lock again and deadlock.
std::mutex& PdfLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by PdfLock.
struct PdfState {
    std::string folder;
    void* handle = nullptr;
    std::string loaded;
    PdfEntries entries;
};

PdfState& State() {
    static PdfState state;
    return state;
}

const char* const kLibraryFile = "pdf.so";
const char* const kPopplerName = "libpoppler-glib.so.8";

// With folder "/opt/x" or "/opt/x/" the first name is "/opt/x/pdf.so"; an empty folder leaves just
// the two bare names.
std::vector<std::string> NamesLocked() {
    std::vector<std::string> names;
    const std::string& folder = State().folder;
    if (!folder.empty()) names.push_back(folder + (folder.back() == '/' ? "" : "/") + kLibraryFile);
    names.push_back(kLibraryFile);
    names.push_back(kPopplerName);
    return names;
}

template <typename F>
bool Resolve(void* handle, const char* name, F& entry) {
    entry = reinterpret_cast<F>(dlsym(handle, name));
    return entry != nullptr;
}

// The first success is final: the handle stays open so the entries remain valid, and a folder set
// afterwards no longer changes which library is used. When every candidate fails, the error thrown
// is the last one's.
void LoadLocked() {
    PdfState& s = State();
    if (s.handle) return;
    std::string error = "The PDF library could not be loaded";
    for (const std::string& name : NamesLocked()) {
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            if (const char* text = dlerror()) error = text;
            continue;
        }
        // Filled locally first, so a library lacking one of the symbols leaves the shared table
        // untouched.
        PdfEntries e;
        if (Resolve(handle, "poppler_document_new_from_bytes", e.NewFromBytes) &&
            Resolve(handle, "poppler_document_get_n_pages", e.PageCount) &&
            Resolve(handle, "poppler_document_get_page", e.GetPage) &&
            Resolve(handle, "poppler_page_get_size", e.PageSize) &&
            Resolve(handle, "poppler_page_render_for_printing", e.RenderForPrinting)) {
            s.handle = handle;
            s.loaded = name;
            s.entries = e;
            return;
        }
        error = name + " is not a usable PDF library";
        dlclose(handle);
    }
    throw EPdf(error);
}

// A page of a document, released when it goes.  Under PdfLock.
class PageRef {
public:
    // A null document or an index out of range leaves page_ null and throws. The destructor does
    // not run then, so it never sees a null page.
    PageRef(PopplerDocument* document, int index) {
        if (document && index >= 0 && index < State().entries.PageCount(document))
            page_ = State().entries.GetPage(document, index);
        if (!page_) throw EPdf("The PDF document has no page " + std::to_string(index + 1));
    }
    ~PageRef() { g_object_unref(page_); }
    PageRef(const PageRef&) = delete;
    PageRef& operator=(const PageRef&) = delete;
    PopplerPage* get() const { return page_; }

private:
    PopplerPage* page_ = nullptr;
};

}  // namespace

void SetPdfLibraryFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(PdfLock());
    State().folder = folder;
}

std::string PdfLibraryFolder() {
    std::lock_guard<std::mutex> g(PdfLock());
    return State().folder;
}

std::vector<std::string> PdfLibraryNames() {
    std::lock_guard<std::mutex> g(PdfLock());
    return NamesLocked();
}

void LoadPdfLibrary() {
    std::lock_guard<std::mutex> g(PdfLock());
    LoadLocked();
}

std::string PdfLibraryLoaded() {
    std::lock_guard<std::mutex> g(PdfLock());
    return State().loaded;
}

TPdfDocument::TPdfDocument() { LoadPdfLibrary(); }

TPdfDocument::~TPdfDocument() {
    std::lock_guard<std::mutex> g(PdfLock());
    if (document_) g_object_unref(document_);
}

void TPdfDocument::LoadFromMemory(std::vector<uint8_t> content, const std::string& password) {
    std::lock_guard<std::mutex> g(PdfLock());
    // The old document goes first because it still reads the bytes that the next assignment
    // replaces.
    if (document_) g_object_unref(document_);
    document_ = nullptr;
    content_ = std::move(content);
    // The document reads the bytes where they are; they live as long as it.
    GBytes* bytes = g_bytes_new_static(content_.data(), content_.size());
    GError* error = nullptr;
    document_ = State().entries.NewFromBytes(bytes, password.empty() ? nullptr : password.c_str(), &error);
    g_bytes_unref(bytes);
    if (!document_) {
        // Copied before the error that owns the text is freed. After a failure the object is
        // empty: PageCount gives 0 and page access throws.
        const std::string reason = error && error->message ? error->message : "unknown reason";
        if (error) g_error_free(error);
        content_.clear();
        throw EPdf(reason);
    }
}

int TPdfDocument::PageCount() const {
    std::lock_guard<std::mutex> g(PdfLock());
    return document_ ? State().entries.PageCount(document_) : 0;
}

TPdfPageSize TPdfDocument::PageSize(int index) const {
    std::lock_guard<std::mutex> g(PdfLock());
    // Declared after the guard, so the page is released while the lock is still held.
    PageRef page(document_, index);
    TPdfPageSize size;
    State().entries.PageSize(page.get(), &size.Width, &size.Height);
    return size;
}

void TPdfDocument::RenderPage(int index, cairo_t* cr) const {
    std::lock_guard<std::mutex> g(PdfLock());
    PageRef page(document_, index);
    double w = 0, h = 0;
    State().entries.PageSize(page.get(), &w, &h);
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    State().entries.RenderForPrinting(page.get(), cr);
    cairo_restore(cr);
}

}  // namespace tavrel
