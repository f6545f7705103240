// The file infos of print packages: the factory's key tables, defaults,
// limits and texts, the type detection of types 1 and 5, passwords and the
// file paths inside the job folder.
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "jobs/DrawnFileInfos.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/detail/FileGeneric.h"
#include "jobs/detail/FileOffice.h"
#include "printing/OSPrinters.h"
#include "support/ErrorOf.h"

namespace tavrel {
namespace {

using test::ErrorOf;

// Parses the text and hands the element to the factory. Json::parse itself throws on malformed
// text, so a caller that expects a factory message has to pass well-formed JSON.
std::unique_ptr<TJobFileInfo> Make(const std::string& jsonText) {
    return TJobFileInfoFactory::CreateFromJSON(Json::parse(jsonText));
}

TEST(JobFileInfoFactory, RefusedElements) {
    // The messages are compared as whole strings, so a change of wording in the factory fails
    // here. A missing name, an empty one and one that is not a string share one text; so do copies
    // that are missing, zero, negative or not a number.
    const std::string noName = "FileInfo invalid. Must have file_name property";
    const std::string noCopies = "FileInfo invalid. Must have copies property and must be greater than 0";
    // Builds the text for copies above the cap, quoting the number as JSON writes it back. The
    // input 1e12 is a floating-point literal, so it appears as 1000000000000.0, and not as a value
    // cut down to fit a 32-bit integer.
    auto tooMany = [](const std::string& asWritten) {
        return "FileInfo invalid. copies must be from 1 to 9999 (the most the printing service accepts), not " +
               asWritten;
    };
    struct Case {
        const char* json;
        std::string error;
    };
    // The upper limits are probed one past the last accepted value: alignment 4, rotation 3,
    // sizing 1 and file_type 8 are all taken by other tests in this file, while 5, 4, 2 and 9 are
    // refused here. Raising a limit means changing both places.
    const Case cases[] = {
        {R"({})", noName},
        {R"({"file_name": "", "copies": 1})", noName},
        {R"({"file_name": 3, "copies": 1})", noName},
        {R"({"copies": 0})", noName},  // the name is checked first
        {R"({"file_name": "a.bin"})", noCopies},
        {R"({"file_name": "a.bin", "copies": 0})", noCopies},
        {R"({"file_name": "a.bin", "copies": -2})", noCopies},
        {R"({"file_name": "a.bin", "copies": "2"})", noCopies},
        // The copies header's cap holds here too: a device printer would
        // get the file that many times.
        {R"({"file_name": "a.bin", "copies": 10000})", tooMany("10000")},
        {R"({"file_name": "a.bin", "copies": 200000})", tooMany("200000")},
        {R"({"file_name": "a.bin", "copies": 1e12})", tooMany("1000000000000.0")},
        {R"({"file_name": "a.txt", "copies": 1, "file_type": 6, "alignment": 5})",
         "FileInfo invalid. Alignment out of range"},
        {R"({"file_name": "a.txt", "copies": 1, "file_type": 6, "orientation": -1})",
         "FileInfo invalid. Orientation out of range"},
        {R"({"file_name": "a.tif", "copies": 1, "file_type": 8, "rotation": 4})",
         "FileInfo invalid. PageRotation out of range"},
        {R"({"file_name": "a.tif", "copies": 1, "file_type": 8, "sizing": 2})",
         "FileInfo invalid. Sizing out of range"},
        {R"({"file_name": "a.bin", "copies": 1, "file_type": 9})", "FileInfo invalid. FileType out of range"},
        {R"({"file_name": "a.bin", "copies": 1, "file_type": -1})", "FileInfo invalid. FileType out of range"},
        {R"([1])", "FileInfo invalid. Each file must be a JSON object"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { Make(c.json); }), c.error) << c.json;
    // The cap is inclusive: 9999 passes, and the row with 10000 above is the first value refused.
    EXPECT_EQ(Make(R"({"file_name": "a.bin", "copies": 9999})")->Copies, 9999);
}

TEST(JobFileInfoFactory, FileTypesAndDetectionByName) {
    struct Case {
        const char* json;
        // A reference, because std::type_info cannot be copied. The objects typeid names live
        // until the program ends, so the table may refer to them.
        const std::type_info& type;
    };
    // Only types 1 and 5 look at the extension, ignoring its case. The other numbers fix the class
    // whatever the name says, so x.png with type 2 is a generic document and a bare x with type 0
    // is an image. The string "6" is not converted: it counts as a missing type, becomes 1, and a
    // name without an extension then ends as the generic info.
    const Case cases[] = {
        {R"({"file_name": "photo.JPG", "copies": 1})", typeid(TJobFileImageInfo)},  // no file_type means 1
        {R"({"file_name": "letter.DOCX", "copies": 1, "file_type": 1})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name": "notes.odt", "copies": 1, "file_type": 5})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name": "data.bin", "copies": 1, "file_type": 1})", typeid(TJobFileGenericInfo)},
        {R"({"file_name": "data.bin", "copies": 1, "file_type": 5})", typeid(TJobFileGenericInfo)},
        {R"({"file_name": "noextension", "copies": 1, "file_type": 5})", typeid(TJobFileGenericInfo)},
        {R"({"file_name": "scan.png", "copies": 1, "file_type": 5})", typeid(TJobFileImageInfo)},
        {R"({"file_name": "x", "copies": 1, "file_type": 0})", typeid(TJobFileImageInfo)},
        {R"({"file_name": "x.png", "copies": 1, "file_type": 2})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name": "x", "copies": 1, "file_type": 3})", typeid(TJobFileDOCInfo)},
        {R"({"file_name": "x", "copies": 1, "file_type": 4})", typeid(TJobFileXLSInfo)},
        {R"({"file_name": "x", "copies": 1, "file_type": 6})", typeid(TJobFileTXTInfo)},
        {R"({"file_name": "x", "copies": 1, "file_type": 7})", typeid(TJobFileGroupInfo)},
        {R"({"file_name": "x", "copies": 1, "file_type": 8})", typeid(TJobFileTIFInfo)},
        {R"({"file_name": "x", "copies": 1, "file_type": "6"})", typeid(TJobFileGenericInfo)},  // not a number: 1
    };
    for (const Case& c : cases) {
        auto info = Make(c.json);
        // Compares the exact dynamic type. A dynamic_cast would also accept a class derived from
        // the expected one and so hide a wrong choice by the factory.
        EXPECT_EQ(typeid(*info), c.type) << c.json;
    }
}

