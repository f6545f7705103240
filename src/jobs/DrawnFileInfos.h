// Infos of the file types the service draws on the printer canvas itself:
// images, multi-page TIFF, plain text, file groups and the PDF members of a
// group.  Their keys are read here; their file classes live in their own
// modules.
#pragma once

#include <cstdint>
#include <string>

#include "core/Limits.h"
#include "jobs/FileBase.h"

namespace tavrel {

class TJobFileImageInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TJobFileTIFInfo : public TJobFileInfoDuplexable {
public:
    bool Grayscale = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    uint8_t Rotation = 0;  // 0 -> 0, 1 -> 270, 2 -> 180, 3 -> 90 degrees
    int32_t Sizing = 0;    // 0 actual size, 1 fit to page

    void ReadKeys(const Json& element) override;
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TJobFileTXTInfo : public TJobFileInfoDuplexable {
public:
    int32_t Alignment = 0;  // 0 left, 1 centred, 2 right, 3 justified, 4 unwrapped
    std::string FontName;
    int32_t FontSize = 10;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool StrikeThrough = false;
    std::string Color = "#000000";
    double MarginLeft = 0.5;
    double MarginTop = 0.5;
    double MarginRight = 0.5;
    double MarginBottom = 0.5;
    int32_t Orientation = 0;

    void ReadKeys(const Json& element) override;
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TJobFileGroupInfo : public TJobFileInfoDuplexable {
public:
    // Unpacking the group obeys the same bounds as the package it came in.
    uint64_t MaxUnpackedBytes = limits::kMaxJobUnpackedBytes;
    uint64_t FreeSpaceMargin = limits::kJobFolderFreeSpaceMargin;

    void ReadKeys(const Json& element) override;
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// Only made for the PDF members of a file group; no job format fills its
// rendering settings, so they always hold these values.
class TJobFilePDFInfo : public TJobFileInfoDuplexable {
public:
    bool Grayscale = false;
    bool Annotations = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    uint8_t Rotation = 0;
    int32_t Sizing = 0;
    int32_t Scale = 100;

    bool SupportsPassword() const override { return true; }
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

}  // namespace tavrel
