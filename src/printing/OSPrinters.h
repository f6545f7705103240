// The printing-service back end of TPrinter, on libcups: printers are the
// service's destinations; papers, trays ("InputSlot"), media types
// ("MediaType"), duplex and resolution come from the selected printer's PPD;
// copies, orientation, state, port and type from IPP printer attributes.
// What the caller chooses is kept as job options that travel with the
// document.  Documents go through a spool file handed to cupsPrintFile.
//
// One object per thread at a time; each object has its own connection to the
// service.  libcups reads CUPS_SERVER at its first use on a thread.
#pragma once

#include <cups/cups.h>

#include <string>
#include <vector>

#include "printing/KivPrinters.h"

struct ppd_file_s;
struct ppd_choice_s;

namespace tavrel {

class TCUPSPrinter : public TPrinter {
public:
    TCUPSPrinter();
    ~TCUPSPrinter() override;

    // Job options of the selected printer.
    void PutJobOption(const std::string& name, const std::string& value);
    std::string JobOptionValue(const std::string& name);
    void DropJobOption(const std::string& name);
    void ReleaseJobOptions();
    void ReadDestinationOptions();

    // PPD lookups on the selected printer.
    ppd_choice_s* LookupPpdChoice(const std::string& keyword, const std::string& value, bool byKeyword);
    bool PpdAcceptsChoice(const std::string& keyword, const std::string& choiceKeyword);
    int ListPpdChoices(std::vector<std::string>& texts, const std::string& keyword,
                       std::vector<std::string>* keywords = nullptr);
    std::string ReadPpdAttribute(const std::string& name);
    std::string ReadResolutionChoice();
    int ReadResolutionDpi(bool horizontal);
    // "600dpi" -> 600 x 600, "1200x600dpi" -> 1200 x 600; unreadable parts give 0.
    static void ResolutionFromText(const std::string& text, int& x, int& y);
    bool HasPaperChoices();
    // A paper of this size in points is used until another paper is chosen.
    void UseCustomPaperSize(double widthPt, double heightPt);

    // IPP printer attributes; each read sends its own request.
    void DoServiceConnect();
    ipp_t* RequestPrinterAttributes();
    std::string GetAttributeString(const std::string& name, const std::string& def);
    int GetAttributeInteger(const std::string& name, int def);
    bool GetAttributeBoolean(const std::string& name, bool def);
    void GetEnumAttributeString(const std::string& name, std::vector<std::string>* list);
    std::string LastServiceError();

    // For the print dialog: a copy of the job options (the caller frees it
    // with cupsFreeOptions), and taking a list back (it is freed here).
    int CloneJobOptions(cups_option_t** options);
    void MergeJobOptions(cups_option_t* options, int count);

    // Submits one file with the job options; answers the job id (0 when the
    // service refused it).  Raw documents are marked raw so the bytes pass
    // through unchanged.
    int PrintFile(const std::string& fileName);

    // Overrides that callers use directly.
    std::string GetPort() override;
    bool GetIsShared() override;
    TDuplexOption GetDuplex() override;
    void SetDuplex(TDuplexOption value) override;
    TPrinterType GetPrinterType() override;
    bool GetAcceptsJobs() override;
    int GetXDPI() override;
    int GetYDPI() override;
    std::string GetManufacturer() override;
    bool PaperRectIsTurned() override;
    bool Write(const void* buffer, size_t count, size_t& written) override;

    // Why the last enumeration found no printers when the printing service
    // could not be asked (empty when it answered, with printers or none).
    const std::string& PrinterListError() const { return listError_; }
    // The system's default printer as the last enumeration found it; empty
    // when the system has none (the list then starts with any printer).
    const std::string& DefaultPrinterName() const { return defaultName_; }

    // The spool file of the open document (empty outside a document).
    const std::string& SpoolFileName() const { return spoolFile_; }

protected:
    void DoBeginDoc() override;
    void DoAddPage() override;
    int DoFinishDoc(bool aborted) override;
    void DoClearPrinterList() override;
    void DoListPrinters(std::vector<std::string>& list) override;
    void DoListPapers(std::vector<std::string>& list) override;
    void DoListBins(std::vector<std::string>& list) override;
    void DoListMediaTypes(std::vector<std::string>& list) override;
    int DoSelectPrinter(const std::string& name) override;
    int DoReadCopies() override;
    void DoWriteCopies(int copies) override;
    TPrinterOrientation DoReadOrientation() override;
    void DoWriteOrientation(TPrinterOrientation o) override;
    std::string DoReadDefaultPaperName() override;
    std::string DoReadPaperName() override;
    void DoWritePaperName(const std::string& name) override;
    std::string DoReadDefaultBinName() override;
    std::string DoReadBinName() override;
    std::string DoReadMediaType() override;
    void DoWriteBinName(const std::string& name) override;
    void DoWriteMediaType(const std::string& name) override;
    int DoReadPaperRect(const std::string& name, TPaperRect& rect) override;
    TPrinterState DoReadPrinterState() override;
    void DoRelease() override;
    bool HasOwnNewPage() const override { return true; }
    TPrinterCanvasClass DoReadDefaultCanvasClass() override;

private:
    template <typename T, typename Read>
    T ReadAttribute(const std::string& name, T def, Read read, bool reportMissing);
    void ClosePpd();
    void ListChoiceTexts(const char* keyword, std::vector<std::string>& list);
    std::string DefaultChoiceText(const char* keyword);
    std::string ChoiceTextOfOption(const char* keyword);
    void WriteChoiceOption(const char* keyword, const std::string& text, bool bins);
    void DeleteSpoolFile();
    bool CloseRawSpool();

    cups_dest_t* dests_ = nullptr;
    int destCount_ = 0;
    std::string listError_;
    std::string defaultName_;
    cups_dest_t* selected_ = nullptr;
    http_t* http_ = nullptr;
    ppd_file_s* ppd_ = nullptr;
    std::string ppdFile_;
    int optionCount_ = 0;
    cups_option_t* options_ = nullptr;

    bool defaultPaperValid_ = false;
    std::string defaultPaper_;
    bool orientationValid_ = false;
    TPrinterOrientation orientation_ = TPrinterOrientation::poPortrait;
    bool paperNameValid_ = false;
    std::string paperName_;
    bool copiesValid_ = false;
    int copies_ = 1;
    bool paperRectValid_ = false;
    std::string paperRectName_;
    TPaperRect paperRect_;
    int paperRectIndex_ = -1;
    bool resolutionValid_ = false;
    int xdpi_ = 300;
    int ydpi_ = 300;

    std::string ppdDefaultPaper_;
    int openDocuments_ = 0;
    int rawFd_ = -1;  // the raw document's spool file while it is open
    uint64_t rawBytes_ = 0;
    std::string spoolFile_;
    double customWidth_ = 0;
    double customHeight_ = 0;
    int paperCount_ = -1;
};

// Module start-up and shutdown: put a TCUPSPrinter into Printer, and free it.
void InitOSPrinters();
void FinalizeOSPrinters();

}  // namespace tavrel
