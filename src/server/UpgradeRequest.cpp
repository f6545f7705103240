#include "server/UpgradeRequest.h"

#include <openssl/evp.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace tavrel::server {

namespace http = boost::beast::http;

namespace {

std::string TrimBlanks(std::string s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The path of a request target: origin-form as it is, else the path part of
// an absolute URL.
std::string GetURLPath(const std::string& target) {
    if (!target.empty() && target[0] == '/') return target;
    size_t scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string::npos) return "/";
    size_t end = target.find_first_of("?#", slash);
    return target.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

bool HasToken(boost::beast::string_view list, boost::beast::string_view token) {
    return http::token_list(list).exists(token);
}

std::string WebSocketAccept(const std::string& key) {
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string in = key + kGuid;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, static_cast<int>(mdLen));
    return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

TUpgradeRequest ParseUpgradeRequest(std::string_view bytes) {
    using TVerdict = TUpgradeRequest::TVerdict;
    TUpgradeRequest out;
    http::request_parser<http::empty_body> parser;
    boost::system::error_code ec;
    // The parser takes the head only (it is not eager), however many bytes follow.
    size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) return out;
    if (ec || !parser.is_header_done()) {
        out.verdict = TVerdict::Invalid;
        return out;
    }
    out.used = used;
    const auto& req = parser.get();
    out.path = GetURLPath(std::string(req.target()));
    auto it = req.find("Origin");
    out.origin = it == req.end() ? std::string() : TrimBlanks(std::string(it->value()));
    if (out.origin.empty()) {
        out.verdict = TVerdict::Invalid;  // no answer at all, not even HTTP
        return out;
    }

    bool upgrade = req.method() == http::verb::get && req.version() == 11 &&
                   HasToken(req[http::field::connection], "upgrade") &&
                   HasToken(req[http::field::upgrade], "websocket");
    std::string key(req[http::field::sec_websocket_key]);
    out.verdict = TVerdict::Refused;
    if (!upgrade || key.empty()) {
        out.answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (req[http::field::sec_websocket_version] != "13") {
        out.answer =
            "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        out.verdict = TVerdict::Upgrade;
        out.answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     WebSocketAccept(key) + "\r\n\r\n";
    }
    return out;
}

}  // namespace tavrel::server
