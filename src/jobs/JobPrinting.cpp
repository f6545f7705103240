/*
 * Prints one file of a job through the target that the job's parser holds, and words the
 * manual-duplex question.
 */
#include "jobs/JobPrinting.h"

#include "jobs/QuilletPrinterParser.h"
#include "printing/OSPrinters.h"

namespace tavrel {

void PrintJobFile(TQuilletJobParser& parser, TJobFileInfo& info, TDialogPrinter* dialogPrinter) {
    TCUPSPrinter printer;
    TQuilletPrinterParser& target = parser.PrinterInfo();
    // Unpacks or downloads the file, so it comes before printing; if it throws, the target's
    // copies and printer are still unchanged.
    info.Folder = parser.GetFilePath(info.FileName, info.ContentType);
    target.Copies = info.Copies;
    target.DialogPrinter = dialogPrinter;
    if (target.UsesPrintingService()) printer.SetRawMode(parser.FileType() == TFileType::ftRaw);
    target.Print(info, printer);
}

std::string ManualDuplexPrompt(const std::string& message) {
    if (!message.empty()) return message;
    return std::string("First half of the print job has been printed.") + "\r\n" +
           "Please flip over the printed papers for the second side printing and then click [OK];";
}

}  // namespace tavrel
