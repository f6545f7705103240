// The miscellaneous requests through the dispatcher, each with its reply
// shape, against real peers: the private cupsd, ippeveprinter, a private
// fontconfig, the BlueZ mock and the site lists of a private home.
#include "handlers/detail/MiscHandler.h"

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <filesystem>

#include "core/CommonUtils.h"
#include "core/NetUtils.h"
#include "core/SessionUser.h"
#include "devices/SerialPortList.h"
#include "handlers/HandlerTestSupport.h"
#include "scanning/ScannersWatcher.h"
#include "security/CertStorage.h"
#include "support/ChildProcess.h"
#include "support/CupsTestFixture.h"
#include "support/IppEvePrinter.h"
#include "support/OpensslTestTool.h"
#include "support/SaneTestFixture.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::CupsEnv;

// Ask without an earlier StartDispatcher runs over an empty THandlerContext. Several tests use
// this to pin the answers given without a watcher or registry first, then call StartDispatcher
// with a filled context, which closes the former dispatcher and replaces it over the same conn_
// and home_.
class MiscHandlerTest : public test::HandlerFixture {};

// The result includes the surrounding quotes, so callers splice it into a reply as it is. Replies
// are compared as text, not as parsed JSON, so escaping has to come from AppendJsonString, as in
// the fixture's Error.
std::string Quoted(const std::string& text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}

// Version, user, device id and MAC address differ between machines, so the expected replies call
// the same functions in this process. The test therefore pins the request names and reply shapes,
// not those values.
TEST_F(MiscHandlerTest, MachineAndFixedAnswers) {
    struct Case {
        const char* type;
        std::string reply;
    } cases[] = {
        {"about", R"({ "result" : )" + Quoted(GetAppVersion()) + " }"},
        {"update", R"({ "result" : "Not implemented yet" })"},
        {"ping", R"({ "pong" : null })"},
        {"get_user", R"({ "result" : )" + Quoted(GetSessionUserName()) + " }"},
        {"get_device_id", R"({ "result" : )" + Quoted(GetDeviceId()) + " }"},
        {"mac_address", R"({ "result" : )" + Quoted(TNetUtils::GetMacAddress()) + " }"},
        {"video_input_list", R"({ "result" : [] })"},
        {"usb_devices_list", R"({ "result" : [] })"},
        {"hid_devices_list", R"({ "result" : [] })"},
        // Without a printer name the printing service is not asked.
        {"get_default_paper_name", R"({ "result" : "" })"},
        {"get_papers", R"({ "result" : {} })"},
        {"printer_delete_jobs", "{}"},
    };
    // Each request goes out with an empty data object. Answer holds two texts, the data envelope
    // and the "last" one, so a missing or an extra frame fails the comparison too.
    for (const Case& c : cases) EXPECT_EQ(Ask(c.type), Answer(c.reply)) << c.type;

    // Starting from an array matters on a machine without serial ports: the expected result is
    // then [] and not null.
    Json ports = Json::array();
    for (const std::string& p : ListSerialPorts()) ports.push_back(p);
    EXPECT_EQ(Ask("serial_ports_list"), Answer(JsonText(Json{{"result", ports}})));
}