TEST(JobFileInfoFactory, CommonKeysAndTypeDefaults) {
    auto info = Make(R"({"file_name": "a.txt", "doc_name": "Report", "file_content_type": 4, "copies": 3,
                         "file_type": 6})");
    EXPECT_EQ(info->FileName, "a.txt");
    EXPECT_EQ(info->DocName, "Report");
    EXPECT_EQ(info->ContentType, 4);
    EXPECT_EQ(info->Copies, 3);
    // The cast to a reference throws std::bad_cast on a wrong type, which fails the test at this
    // line instead of letting the checks below read through a null pointer.
    auto& txt = dynamic_cast<TJobFileTXTInfo&>(*info);
    // None of the keys checked from here on is in the element, so these values are the defaults of
    // the text type.
    EXPECT_EQ(txt.Color, "#000000");
    EXPECT_EQ(txt.FontSize, 10);
    EXPECT_DOUBLE_EQ(txt.MarginLeft, 0.5);
    EXPECT_DOUBLE_EQ(txt.MarginBottom, 0.5);
    EXPECT_EQ(txt.Alignment, 0);
    EXPECT_TRUE(txt.Range.empty());
    EXPECT_FALSE(txt.ManualDuplex);

    // A missing file_content_type is stored as -1, which keeps it distinct from any number of zero
    // or more that an element gives.
    EXPECT_EQ(Make(R"({"file_name": "a", "copies": 1})")->ContentType, -1);
}

