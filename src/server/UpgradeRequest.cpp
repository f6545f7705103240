/*
 * Turns the bytes received so far into one verdict on a WebSocket upgrade request, and that
 * verdict into the HTTP answer to send. ParseUpgradeRequest starts a new parser on each call, so a
 * caller that got NeedMore must come back with all bytes from the start, not just the new ones.
 * UpgradeAnswer works from the outcome and, for an accepted request, the key that the parse found.
 */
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

// Searches a comma-separated header value token by token without regard to case: "keep-alive,
// Upgrade" holds "upgrade".
bool HasToken(boost::beast::string_view list, boost::beast::string_view token) {
    return http::token_list(list).exists(token);
}

std::string WebSocketAccept(const std::string& key) {
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string in = key + kGuid;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
    // A SHA-1 digest of 20 bytes becomes 28 Base64 characters and a closing zero, well inside 64
    // bytes.
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, static_cast<int>(mdLen));
    return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string GetURLPath(const std::string& target) {
    if (!target.empty() && target[0] == '/') return target;
    size_t scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string::npos) return "/";
    size_t end = target.find_first_of("?#", slash);
    return target.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

TUpgradeRequest ParseUpgradeRequest(std::string_view bytes, size_t headerLimit) {
    using Outcome = TUpgradeRequest::Outcome;
    TUpgradeRequest out;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(headerLimit));
    // Beast reads a header only whole: until it is, nothing is used.
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::header_limit) {
        out.outcome = Outcome::TooLarge;
        return out;
    }
    if (ec == http::error::need_more) {
        // Beast checks its limit only against what it was given.
        out.outcome = bytes.size() > headerLimit ? Outcome::TooLarge : Outcome::NeedMore;
        return out;
    }
    if (ec || !parser.is_header_done()) {
        out.outcome = Outcome::Malformed;
        return out;
    }
    // Set only once the header is whole; the earlier returns leave it 0.
    out.consumed = used;
    const auto& req = parser.get();
    out.path = GetURLPath(std::string(req.target()));
    auto it = req.find("Origin");
    out.origin = it == req.end() ? std::string() : TrimBlanks(std::string(it->value()));
    // Tested before the upgrade fields, so a plain request without an origin ends as NoOrigin and
    // gets no answer instead of a 400.
    if (out.origin.empty()) {
        out.outcome = Outcome::NoOrigin;
        return out;
    }
    const bool upgrade = req.method() == http::verb::get && req.version() == 11 &&
                         HasToken(req[http::field::connection], "upgrade") &&
                         HasToken(req[http::field::upgrade], "websocket");
    out.key = std::string(req[http::field::sec_websocket_key]);
    // A missing key counts as no upgrade, whatever the version says; the version matters only for
    // a request that is otherwise complete.
    if (!upgrade || out.key.empty())
        out.outcome = Outcome::NotUpgrade;
    else if (req[http::field::sec_websocket_version] != "13")
        out.outcome = Outcome::WrongVersion;
    else
        out.outcome = Outcome::Upgrade;
    return out;
}

std::string UpgradeAnswer(const TUpgradeRequest& request) {
    using Outcome = TUpgradeRequest::Outcome;
    switch (request.outcome) {
        case Outcome::Upgrade:
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   WebSocketAccept(request.key) + "\r\n\r\n";
        case Outcome::NotUpgrade:
            return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        case Outcome::WrongVersion:
            return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n";
        case Outcome::TooLarge:
            return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // NeedMore, NoOrigin and Malformed end here: nothing is sent.
        default:
            return {};
    }
}

}  // namespace tavrel::server