TEST_F(MiscHandlerTest, PrinterQuestionsAndJobPurgeAgainstCups) {
    TAVREL_REQUIRE_CUPS();
    const std::string queue = CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE");
    // The A4 numbers are dots at 600 dpi: 595 x 842 points times 600 / 72 give 4958 x 7017 after
    // rounding. The printable area is inset by 150 dots on each side, so right is 4958 - 150 =
    // 4808 and bottom is 7017 - 150 = 6867. An unknown paper gives null, while a missing
    // paper_name gives an empty object.
    struct Case {
        const char* type;
        Json data;
        std::string reply;
    } cases[] = {
        {"get_default_paper_name", {{"printer_name", queue}}, R"({ "result" : "A4" })"},
        {"get_default_tray_name", {{"printer_name", "default"}}, R"({ "result" : "Tray 1" })"},
        {"get_trays", {{"printer_name", queue}}, R"({ "result" : { "trays" : ["Tray 1", "Tray 2", "Manual Feed"] } })"},
        {"get_media_types",
         {{"printer_name", queue}},
         R"({ "result" : { "mediaTypes" : ["Plain Paper", "Glossy Photo", "Labels"] } })"},
        {"get_papers", {{"printer_name", queue}}, R"({ "result" : { "papers" : ["A4", "Letter", "A5", "Custom"] } })"},
        {"get_paper_info",
         {{"printer_name", queue}, {"paper_name", "A4"}},
         R"({ "result" : { "dpi" : 600, "width" : 4958, "height" : 7017, )"
         R"("printableArea" : { "left" : 150, "top" : 150, "right" : 4808, "bottom" : 6867 } } })"},
        {"get_paper_info", {{"printer_name", queue}, {"paper_name", "B5"}}, R"({ "result" : null })"},
        {"get_paper_info", {{"printer_name", queue}}, R"({ "result" : {} })"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask(c.type, c.data), Answer(c.reply)) << c.type << " " << c.data;

    // A printer that does not exist is an error, never a success.
    for (const char* type : {"get_papers", "get_default_tray_name", "printer_delete_jobs"})
        EXPECT_EQ(Ask(type, {{"printer_name", "no-such-queue"}}), Error("Printer \"no-such-queue\" doesn't exist."))
            << type;

    test::TestQueue held("misc-purge", {}, true);
    ASSERT_TRUE(held.ok());
    // The server is named with -h so that the job reaches the same cupsd the handler asks, and
    // "raw" keeps the file from passing through print filters.
    ASSERT_TRUE(test::TestQueue::Run({"lp", "-h", CupsEnv("CUPS_SERVER"), "-d", held.name(), "-o", "raw",
                                      CupsEnv("TAVREL_CUPS_PPD")}));
    // The purge proves something only if a job is waiting: with an empty queue the count of 0
    // below would hold even if nothing had been deleted.
    ASSERT_EQ(test::ActiveJobCount(held.name()), 1);
    EXPECT_EQ(Ask("printer_delete_jobs", {{"printer_name", held.name()}}), Answer("{}"));
    EXPECT_EQ(test::ActiveJobCount(held.name()), 0);
}

// The configuration names a single font directory with a single file in it, so the answer can be
// compared whole, whatever fonts the machine has installed. The cache directory is private as
// well.
TEST_F(MiscHandlerTest, FontsOfAPrivateFontconfig) {
    test::TempDir dir;
    fs::create_directories(dir / "fonts");
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir / "fonts/DejaVuSans.ttf");
    test::WriteFile(dir / "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + (dir / "fonts") +
                                            "</dir><cachedir>" + (dir / "cache") + "</cachedir></fontconfig>\n");
    test::ScopedEnv conf("FONTCONFIG_FILE", (dir / "fonts.conf").c_str());
    // Fontconfig keeps the configuration it has loaded for the whole process, so setting the
    // variable is not enough: it must be loaded again, and only after FONTCONFIG_FILE is set.
    ASSERT_TRUE(FcInitReinitialize());
    EXPECT_EQ(Ask("fonts_list"), Answer(R"({ "result" : ["DejaVu Sans"] })"));
}