TEST(JobFileInfoFactory, TypedKeysAndWrongJsonTypes) {
    // An optional key with the wrong JSON type is skipped and its default stays; no error is
    // raised. That differs from file_name and copies, where a wrong type refuses the whole
    // element.
    auto txtInfo = Make(R"({"file_name": "a.txt", "copies": 1, "file_type": 6, "font_name": "Serif",
        "font_size": "12", "margin_left": 1, "margin_top": 0.25, "color": 5, "bold": true, "italic": 1,
        "alignment": 4, "orientation": 3, "manual_duplex": true, "reverse": true, "duplex_message": "Turn",
        "range": "2-3"})");
    auto& txt = dynamic_cast<TJobFileTXTInfo&>(*txtInfo);
    EXPECT_EQ(txt.FontName, "Serif");
    EXPECT_EQ(txt.FontSize, 10);            // a string is not a number
    EXPECT_DOUBLE_EQ(txt.MarginLeft, 1.0);  // a JSON integer read as a double
    EXPECT_DOUBLE_EQ(txt.MarginTop, 0.25);
    EXPECT_EQ(txt.Color, "#000000");  // a number is not a text
    EXPECT_TRUE(txt.Bold);
    EXPECT_FALSE(txt.Italic);  // 1 is not a Boolean
    EXPECT_EQ(txt.Alignment, 4);
    EXPECT_EQ(txt.Orientation, 3);
    EXPECT_TRUE(txt.ManualDuplex);
    EXPECT_TRUE(txt.Reverse);
    EXPECT_EQ(txt.DuplexMessage, "Turn");
    EXPECT_EQ(txt.Range, "2-3");

    auto tifInfo = Make(R"({"file_name": "a.tif", "copies": 1, "file_type": 8, "grayscale": true,
        "auto_rotate": true, "auto_center": true, "rotation": 3, "sizing": 1, "range": "1"})");
    auto& tif = dynamic_cast<TJobFileTIFInfo&>(*tifInfo);
    EXPECT_TRUE(tif.Grayscale && tif.AutoRotate && tif.AutoCenter);
    EXPECT_EQ(tif.Rotation, 3);
    EXPECT_EQ(tif.Sizing, 1);
    EXPECT_EQ(tif.Range, "1");

    auto xlsInfo = Make(R"({"file_name": "a.xls", "copies": 1, "file_type": 4, "from_page": 2, "to_page": 5,
        "password": "enc", "sheet_names": ["One", 2], "sheet_indexes": [0, 3]})");
    auto& xls = dynamic_cast<TJobFileXLSInfo&>(*xlsInfo);
    EXPECT_EQ(xls.FromPage, 2);
    EXPECT_EQ(xls.ToPage, 5);
    // The password is kept exactly as the element gives it. Turning it into clear text is left to
    // GetPassword and its callback.
    EXPECT_EQ(xls.Password, "enc");
    // List entries are treated differently from single text keys: the number 2 in sheet_names
    // becomes the text "2", whereas a number given for color is ignored.
    EXPECT_EQ(xls.SheetNames, (std::vector<std::string>{"One", "2"}));
    EXPECT_EQ(xls.SheetIndexes, (std::vector<int32_t>{0, 3}));

    auto docInfo = Make(R"({"file_name": "a.doc", "copies": 1, "file_type": 3, "password": "enc",
        "range": "1-2", "manual_duplex": true})");
    auto& doc = dynamic_cast<TJobFileDOCInfo&>(*docInfo);
    EXPECT_EQ(doc.Password, "enc");
    EXPECT_EQ(doc.Range, "1-2");
    EXPECT_TRUE(doc.ManualDuplex);
}

