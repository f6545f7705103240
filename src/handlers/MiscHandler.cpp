/*
 * Answers the requests that need a single reply: application and user data, device and font lists,
 * paper and tray queries, and a few actions such as forwarding an IPP message or adding a site to
 * a list. Process runs Reply through Answer, and Reply picks the result by message type. Request
 * keys are read through Member and TextMember, which treat a wrong type as a missing key. The IPP
 * and site requests turn their own failures into a normal result, while an exception in another
 * case leaves Reply.
 */
#include "handlers/detail/MiscHandler.h"

#include "core/CommonUtils.h"
#include "core/Limits.h"
#include "core/NetUtils.h"
#include "core/SessionUser.h"
#include "core/SiteAccess.h"
#include "devices/Bluetooth.h"
#include "devices/SerialPortList.h"
#include "handlers/HandlerContext.h"
#include "printing/FontList.h"
#include "printing/PrinterUtils.h"
#include "scanning/ScannersWatcher.h"
#include "security/CertStorage.h"
#include "security/KivHTTP.h"

namespace tavrel {

namespace {

// A request key: what is missing, or of another JSON type, is not given.
const Json* Member(const Json& data, const char* name) {
    // The pointer leads into data and is valid only as long as data is. Null covers both a missing
    // key and a request that is not an object.
    if (!data.is_object()) return nullptr;
    const auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

// An empty string counts as given; a number or null under the key does not.
const std::string* TextMember(const Json& data, const char* name) {
    const Json* m = Member(data, name);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

Json Result(Json value) {
    Json reply = Json::object();
    reply["result"] = std::move(value);
    return reply;
}

// Starting from an array makes an empty list come out as [] and not as null.
Json Names(const std::vector<std::string>& names) {
    Json list = Json::array();
    for (const std::string& name : names) list.push_back(name);
    return list;
}

}  // namespace

void TMiscHandler::Process() {
    Answer([this] { return Reply(); }, 1);
}

Json TMiscHandler::Reply() {
    const Json& data = JsonData();
    // Null when the context has no scanners watcher; both scanner requests then answer an empty
    // list.
    TScannersWatcher* scanners = HandlerContext(*this).scanners.get();
    switch (MessageType()) {
        case TMessageType::About:
            return Result(GetAppVersion());
        case TMessageType::Update:
            return Result("Not implemented yet");
        case TMessageType::Ping:
            // The page receives {"pong": null}, without a "result" key.
            return Json{{"pong", nullptr}};
        case TMessageType::FontsList:
            return Result(Names(ListFontFamilies()));
        case TMessageType::SerialPortsList:
            return Result(Names(ListSerialPorts()));
        case TMessageType::ScannerList:
            return Result(scanners ? scanners->GetScannersJson() : Json::array());
        case TMessageType::ScannersCompleteList: {
            // A missing name is passed on as an empty string.
            const std::string* name = TextMember(data, "scanner_name");
            return Result(scanners ? scanners->GetScannersCompleteList(name ? *name : "") : Json::array());
        }
        case TMessageType::SessionCertificate:
            return Result(SessionCertificateResult());
        case TMessageType::MacAddress:
            return Result(TNetUtils::GetMacAddress());
        case TMessageType::GetUser:
            return Result(GetSessionUserName());
        case TMessageType::GetDefaultPaperName:
            return Result(GetDefaultPaperName(data));
        case TMessageType::GetDefaultTrayName:
            return Result(GetDefaultTrayName(data));
        // When there is no information the page gets {"result": null}, which differs from an
        // error.
        case TMessageType::GetPaperInfo: {
            std::optional<Json> info = GetPaperInfoJSON(data);
            return Result(info ? std::move(*info) : Json(nullptr));
        }
        case TMessageType::GetPapers:
            return Result(GetPapersJSON(data));
        case TMessageType::GetTrays:
            return Result(GetTraysJSON(data));
        case TMessageType::GetMediaTypes:
            return Result(GetMediaTypesJSON(data));
        case TMessageType::BtDevicesList:
            return Result(TBTDeviceManager().GetDevicesJSON());
        case TMessageType::GetDeviceId:
            return Result(GetDeviceId());
        // An empty object means that the purge returned without an exception.
        case TMessageType::PrinterDeleteJobs:
            PurgePrinterJobs(data);
            return Json::object();
        case TMessageType::IppMessage:
            return Result(IppMessageResult());
        case TMessageType::SitesManager:
            return Result(SitesManagerResult());
        // The registry's object is the whole reply already, so it is not wrapped in Result.
        // Without a registry the page gets the same shape with an empty list.
        case TMessageType::GetAppInstances: {
            const auto& instances = HandlerContext(*this).instances;
            return instances ? instances->InstancesJSON() : Json{{"instances", Json::array()}};
        }
        // These lists are always empty here, so a page can treat them like any other list with no
        // devices.
        case TMessageType::VideoInputList:
        case TMessageType::UsbDevicesList:
        case TMessageType::HidDevicesList:
            return Result(Json::array());
        default:
            throw Exception("Message type not supported by this handler");
    }
}

// Failures of the forwarding are the page's answer, not an error.
Json TMiscHandler::IppMessageResult() {
    try {
        const Json& data = JsonData();
        // The parts are checked in order, and the first one missing decides the text the page
        // gets.
        const std::string* uri = TextMember(data, "device_uri");
        if (!uri) throw Exception("The IPP Device URI was not specified.");
        const Json* message = Member(data, "ipp_message");
        if (!message || !message->is_object()) throw Exception("The IPP Message was not specified.");
        const Json* bytes = Member(*message, "data");
        if (!bytes || !bytes->is_array()) throw Exception("The IPP Message is not valid.");
        // The allow list is asked before the request is built or sent. A refusal throws, and its
        // text becomes the result.
        RequireAllowedPeer(*uri, TPeerKind::Address);
        const std::string* user = TextMember(data, "user_name");
        const std::string* password = TextMember(data, "password");
        std::string request;
        request.reserve(bytes->size());
        // Only the low byte goes out: 300 is sent as 44 and -1 as 255. A number written as 65.0 is
        // a floating-point value in JSON and is refused.
        for (const Json& b : *bytes) {
            // Each value counts with its low 8 bits (256 is the byte 0).
            if (!b.is_number_integer()) throw Exception("The IPP Message is not valid.");
            request.push_back(static_cast<char>(static_cast<uint8_t>(b.get<int64_t>() & 0xFF)));
        }
        HTTPClient client;
        client.SetLogger(Logger());
        // A missing user name or password is passed as an empty string.
        const IPPResult r = client.PostIPP(*uri, limits::kIppForwardTimeoutMs, user ? *user : "",
                                           password ? *password : "", request);
        // No answer at all: the page learns why instead of an empty response.
        if (r.ResponseCode == 0 && !r.Error.empty()) throw Exception(r.Error);
        Json response = Json::array();
        // Reading through unsigned char keeps high bytes positive: the byte 0xE9 reaches the page
        // as 233, not as -23.
        for (unsigned char c : r.ResponseData) response.push_back(static_cast<int>(c));
        Json result = Json::object();
        // An HTTP error status is still an answer: a 404 goes to the page with its code and body
        // and does not become a failure text.
        result["responseCode"] = r.ResponseCode;
        result["responseData"] = std::move(response);
        return result;
    } catch (const std::exception& e) {
        return Json{{"result", e.what()}};
    }
}

// A success answers true and a failure its text, both under "result", so the page must look at the
// type of the value.
Json TMiscHandler::SitesManagerResult() {
    try {
        const std::string* site = TextMember(JsonData(), "site");
        if (!site) throw Exception("The site was not specified.");
        const std::string* action = TextMember(JsonData(), "action");
        if (!action) throw Exception("The sites manager action was not specified.");
        // The right to change the lists depends on the origin of the asking page, not on the site
        // named in the request: a page that is not allowed yet cannot add itself.
        const std::string origin = Manager().PageOrigin();
        if (CheckSiteAccess(origin) != SiteAllowed) throw Exception("The origin " + origin + " is not trusted.");
        // Only what a list lookup can ever match: the lists are read whole at
        // every page's connection, so they must stay small too.
        if (!IsSiteEntry(*site))
            throw Exception(
                "The site is not valid: a host name or address with an optional port is expected "
                "(such as shop.example or shop.example:8443, the host at most " +
                std::to_string(limits::kMaxSiteHostLength) + " characters).");
        // The flag is true only for the exact text "allow"; any other action, such as "deny",
        // passes false.
        AddSiteToList(*site, *action == "allow");
        return Json{{"result", true}};
    } catch (const std::exception& e) {
        return Json{{"result", e.what()}};
    }
}

// A missing certificate is thrown out of Reply here, not turned into a result as in the two
// methods above.
Json TMiscHandler::SessionCertificateResult() {
    const TCertificateWithKey certificate = Manager().SessionCertificate();
    if (!certificate) throw Exception("There is no session certificate");
    // Only the certificate is handed on, without its private key, and the reply holds the
    // certificate and its public key as PEM text.
    const TCertificate cert = TCertificate::Share(certificate.cert.get(), nullptr);
    Json result = Json::object();
    result["certificate"] = cert.Pem();
    result["public_key"] = cert.RsaPublicKeyPem();
    return result;
}

}  // namespace tavrel