// An IPP/2.0 Get-Printer-Attributes request for uri, as a page sends it:
// one JSON number per byte.
Json GetPrinterAttributesBytes(const std::string& uri, int firstByteOffset = 0) {
    std::string b;
    // The lengths are given because these literals contain zero bytes. Built from the pointer
    // alone, the string would stop at the first one, and "\x00\x0B" would add nothing.
    b += std::string("\x02\x00", 2);          // version 2.0
    b += std::string("\x00\x0B", 2);          // Get-Printer-Attributes
    b += std::string("\x00\x00\x00\x01", 4);  // request id 1
    // Writes one attribute as tag, name length, name, value length, value, with both lengths as
    // two bytes, high byte first. For "attributes-charset" = "utf-8" the lengths are 00 12 (18)
    // and 00 05.
    auto attr = [&](char tag, const std::string& name, const std::string& value) {
        b += tag;
        b += static_cast<char>(name.size() >> 8);
        b += static_cast<char>(name.size() & 0xFF);
        b += name;
        b += static_cast<char>(value.size() >> 8);
        b += static_cast<char>(value.size() & 0xFF);
        b += value;
    };
    // The order of these attributes is part of the protocol: charset first, natural language
    // second, then the target of the operation.
    b += '\x01';  // operation attributes
    attr('\x47', "attributes-charset", "utf-8");
    attr('\x48', "attributes-natural-language", "en");
    attr('\x45', "printer-uri", uri);
    b += '\x03';  // end
    Json bytes = Json::array();
    // Going through unsigned char keeps bytes from 0x80 up in the range 128 to 255; a signed char
    // would turn them into negative numbers.
    for (unsigned char c : b) bytes.push_back(static_cast<int>(c));
    // Only the first byte, the major version 2, is shifted. An offset that is a multiple of 256
    // leaves its low eight bits alone, so the message still means the same once each number is cut
    // to a byte.
    bytes[0] = bytes[0].get<int>() + firstByteOffset;
    return bytes;
}

TEST_F(MiscHandlerTest, IppMessageIsForwardedToAnAllowedPrinter) {
    test::IppEvePrinter printer;
    test::WriteFile(home_.ConfigDir() + "allow_list", "127.0.0.1:" + std::to_string(printer.Port()) + "\n");

    // 256 + 2 goes out as the byte 2: the printer understands the request.
    const Json request{{"device_uri", printer.Uri()},
                       {"ipp_message", {{"data", GetPrinterAttributesBytes(printer.Uri(), 256)}}}};
    const std::vector<std::string> texts = Ask("ipp_message", request);
    // The first text is examined by fields below, since the printer's attributes are not fixed
    // enough to compare it whole.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], Last());
    const Json result = DataOf(texts)["result"];
    // This is the HTTP status. The outcome of the IPP operation is separate and sits in the third
    // and fourth bytes of the response.
    EXPECT_EQ(result["responseCode"], 200);
    std::string response;
    for (const Json& b : result["responseData"]) response += static_cast<char>(b.get<int>());
    // Eight bytes are the fixed head of an IPP response: version, status and request id. A shorter
    // body cannot be a reply to the request.
    ASSERT_GE(response.size(), 8u);
    EXPECT_EQ(response.substr(0, 4), std::string("\x02\x00\x00\x00", 4)) << "version 2.0, successful-ok";
    EXPECT_NE(response.find("Tavrel IPP Test"), std::string::npos);
}

