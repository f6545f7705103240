// Outbound HTTP: file downloads for print jobs (through the user's proxy) and
// IPP messages posted to printers (never through a proxy).  Every request gets
// a second attempt with our own DNS resolver when the system's one fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Log.h"

namespace tavrel {

// One bit per version, the same bits the connection server's TLS set uses.
enum TSslTlsVersion : unsigned {
    kSslTlsSSL2 = 1u << 0,
    kSslTlsSSL3 = 1u << 1,
    kSslTlsTLS1 = 1u << 2,
    kSslTlsTLS11 = 1u << 3,
    kSslTlsTLS12 = 1u << 4,
    kSslTlsTLS13 = 1u << 5,
};
using TSslTlsVersions = unsigned;

// The "SslTlsVersions" setting: a comma/blank separated list of "SSL2",
// "SSL3", "TLS1", "TLS11", "TLS12", "TLS13" in any letter case; unknown items
// are skipped.
TSslTlsVersions ParseSslTlsVersions(const std::string& text);

// Where a response body goes.  Restart empties it so that a second attempt
// never appends to what a failed first one left behind.
class THttpSink {
public:
    virtual ~THttpSink() = default;
    virtual void Write(const char* data, size_t size) = 0;
    virtual void Restart() = 0;
};

class TStringSink : public THttpSink {
public:
    void Write(const char* data, size_t size) override { data_.append(data, size); }
    void Restart() override { data_.clear(); }
    const std::string& Data() const { return data_; }
    std::string& Data() { return data_; }

private:
    std::string data_;
};

// A file created (or truncated) on construction, owner-only; throws
// std::system_error when it cannot be opened or written.
class TFileSink : public THttpSink {
public:
    explicit TFileSink(const std::string& path);
    ~TFileSink() override;
    TFileSink(const TFileSink&) = delete;
    TFileSink& operator=(const TFileSink&) = delete;
    void Write(const char* data, size_t size) override;
    void Restart() override;

private:
    std::string path_;
    int fd_ = -1;
};

struct IPPResult {
    std::string ResponseData;
    int32_t ResponseCode = 0;
    // Why no attempt completed (the transfer library's text); empty when one did.
    std::string Error;
};

class HTTPClient {
public:
    HTTPClient();
    ~HTTPClient() = default;
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Replaces the extra request headers by the non-empty trimmed lines of text.
    void AddHeaders(const std::string& text);
    const std::vector<std::string>& Headers() const { return headers_; }

    // Nothing is logged without a logger.
    void SetLogger(TEventLogPtr logger) { logger_ = std::move(logger); }

    // The whole time one GetToStream may take, both attempts together
    // (default limits::kDownloadTimeLimit).
    void SetTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
    // Asked while a transfer runs (about once a second and with every block):
    // true stops it at once, and no second attempt follows.  For work whose
    // page has gone away or whose service is stopping.
    void SetStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }

    // GET url + suffix into sink through the configured proxy.  Returns the
    // HTTP status of the attempt that completed (any status, 404 too), 0 when
    // both attempts failed.  Only http and https are fetched.  A sink that
    // throws, the stop check and the time limit end the request without a
    // second attempt.
    int GetToStream(const std::string& url, const std::string& suffix, THttpSink& sink,
                    const std::string& authorization = "", const std::string& headers = "");
    // Why the last request failed (empty after a success): the sink's own
    // message when it refused data, else the transfer's error.
    const std::string& LastError() const { return lastError_; }

    // POSTs an IPP message ("application/ipp") to a printer URI; ipp:// and
    // ipps:// are spoken as http:// and https:// (port 631 when none is given).
    // Never through a proxy, never following redirects; the second attempt is
    // made only when the first one sent nothing.
    IPPResult PostIPP(const std::string& url, int timeoutMs, const std::string& user, const std::string& password,
                      const std::string& message);

private:
    std::vector<std::string> headers_;
    TEventLogPtr logger_;
    std::chrono::milliseconds timeLimit_;
    std::function<bool()> stop_;
    std::string lastError_;
};

// The DNS servers our own resolver asks ("host:port" list, comma separated);
// empty (the default) uses the system's resolver configuration.  For tests
// and diagnostics.
void SetOwnResolverServers(const std::string& csv);

// Maps "ipp"/"ipps" to "http"/"https" (port 631 when none is given); other
// URLs are returned unchanged.
std::string IppToHttpUrl(const std::string& url);

}  // namespace tavrel
