// The image library, reached at run time.  The program builds and starts
// without it: every entry below points at a stub that raises "img.so is not
// loaded" until LoadFreeImage has found the library, so a missing library is
// an ordinary error of the job that needed it.  Callers go through the
// wrappers of devices/FreeImageBitmap.h, which load the library first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EFreeImage, Exception);

namespace freeimage {

// The library's opaque handles and value types, as its published interface has them.
struct FIBITMAP;
struct FIMULTIBITMAP;
struct FIMEMORY;
using BOOL = int32_t;
using BYTE = uint8_t;
using DWORD = uint32_t;
using FREE_IMAGE_FORMAT = int;  // -1 unknown, 2 JPEG, 13 PNG, 18 TIFF ...
using FREE_IMAGE_TYPE = int;
using FREE_IMAGE_DITHER = int;

constexpr FREE_IMAGE_TYPE FIT_BITMAP = 1;   // standard 1 to 32-bit bitmaps
constexpr FREE_IMAGE_TYPE FIT_UINT16 = 2;   // 16-bit grey
constexpr FREE_IMAGE_TYPE FIT_RGB16 = 9;    // 3 x 16-bit, red first
constexpr FREE_IMAGE_TYPE FIT_RGBA16 = 10;  // 4 x 16-bit, red first

// Load flag: the header only (size, resolution, type), no pixels.
constexpr int FIF_LOAD_NOPIXELS = 0x8000;

constexpr FREE_IMAGE_FORMAT FIF_UNKNOWN = -1;
constexpr FREE_IMAGE_FORMAT FIF_BMP = 0;
constexpr FREE_IMAGE_FORMAT FIF_JPEG = 2;
constexpr FREE_IMAGE_FORMAT FIF_PNG = 13;
constexpr FREE_IMAGE_FORMAT FIF_TIFF = 18;
// Dither algorithms the library knows: Floyd-Steinberg (0) to Bayer 16x16 (6).
constexpr FREE_IMAGE_DITHER FID_LAST = 6;

// The entries, in the order of the entry table.
extern void (*FreeImage_Unload)(FIBITMAP* dib);
extern FREE_IMAGE_FORMAT (*FreeImage_GetFileType)(const char* filename, int size);
extern FREE_IMAGE_FORMAT (*FreeImage_GetFileTypeU)(const wchar_t* filename, int size);
extern FREE_IMAGE_FORMAT (*FreeImage_GetFIFFromFilename)(const char* filename);
extern FREE_IMAGE_FORMAT (*FreeImage_GetFIFFromFilenameU)(const wchar_t* filename);
extern BOOL (*FreeImage_FIFSupportsReading)(FREE_IMAGE_FORMAT fif);
extern FIBITMAP* (*FreeImage_Load)(FREE_IMAGE_FORMAT fif, const char* filename, int flags);
extern FIBITMAP* (*FreeImage_LoadU)(FREE_IMAGE_FORMAT fif, const wchar_t* filename, int flags);
extern unsigned (*FreeImage_GetWidth)(FIBITMAP* dib);
extern unsigned (*FreeImage_GetHeight)(FIBITMAP* dib);
extern FIMEMORY* (*FreeImage_OpenMemory)(BYTE* data, DWORD size_in_bytes);
extern void (*FreeImage_CloseMemory)(FIMEMORY* stream);
extern FIBITMAP* (*FreeImage_LoadFromMemory)(FREE_IMAGE_FORMAT fif, FIMEMORY* stream, int flags);
extern FREE_IMAGE_FORMAT (*FreeImage_GetFileTypeFromMemory)(FIMEMORY* stream, int size);
extern FIBITMAP* (*FreeImage_Clone)(FIBITMAP* dib);
extern BOOL (*FreeImage_SaveToMemory)(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, FIMEMORY* stream, int flags);
extern BOOL (*FreeImage_AcquireMemory)(FIMEMORY* stream, BYTE** data, DWORD* size_in_bytes);
extern BOOL (*FreeImage_CloseMultiBitmap)(FIMULTIBITMAP* bitmap, int flags);
extern int (*FreeImage_GetPageCount)(FIMULTIBITMAP* bitmap);
extern FIBITMAP* (*FreeImage_LockPage)(FIMULTIBITMAP* bitmap, int page);
extern void (*FreeImage_UnlockPage)(FIMULTIBITMAP* bitmap, FIBITMAP* data, BOOL changed);
extern FIMULTIBITMAP* (*FreeImage_OpenMultiBitmap)(FREE_IMAGE_FORMAT fif, const char* filename, BOOL create_new,
                                                   BOOL read_only, BOOL keep_cache_in_memory, int flags);
extern FIBITMAP* (*FreeImage_ConvertToGreyscale)(FIBITMAP* dib);
extern FIBITMAP* (*FreeImage_Rotate)(FIBITMAP* dib, double angle, const void* bkcolor);
extern FIMULTIBITMAP* (*FreeImage_LoadMultiBitmapFromMemory)(FREE_IMAGE_FORMAT fif, FIMEMORY* stream, int flags);
extern unsigned (*FreeImage_GetDotsPerMeterX)(FIBITMAP* dib);
extern unsigned (*FreeImage_GetDotsPerMeterY)(FIBITMAP* dib);
extern FIBITMAP* (*FreeImage_Threshold)(FIBITMAP* dib, BYTE t);
extern FIBITMAP* (*FreeImage_Dither)(FIBITMAP* dib, FREE_IMAGE_DITHER algorithm);
extern FREE_IMAGE_TYPE (*FreeImage_GetImageType)(FIBITMAP* dib);
extern unsigned (*FreeImage_GetBPP)(FIBITMAP* dib);
extern BOOL (*FreeImage_FIFSupportsWriting)(FREE_IMAGE_FORMAT fif);
extern BOOL (*FreeImage_FIFSupportsExportBPP)(FREE_IMAGE_FORMAT fif, int bpp);
extern BOOL (*FreeImage_FIFSupportsExportType)(FREE_IMAGE_FORMAT fif, FREE_IMAGE_TYPE type);
extern BOOL (*FreeImage_Save)(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, const char* filename, int flags);
extern BOOL (*FreeImage_SaveU)(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, const wchar_t* filename, int flags);
extern void (*FreeImage_AppendPage)(FIMULTIBITMAP* bitmap, FIBITMAP* data);
extern BOOL (*FreeImage_SaveMultiBitmapToMemory)(FREE_IMAGE_FORMAT fif, FIMULTIBITMAP* bitmap, FIMEMORY* stream,
                                                 int flags);
// Scanned pages need these too: 16-bit pages become 8-bit for the formats and
// operations that only take standard bitmaps, and the PDF writer takes rows.
extern FIBITMAP* (*FreeImage_ConvertTo8Bits)(FIBITMAP* dib);
extern FIBITMAP* (*FreeImage_ConvertTo24Bits)(FIBITMAP* dib);
extern BYTE* (*FreeImage_GetBits)(FIBITMAP* dib);
extern unsigned (*FreeImage_GetPitch)(FIBITMAP* dib);
extern FIBITMAP* (*FreeImage_Allocate)(int width, int height, int bpp, unsigned red_mask, unsigned green_mask,
                                       unsigned blue_mask);
extern FIBITMAP* (*FreeImage_AllocateT)(FREE_IMAGE_TYPE type, int width, int height, int bpp, unsigned red_mask,
                                        unsigned green_mask, unsigned blue_mask);
extern BYTE* (*FreeImage_GetScanLine)(FIBITMAP* dib, int scanline);
// RGBQUAD entries: blue, green, red, reserved.
extern BYTE* (*FreeImage_GetPalette)(FIBITMAP* dib);
// Scanned pages record the resolution they were scanned at.
extern void (*FreeImage_SetDotsPerMeterX)(FIBITMAP* dib, unsigned res);
extern void (*FreeImage_SetDotsPerMeterY)(FIBITMAP* dib, unsigned res);

// Printing reads a picture's header before its pixels, to refuse a size that
// would not fit in memory before any of it is decoded.
extern BOOL (*FreeImage_FIFSupportsNoPixels)(FREE_IMAGE_FORMAT fif);
extern unsigned (*FreeImage_GetRedMask)(FIBITMAP* dib);

// A scanned page written as TIFF without the library must be one whose save
// would carry nothing but its pixels and resolution.
struct FIICCPROFILE {
    uint16_t flags;
    DWORD size;
    void* data;
};
using FREE_IMAGE_MDMODEL = int;  // FIMD_COMMENTS (0) to FIMD_EXIF_RAW (11)
constexpr FREE_IMAGE_MDMODEL FIMD_LAST = 11;
extern FIICCPROFILE* (*FreeImage_GetICCProfile)(FIBITMAP* dib);
extern unsigned (*FreeImage_GetMetadataCount)(FREE_IMAGE_MDMODEL model, FIBITMAP* dib);
extern BOOL (*FreeImage_IsTransparent)(FIBITMAP* dib);
extern FIBITMAP* (*FreeImage_GetThumbnail)(FIBITMAP* dib);

// Number of entries in the table.
constexpr int kEntryCount = 54;

}  // namespace freeimage

// The text every unresolved entry raises.
extern const char* const kFreeImageNotLoaded;

// Points every entry at the stub.
void ResetFreeImageEntries();

// Loads the library when it is not loaded yet and resolves the entries; a
// caller sees either no library or a fully resolved table.  Raises EFreeImage
// with the loader's own error text when no library file can be opened.
void LoadFreeImage();

// Unloads the library and points every entry back at the stub (program end).
void UnloadFreeImage();

bool FreeImageLoaded();

// The library file that was opened, empty while none is loaded.
std::string FreeImageLibraryName();

// The file names tried, in order.  Tests replace them with fakes; the
// default is the library's versioned name, then its plain name.
void SetFreeImageLibraryNames(std::vector<std::string> names);
std::vector<std::string> DefaultFreeImageLibraryNames();

}  // namespace tavrel
