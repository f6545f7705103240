/*
 * Fills the print settings of TIFF, text and group infos from a job's JSON element, refusing
 * numbers outside their range with EJobFile. Values go straight into the fields as they are read,
 * so an info whose ReadKeys raised is left partly filled. The duplex keys come from the shared
 * base reader, which leaves the page range unchecked until the file is printed.
 */
#include "jobs/DrawnFileInfos.h"

#include "jobs/JobFileInfoFactory.h"

#include <cmath>

namespace tavrel {

void TJobFileTIFInfo::ReadKeys(const Json& element) {
    ReadDuplexKeys(element);
    Grayscale = ReadBoolKey(element, "grayscale");
    AutoRotate = ReadBoolKey(element, "auto_rotate");
    AutoCenter = ReadBoolKey(element, "auto_center");
    // Checked as a 32-bit number before it is narrowed: 256 cast to uint8_t first would become 0
    // and pass.
    const int32_t rotation = ReadIntKey(element, "rotation", 0);
    if (rotation < 0 || rotation > 3) throw EJobFile("FileInfo invalid. PageRotation out of range");
    Rotation = static_cast<uint8_t>(rotation);
    Sizing = ReadIntKey(element, "sizing", 0);
    if (Sizing < 0 || Sizing > 1) throw EJobFile("FileInfo invalid. Sizing out of range");
}

void TJobFileTXTInfo::ReadKeys(const Json& element) {
    FontName = ReadTextKey(element, "font_name");
    Color = ReadTextKey(element, "color", "#000000");
    FontSize = ReadIntKey(element, "font_size", 10);
    // The check below is written as !(margin >= 0) because NaN fails every comparison and so is
    // refused too; infinity passes that half and is caught by isfinite.
    MarginLeft = ReadDoubleKey(element, "margin_left", 0.5);
    MarginTop = ReadDoubleKey(element, "margin_top", 0.5);
    MarginRight = ReadDoubleKey(element, "margin_right", 0.5);
    MarginBottom = ReadDoubleKey(element, "margin_bottom", 0.5);
    // A margin outside the paper has no meaning, and a huge negative one makes
    // every line endless to lay out.
    for (double margin : {MarginLeft, MarginTop, MarginRight, MarginBottom})
        if (!(margin >= 0) || !std::isfinite(margin)) throw EJobFile("FileInfo invalid. Margin out of range");
    ReadDuplexKeys(element);
    Bold = ReadBoolKey(element, "bold");
    Italic = ReadBoolKey(element, "italic");
    Underline = ReadBoolKey(element, "underline");
    StrikeThrough = ReadBoolKey(element, "strikethrough");
    Alignment = ReadIntKey(element, "alignment", 0);
    if (Alignment < 0 || Alignment > 4) throw EJobFile("FileInfo invalid. Alignment out of range");
    Orientation = ReadIntKey(element, "orientation", 0);
    if (Orientation < 0 || Orientation > 3) throw EJobFile("FileInfo invalid. Orientation out of range");
}

void TJobFileGroupInfo::ReadKeys(const Json& element) { ReadDuplexKeys(element); }

}  // namespace tavrel