TEST(JobFileInfoFactory, ListsKeepOrderAndFailWhole) {
    auto list = TJobFileInfoFactory::CreateListFromJSON(
        R"([{"file_name": "a.bin", "copies": 1}, {"file_name": "b.txt", "copies": 2, "file_type": 6}])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->FileName, "a.bin");
    EXPECT_EQ(list[1]->FileName, "b.txt");
    EXPECT_EQ(list[1]->Copies, 2);

    // The first element is valid and the second lacks a name. The call throws for the whole list,
    // so a caller never receives the infos that came before the bad element.
    EXPECT_EQ(ErrorOf([] {
                  TJobFileInfoFactory::CreateListFromJSON(R"([{"file_name": "a", "copies": 1}, {"copies": 1}])");
              }),
              "FileInfo invalid. Must have file_name property");
    // The object would be a valid element on its own, yet it is not accepted as a list of one.
    EXPECT_EQ(ErrorOf([] { TJobFileInfoFactory::CreateListFromJSON(R"({"file_name": "a", "copies": 1})"); }),
              "FileInfo invalid. The file list must be a JSON array");
    // Unfinished JSON only has to raise something derived from std::exception; its text is not
    // pinned, unlike the messages of the factory's own checks.
    EXPECT_THROW(TJobFileInfoFactory::CreateListFromJSON("[{"), std::exception);
    EXPECT_TRUE(TJobFileInfoFactory::CreateListFromJSON("[]").empty());
}

TEST(JobFileInfoFactory, OfficeExtensions) {
    // Case does not matter and only the part after the last dot counts, so b.x.odt is an office
    // name.
    for (const char* name : {"a.doc", "a.DOCX", "a.rtf", "a.xls", "a.xlsx", "a.ppt", "a.pps", "a.pptx", "b.x.odt"})
        EXPECT_TRUE(IsOfficeExtension(name)) << name;
    // The near misses: a name with no dot at all, an empty extension, an office extension that is
    // not the last one, and docm, which is not in the accepted set although docx is.
    for (const char* name : {"a.pdf", "doc", "a.odt.bak", "a.", "a.docm"})
        EXPECT_FALSE(IsOfficeExtension(name)) << name;
}

TEST(JobFileInfo, PasswordAskedOnceAndOnlyWhereSupported) {
    auto doc = Make(R"({"file_name": "a.doc", "copies": 1, "file_type": 3, "password": "sealed"})");
    int calls = 0;
    // The callback captures the counter by reference, so calls must outlive each info that holds
    // such a callback.
    doc->OnPassword = [&](const std::string& encrypted) {
        ++calls;
        return "clear:" + encrypted;
    };
    EXPECT_EQ(doc->GetPassword(), "clear:sealed");
    // The second call must answer from the result kept by the first; the count of 1 below proves
    // that the callback did not run again.
    EXPECT_EQ(doc->GetPassword(), "clear:sealed");
    EXPECT_EQ(calls, 1);

    auto noCallback = Make(R"({"file_name": "a.xls", "copies": 1, "file_type": 4, "password": "sealed"})");
    // Without a callback the answer is an empty string, not the sealed text and not an exception.
    EXPECT_EQ(noCallback->GetPassword(), "");

    // The generic info has no password even when the element names one.
    auto generic = Make(R"({"file_name": "a.bin", "copies": 1, "password": "sealed"})");
    // Set directly as well, so that the empty answer below cannot come merely from the factory
    // having skipped the key.
    generic->Password = "sealed";
    generic->OnPassword = [&](const std::string&) {
        ++calls;
        return std::string("x");
    };
    EXPECT_EQ(generic->GetPassword(), "");
    // Still 1 from the document above: the generic info never ran its callback.
    EXPECT_EQ(calls, 1);
}

TEST(JobFileInfo, PathsStayInsideTheJobFolder) {
    struct Case {
        const char* folder;
        const char* name;
        const char* path;  // nullptr: refused
    };
    // What counts is whether the path climbs above the folder at some point. In sub/../a.txt the
    // .. only returns to the folder, so it passes and is kept as written, not shortened. In
    // a/../../x the first .. returns to the folder and the second leaves it. A leading slash is
    // dropped instead of making the path absolute, and ..name is an ordinary name because only a
    // whole .. component climbs.
    const Case cases[] = {
        {"/tmp/pfgA", "a.txt", "/tmp/pfgA/a.txt"},
        {"/tmp/pfgA/", "/a.txt", "/tmp/pfgA/a.txt"},
        {"/tmp/pfgA", "sub/../a.txt", "/tmp/pfgA/sub/../a.txt"},
        {"/tmp/pfgA", "..name", "/tmp/pfgA/..name"},
        {"/tmp/pfgA", "we\"ird $name;.bin", "/tmp/pfgA/we\"ird $name;.bin"},
        {"/tmp/pfgA", "../x", nullptr},
        {"/tmp/pfgA", "/../x", nullptr},
        {"/tmp/pfgA", "a/../../x", nullptr},
        {"/tmp/pfgA", "./..", nullptr},
    };
    for (const Case& c : cases) {
        if (c.path) {
            EXPECT_EQ(JoinInsideFolder(c.folder, c.name), c.path);
        } else {
            EXPECT_THROW(JoinInsideFolder(c.folder, c.name), EJobFile) << c.name;
        }
    }
    // Making a file object refuses such a name before anything is opened.
    TCUPSPrinter printer;
    // The factory accepts this name, as the folder is not known while the element is read. The
    // refusal comes from CreateFile, so Folder has to be set before that call.
    auto info = Make(R"({"file_name": "../../etc/passwd", "copies": 1})");
    info->Folder = "/tmp/pfgA/";
    EXPECT_THROW(info->CreateFile(printer), EJobFile);
}

TEST(JobFileInfo, DocAndXlsRefuse) {
    TCUPSPrinter printer;
    // An empty range and a given one must end in the same refusal. The range is pasted into the
    // JSON text unescaped, so values added here must not contain quotes or backslashes.
    for (const char* range : {"", "1-3"}) {
        auto doc = Make(std::string(R"({"file_name": "a.doc", "copies": 1, "file_type": 3, "range": ")") + range +
                        "\"}");
        doc->Folder = "/tmp/pfgA";
        auto file = doc->CreateFile(printer);  // making it succeeds
        // DOC refuses only when printing starts, while XLS below already refuses in CreateFile.
        // Code that handles these errors has to cover both steps.
        EXPECT_EQ(ErrorOf([&] { file->ExecutePrint(); }), "Advanced DOC printing is not yet supported for UNIX systems")
            << range;
    }
    auto xls = Make(R"({"file_name": "a.xls", "copies": 1, "file_type": 4})");
    xls->Folder = "/tmp/pfgA";
    EXPECT_EQ(ErrorOf([&] { xls->CreateFile(printer); }),
              "Advanced XLS printing is not yet supported for UNIX systems");
}

}  // namespace
}  // namespace tavrel