TEST_F(MiscHandlerTest, IppMessageFailuresAreResultTexts) {
    const std::string dead = "ipp://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/ipp/print";
    test::WriteFile(home_.ConfigDir() + "allow_list", "127.0.0.1:*\n");
    // The smallest message with a complete head: version 2, 0; operation 0, 11; request id 0, 0,
    // 0, 1; then the end tag 3, with no attributes between.
    const Json bytes = Json::array({2, 0, 0, 11, 0, 0, 0, 1, 3});
    // These failures arrive as an ordinary "message" reply with the text under result.result, not
    // as an "error" envelope. The ftp row uses a host the allow list admits, so it is the scheme
    // that gets refused; the printer.example row has a usable scheme and fails on the list.
    struct Case {
        Json data;
        std::string text;
    } cases[] = {
        {Json::object(), "The IPP Device URI was not specified."},
        {{{"device_uri", 5}, {"ipp_message", {{"data", bytes}}}}, "The IPP Device URI was not specified."},
        {{{"device_uri", dead}}, "The IPP Message was not specified."},
        {{{"device_uri", dead}, {"ipp_message", {{"bytes", bytes}}}}, "The IPP Message is not valid."},
        {{{"device_uri", dead}, {"ipp_message", {{"data", {"x"}}}}}, "The IPP Message is not valid."},
        {{{"device_uri", "ipp://printer.example/ipp"}, {"ipp_message", {{"data", bytes}}}},
         "Cannot connect to `ipp://printer.example/ipp` because it's not in the allow list."},
        {{{"device_uri", "ftp://127.0.0.1/x"}, {"ipp_message", {{"data", bytes}}}},
         "Only http, https, ipp and ipps addresses can be used"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask("ipp_message", c.data), Answer(R"({ "result" : { "result" : )" + Quoted(c.text) + " } }"))
            << c.data;

    // A printer's reply is bounded as decoded: 50 KiB of gzip that inflate
    // to 64 MiB once took the process past 2 GiB and ended it.
    test::HttpTestServer web;
    test::WriteFile(home_.ConfigDir() + "allow_list", "127.0.0.1:*\n");
    const Json bomb = DataOf(Ask("ipp_message",
                                 {{"device_uri", web.Url("/ipp-gzip-bomb")}, {"ipp_message", {{"data", bytes}}}}));
    // The limit is 16 x 1024 x 1024 bytes, a quarter of what the body inflates to, while its
    // compressed size is far below it. The failure output is cut to 200 characters because a body
    // let through would flood the log.
    EXPECT_EQ(bomb, Json::parse(R"({"result": {"result": "The printer's IPP reply is larger than 16777216 bytes"}})"))
        << bomb.dump().substr(0, 200);

    // Nobody listens: the page learns why, not an empty answer.
    const Json reply = DataOf(Ask("ipp_message", {{"device_uri", dead}, {"ipp_message", {{"data", bytes}}}}));
    // This has to stop the test when the key is missing: reply is const, and reading an absent key
    // of a const object with [] is undefined.
    ASSERT_TRUE(reply["result"].contains("result")) << reply;
    // The fragment without its first letter matches both "Connect" and "connect", leaving the rest
    // of the wording open.
    EXPECT_NE(reply["result"]["result"].get<std::string>().find("onnect"), std::string::npos) << reply;
}

TEST_F(MiscHandlerTest, SitesManagerChangesTheListsOnlyForATrustedPage) {
    const std::string allow = home_.ConfigDir() + "allow_list", block = home_.ConfigDir() + "block_list";
    test::WriteFile(allow, "localhost\n");
    test::WriteFile(block, "blocked.example\n");

    EXPECT_EQ(Ask("sites_manager", {{"site", "a.example"}, {"action", "allow"}}),
              Answer(R"({ "result" : { "result" : true } })"));
    // Any other action blocks.
    EXPECT_EQ(Ask("sites_manager", {{"site", "b.example:8443"}, {"action", "Allow"}}),
              Answer(R"({ "result" : { "result" : true } })"));
    // New sites are appended as a line of their own and the existing entries stay. "Allow" with a
    // capital letter is not the action "allow", which is why b.example:8443 is in the block list.
    EXPECT_EQ(test::ReadFile(allow), "localhost\na.example\n");
    EXPECT_EQ(test::ReadFile(block), "blocked.example\nb.example:8443\n");

    // Only a host with an optional port goes into a list (the forms are in
    // SiteAccess_test): anything else could never match, and a list of any
    // size is read at every page's connection.
    const std::string notASite =
        "The site is not valid: a host name or address with an optional port is expected (such as shop.example or "
        "shop.example:8443, the host at most 253 characters).";
    // The site with a line break would, if written, add a second entry, "localhost", to the list.
    // The last row is a site of 8 << 20 = 8388608 characters, with an action that would block.
    struct Case {
        Json data;
        std::string text;
    } cases[] = {
        {{{"action", "allow"}}, "The site was not specified."},
        {{{"site", "c.example"}}, "The sites manager action was not specified."},
        {{{"site", "c.example"}, {"action", true}}, "The sites manager action was not specified."},
        {{{"site", "evil.example\nlocalhost"}, {"action", "allow"}}, notASite},
        {{{"site", "https://c.example"}, {"action", "allow"}}, notASite},
        {{{"site", std::string(8 << 20, 'x')}, {"action", "deny"}}, notASite},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask("sites_manager", c.data), Answer(R"({ "result" : { "result" : )" + Quoted(c.text) + " } }"))
            << c.data;

    // A page whose own origin is only in the block list changes nothing.
    conn_.origin = "https://blocked.example";
    // The origin is set before the new dispatcher is made; the one used so far belongs to the page
    // with the earlier origin.
    StartDispatcher();
    EXPECT_EQ(Ask("sites_manager", {{"site", "d.example"}, {"action", "allow"}}),
              Answer(R"({ "result" : { "result" : "The origin https://blocked.example is not trusted." } })"));
    // Both files are still as they were after the two accepted requests, which also shows that
    // none of the refused rows above wrote anything.
    EXPECT_EQ(test::ReadFile(allow), "localhost\na.example\n");
    EXPECT_EQ(test::ReadFile(block), "blocked.example\nb.example:8443\n");
}

// A reply that cannot be made (the queue could not take it) is the
// request's error, like a failure of its work, instead of an exception that
// ends the page's connection.
TEST_F(MiscHandlerTest, AReplyThatCannotBeSentIsAnsweredAsAnError) {
    conn_.failNextMessage = true;
    std::vector<std::string> texts;
    // texts is declared outside the macro so that the reply can be compared afterwards. Ask calls
    // the dispatcher directly, so an exception escaping the handler would surface here.
    EXPECT_NO_THROW(texts = Ask("ping"));
    EXPECT_EQ(texts, Error("std::bad_alloc"));
    // The same dispatcher takes a further request under the same id, so the failed reply left
    // neither the connection nor the id unusable.
    EXPECT_EQ(Ask("ping"), Answer(R"({ "pong" : null })"));
}

TEST_F(MiscHandlerTest, ScannerListsFromTheScannersWatcher) {
    // The backend is in place from the start, so the empty lists that follow come from the absent
    // watcher and not from an absence of scanners.
    test::SaneTestBackend sane;
    // Without a scanners watcher there are no scanners.
    EXPECT_EQ(Ask("scanner_list"), Answer(R"({ "result" : [] })"));
    EXPECT_EQ(Ask("scanners_complete_list"), Answer(R"({ "result" : [] })"));

    THandlerContext context;
    context.scanners = std::make_shared<TScannersWatcher>();
    StartDispatcher(context);
    EXPECT_EQ(Ask("scanner_list"), Answer(R"({ "result" : ["test:0", "test:1"] })"));
    const Json one = Json{{"result", TScannersWatcher().GetScannersCompleteList("test:1")}};
    // The expected value comes from a second watcher with the same filter. Without this check, a
    // filter that was ignored on both sides would compare two full lists and pass.
    ASSERT_EQ(one["result"].size(), 1u);
    EXPECT_EQ(Ask("scanners_complete_list", {{"scanner_name", "test:1"}}), Answer(JsonText(one)));
    // Only a JSON string names a scanner: anything else lists them all.
    const Json all = DataOf(Ask("scanners_complete_list", {{"scanner_name", 1}}))["result"];
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["name"], "test:0");
}

class FixedInstances : public IAppInstancesView {
public:
    // The returned object already carries the "instances" key, and the expected reply text has the
    // keys in the order written here.
    Json InstancesJSON() const override {
        return Json{{"instances", Json::array({Json{{"user", "anna"}, {"domain", ""}, {"port", 40001}}})}};
    }
};

// Unlike the other lists, this answer is not wrapped in "result": the object from InstancesJSON is
// the reply data. Without a registry the page still gets the same shape with an empty array.
TEST_F(MiscHandlerTest, AppInstancesAreTheRegistryObjectItself) {
    EXPECT_EQ(Ask("get_app_instances"), Answer(R"({ "instances" : [] })"));
    THandlerContext context;
    context.instances = std::make_shared<FixedInstances>();
    StartDispatcher(context);
    EXPECT_EQ(Ask("get_app_instances"),
              Answer(R"({ "instances" : [{ "user" : "anna", "domain" : "", "port" : 40001 }] })"));
}

TEST_F(MiscHandlerTest, BluetoothDevicesFromBluez) {
    test::ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    // The daemon prints its address as one line on standard output; waiting for the line break
    // ensures that the whole address is there before it is cut out.
    ASSERT_TRUE(bus.WaitForOutput("\n", std::chrono::seconds(10))) << bus.Stderr();
    std::string address = bus.Stdout();
    address = address.substr(0, address.find('\n'));
    // The private session bus stands in for the system bus. This must be set before the mock
    // starts, because the child inherits it and registers on the bus that "--system" leads to.
    test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    // No BlueZ on the bus: no devices.
    EXPECT_EQ(Ask("bt_devices_list"), Answer(R"({ "result" : [] })"));

    test::ChildProcess bluez({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"});
    // The script runs to its end before the next request, so the devices it adds to the mock exist
    // by the time they are listed.
    const auto setup = test::RunToEnd({"/usr/bin/python3", TAVREL_SOURCE_DIR "/tests/devices/clients/bluez_setup.py"});
    ASSERT_EQ(setup.out, "READY\n") << setup.err << bluez.Stderr();
    const Json devices = DataOf(Ask("bt_devices_list"))["result"];
    ASSERT_EQ(devices.size(), 3u) << devices;
    EXPECT_EQ(devices[1]["name"], "Label printer");
    EXPECT_EQ(devices[1]["address"], "11:22:33:44:55:66");

    // No bus at all: an error reply.
    test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home_.Home() + "/no-bus").c_str());
    // The bus address now names a socket that does not exist. This must differ from a bus without
    // BlueZ, which is an empty list: here the page gets an error text and then the "last" one.
    const std::vector<std::string> failed = Ask("bt_devices_list");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[0].find(R"("type" : "error")"), std::string::npos) << failed[0];
}

TEST_F(MiscHandlerTest, SessionCertificateIsTheCertificatePasswordsAreEncryptedFor) {
    // No certificate at all: an error reply.
    const std::vector<std::string> none = Ask("session_certificate");
    ASSERT_EQ(none.size(), 2u);
    EXPECT_NE(none[0].find(R"("type" : "error")"), std::string::npos) << none[0];

    test::TempDir dir;
    test::MakeSelfSigned(dir / "authority", "Tavrel Test Authority");
    TDispatcherContext context;
    context.authority = test::LoadPemPair(dir / "authority");
    // The certificate is dereferenced below, so a pair that failed to load has to end the test
    // here.
    ASSERT_TRUE(context.authority);
    // The context is passed by copy, not moved, because its authority is read again for the
    // expected answer.
    StartDispatcher({}, context);
    const TCertificate cert = TCertificate::Share(context.authority.cert.get(), nullptr);
    // Both PEM texts contain line breaks, so the expected reply goes through JsonText to get them
    // escaped as in the real one.
    EXPECT_EQ(Ask("session_certificate"),
              Answer(JsonText(Json{
                  {"result", {{"certificate", cert.Pem()}, {"public_key", cert.RsaPublicKeyPem()}}}})));
    // The certificate is the one the page's file passwords are decrypted with: it comes as written.
    EXPECT_EQ(cert.Pem(), test::ReadFile(dir / "authority.pem"));
}

}  // namespace
}  // namespace tavrel
