#include "security/KivHTTP.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "core/ConfigManager.h"
#include "core/Exceptions.h"
#include "core/Limits.h"

namespace tavrel {

namespace {

std::mutex resolverLock;
std::string resolverServers;

void EnsureLibraries() {
    static const bool ready = [] {
        // Both are process-wide; done once before any thread uses a handle.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ares_library_init(ARES_LIB_INIT_ALL);
        return true;
    }();
    (void)ready;
}

std::string UserAgent() { return InternalName() + " " + GetAppVersion() + " Linux"; }

bool IsIPv4Literal(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::string SchemeOf(const std::string& url) {
    auto p = url.find("://");
    return p == std::string::npos ? std::string() : LowerCase(url.substr(0, p));
}

struct CurlSList {
    curl_slist* list = nullptr;
    ~CurlSList() { curl_slist_free_all(list); }
    void Add(const std::string& line) {
        curl_slist* n = curl_slist_append(list, line.c_str());
        if (!n) throw Exception("Out of memory building HTTP headers");
        list = n;
    }
};

// Host and port that a connection is made to, as curl will look them up.
struct Endpoint {
    std::string host;  // without IPv6 brackets
    long port = 0;
};

Endpoint EndpointOf(const std::string& url) {
    Endpoint e;
    CURLU* u = curl_url();
    if (!u) return e;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
            e.host = host;
            if (e.host.size() > 1 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
        }
        if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) e.port = std::atol(port);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return e;
}

bool IsIPLiteral(const std::string& host) {
    in6_addr a6{};
    return IsIPv4Literal(host) || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

struct AresLookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> addresses;
};

void OnAresResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* lookup = static_cast<AresLookup*>(arg);
    lookup->done = true;
    lookup->status = status;
    if (status == ARES_SUCCESS && result) {
        for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            if (n->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
                lookup->addresses.push_back(text);
            } else if (n->ai_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
                lookup->addresses.push_back(std::string("[") + text + "]");
            }
        }
    }
    if (result) ares_freeaddrinfo(result);
}

// How long to wait for c-ares's sockets before its next time-out is due.
// c-ares reports that as a struct timeval of the platform's default width;
// where our time_t is wider (32-bit builds with 64-bit time) the two structs
// differ, so the wait goes in short slices and c-ares judges its time-outs
// itself at each ares_process_fd.
int AresWaitMs(ares_channel channel) {
    if constexpr (sizeof(std::time_t) == sizeof(long)) {
        timeval tv{};
        timeval* tvp = ares_timeout(channel, nullptr, &tv);
        return tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
    } else {
        return 50;
    }
}

// Our own DNS lookup (c-ares: hosts file, then the name servers), bypassing
// the system resolver that just failed.  Throws with c-ares's text.
std::vector<std::string> OwnResolve(const std::string& host, int timeoutMs) {
    ares_options opts{};
    opts.timeout = std::clamp(timeoutMs / 2, 500, 5000);
    opts.tries = 2;
    ares_channel channel = nullptr;
    int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) throw Exception(std::string("DNS resolver: ") + ares_strerror(rc));
    std::unique_ptr<ares_channeldata, void (*)(ares_channel)> guard(channel, ares_destroy);
    {
        std::lock_guard<std::mutex> g(resolverLock);
        if (!resolverServers.empty()) {
            rc = ares_set_servers_ports_csv(channel, resolverServers.c_str());
            if (rc != ARES_SUCCESS) throw Exception(std::string("DNS resolver: ") + ares_strerror(rc));
        }
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AresLookup lookup;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAresResult, &lookup);
    while (!lookup.done) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
            if (ev) fds[n++] = pollfd{socks[i], ev, 0};
        }
        int ready = poll(fds, n, AresWaitMs(channel));
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
            ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
            if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
        }
    }
    if (lookup.status != ARES_SUCCESS)
        throw Exception("Could not resolve host: " + host + " (" + ares_strerror(lookup.status) + ")");
    if (lookup.addresses.empty()) throw Exception("Could not resolve host: " + host);
    return lookup.addresses;
}

const char* const kStoppedText = "The transfer was stopped: its page is gone or the service is stopping";

// A printer's IPP reply, refused once it passes limits::kMaxIppReplyBytes as
// decoded: a small compressed reply may inflate to gigabytes.
class TIppReplySink : public TStringSink {
public:
    void Write(const char* data, size_t size) override {
        if (size > limits::kMaxIppReplyBytes - Data().size())
            throw Exception("The printer's IPP reply is larger than " + std::to_string(limits::kMaxIppReplyBytes) +
                            " bytes");
        TStringSink::Write(data, size);
    }
};

// One curl handle for one request and its two attempts.
class Transfer {
public:
    Transfer(THttpSink& sink, const TEventLogPtr& logger) : sink_(sink), logger_(logger) {
        EnsureLibraries();
        h_ = curl_easy_init();
        if (!h_) throw Exception("Unable to create the HTTP client");
    }
    ~Transfer() { curl_easy_cleanup(h_); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* Handle() { return h_; }
    CurlSList& Headers() { return headers_; }

    template <typename T>
    void Set(CURLoption option, T value) {
        CURLcode rc = curl_easy_setopt(h_, option, value);
        if (rc != CURLE_OK) throw Exception(std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
    }

    void CommonSetup(const std::string& url, const std::vector<std::string>& extraHeaders, long timeoutMs) {
        Set(CURLOPT_URL, url.c_str());
        Set(CURLOPT_NOPROGRESS, 0L);
        Set(CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
        Set(CURLOPT_XFERINFODATA, this);
        Set(CURLOPT_PROTOCOLS_STR, "http,https");
        Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        Set(CURLOPT_NOSIGNAL, 1L);
        Set(CURLOPT_ERRORBUFFER, error_);
        Set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
        Set(CURLOPT_WRITEDATA, this);
        Set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        Set(CURLOPT_HEADERDATA, this);
        Set(CURLOPT_USERAGENT, UserAgent().c_str());
        Set(CURLOPT_ACCEPT_ENCODING, "");
        Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // A socket timeout, not a limit on the whole transfer: a large file
        // may take long, a silent peer may not.
        Set(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        Set(CURLOPT_LOW_SPEED_TIME, std::max(1L, timeoutMs / 1000));
        if (SchemeOf(url) == "https" && !IsIPv4Literal(EndpointOf(url).host))
            Set(CURLOPT_SSLVERSION,
                static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
        for (const auto& line : extraHeaders) headers_.Add(line);
    }

    void ApplyHeaders() { Set(CURLOPT_HTTPHEADER, headers_.list); }

    // Asked during every attempt; true ends it (see Stopped).
    void SetStopCheck(const std::function<bool()>* stop) { stop_ = stop; }
    // Whether the last attempt ended because we wanted it to: the sink
    // refused the data or the stop check answered true.  Such an attempt is
    // never repeated.
    bool Stopped() const { return stopped_; }

    // Resolves the host curl connects to with our own resolver and pins the
    // answer for the next attempt.
    void PinOwnResolution(const Endpoint& e, long timeoutMs) {
        if (e.host.empty() || IsIPLiteral(e.host)) return;
        auto addresses = OwnResolve(e.host, static_cast<int>(timeoutMs));
        std::string entry = e.host + ":" + std::to_string(e.port) + ":";
        for (size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
        resolve_.Add(entry);
        Set(CURLOPT_RESOLVE, resolve_.list);
        // A cached failure of the first attempt must not be reused.
        Set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    }

    // One attempt; empty result on success, else the error text.
    bool Perform(std::string& errorText) {
        error_[0] = '\0';
        writeError_.clear();
        stopped_ = false;
        CURLcode rc = curl_easy_perform(h_);
        if (rc == CURLE_OK) return true;
        if (!writeError_.empty()) {
            errorText = writeError_;
            stopped_ = true;
        } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
            errorText = kStoppedText;
            stopped_ = true;
        } else {
            errorText = error_[0] ? std::string(error_) : std::string(curl_easy_strerror(rc));
        }
        return false;
    }

    long ResponseCode() {
        long code = 0;
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // True when the attempt put no byte of the request on the wire.
    bool SentNothing() {
        long requestSize = 0;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(h_, CURLINFO_REQUEST_SIZE, &requestSize);
        curl_easy_getinfo(h_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        return requestSize == 0 && uploaded == 0;
    }

private:
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        return t->StopWanted() ? 1 : 0;
    }

    bool StopWanted() const { return stop_ && *stop_ && (*stop_)(); }

    static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        if (t->StopWanted()) {
            t->writeError_ = kStoppedText;
            return CURL_WRITEFUNC_ERROR;
        }
        try {
            t->sink_.Write(data, size * count);
            return size * count;
        } catch (const std::exception& e) {
            t->writeError_ = e.what();
            return 0;
        }
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (!t->logger_) return n;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            t->location_.clear();
        } else if (line.size() > 9 && LowerCase(line.substr(0, 9)) == "location:") {
            size_t v = line.find_first_not_of(" \t", 9);
            t->location_ = v == std::string::npos ? std::string() : line.substr(v);
        } else if (line.empty()) {
            // End of one response's headers: log a redirect curl is about to follow.
            long code = t->ResponseCode();
            char* current = nullptr;
            if (code >= 300 && code < 400 && !t->location_.empty() &&
                curl_easy_getinfo(t->h_, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current)
                t->logger_->Info("HTTP Redirect: " + EscapeLogText(current) + " -> " +
                                 EscapeLogText(Resolve(current, t->location_)));
        }
        return n;
    }

    static std::string Resolve(const std::string& base, const std::string& ref) {
        std::string out = ref;
        if (CURLU* u = curl_url()) {
            char* full = nullptr;
            if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
                curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full)
                out = full;
            curl_free(full);
            curl_url_cleanup(u);
        }
        return out;
    }

    CURL* h_ = nullptr;
    THttpSink& sink_;
    const TEventLogPtr& logger_;
    CurlSList headers_;
    CurlSList resolve_;
    char error_[CURL_ERROR_SIZE] = {};
    std::string writeError_;
    std::string location_;
    const std::function<bool()>* stop_ = nullptr;
    bool stopped_ = false;
};

// Where curl connects for the proxy setting: a port written in "ProxyHost"
// wins over "ProxyPort" (as curl does), then "ProxyPort", then curl's
// default (443 for an https proxy, else 1080).
Endpoint ProxyEndpoint(const std::string& proxyHost, int configuredPort) {
    const bool hasScheme = proxyHost.find("://") != std::string::npos;
    const std::string url = hasScheme ? proxyHost : "http://" + proxyHost;
    Endpoint e = EndpointOf(url);
    e.port = 0;
    if (CURLU* u = curl_url()) {
        char* port = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port)
            e.port = std::atol(port);
        curl_free(port);
        curl_url_cleanup(u);
    }
    if (e.port == 0) e.port = configuredPort != 0 ? configuredPort : SchemeOf(url) == "https" ? 443 : 1080;
    return e;
}

void LogInfo(const TEventLogPtr& logger, const std::string& text) {
    if (logger) logger->Info(text);
}

void LogFailure(const TEventLogPtr& logger, const std::string& text) {
    if (logger) logger->Error(text);
}

}  // namespace

TSslTlsVersions ParseSslTlsVersions(const std::string& text) {
    static const std::pair<const char*, TSslTlsVersion> names[] = {
        {"ssl2", kSslTlsSSL2},   {"ssl3", kSslTlsSSL3},   {"tls1", kSslTlsTLS1},
        {"tls11", kSslTlsTLS11}, {"tls12", kSslTlsTLS12}, {"tls13", kSslTlsTLS13},
    };
    TSslTlsVersions result = 0;
    for (const std::string& item : SplitCommaText(text)) {
        const std::string lower = LowerCase(item);
        for (const auto& [name, version] : names)
            if (lower == name) result |= version;
    }
    return result;
}

TFileSink::TFileSink(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + path);
}

TFileSink::~TFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void TFileSink::Write(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot write " + path_);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void TFileSink::Restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot truncate " + path_);
}

void SetOwnResolverServers(const std::string& csv) {
    std::lock_guard<std::mutex> g(resolverLock);
    resolverServers = csv;
}

std::string IppToHttpUrl(const std::string& url) {
    const std::string scheme = SchemeOf(url);
    if (scheme != "ipp" && scheme != "ipps") return url;
    std::string rest = url.substr(scheme.size() + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authorityEnd);
    std::string tail = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
    size_t hostStart = authority.rfind('@');
    hostStart = hostStart == std::string::npos ? 0 : hostStart + 1;
    size_t bracket = authority.find(']', hostStart);
    size_t colon = authority.find(':', bracket == std::string::npos ? hostStart : bracket);
    if (colon == std::string::npos) authority += ":631";
    return (scheme == "ipp" ? "http://" : "https://") + authority + tail;
}

void HTTPClient::AddHeaders(const std::string& text) {
    headers_.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto isTrim = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
        while (!line.empty() && isTrim(line.back())) line.pop_back();
        size_t first = 0;
        while (first < line.size() && isTrim(line[first])) ++first;
        line.erase(0, first);
        if (!line.empty()) headers_.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

HTTPClient::HTTPClient() : timeLimit_(limits::kDownloadTimeLimit) {}

int HTTPClient::GetToStream(const std::string& url, const std::string& suffix, THttpSink& sink,
                            const std::string& authorization, const std::string& headers) {
    const std::string target = url + suffix;
    const long timeoutMs = 20000;
    lastError_.clear();
    if (!headers.empty()) AddHeaders(headers);
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    // curl takes 0 as "no limit".
    auto timeLeftMs = [&deadline] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    };

    Transfer t(sink, logger_);
    t.CommonSetup(target, headers_, timeoutMs);
    t.SetStopCheck(&stop_);
    t.Set(CURLOPT_TIMEOUT_MS, std::max(1L, timeLeftMs()));
    if (!authorization.empty()) t.Headers().Add("Authorization: " + authorization);
    t.ApplyHeaders();
    t.Set(CURLOPT_HTTPGET, 1L);
    t.Set(CURLOPT_FOLLOWLOCATION, 1L);
    t.Set(CURLOPT_MAXREDIRS, 10L);

    Endpoint connectTo = EndpointOf(target);
    const std::string proxyHost = ConfigGetString("ProxyHost", "");
    if (proxyHost.empty()) {
        // An empty proxy keeps http_proxy and friends of the environment out.
        t.Set(CURLOPT_PROXY, "");
    } else {
        t.Set(CURLOPT_PROXY, proxyHost.c_str());
        // no_proxy of the environment does not bypass the user's proxy either.
        t.Set(CURLOPT_NOPROXY, "");
        t.Set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        const int port = ConfigGetInt("ProxyPort", 0);
        const bool portApplies = port >= 1 && port <= 65535;
        if (portApplies) t.Set(CURLOPT_PROXYPORT, static_cast<long>(port));
        // Credentials go out only under a scheme the user switched on: curl
        // would otherwise send them as Basic, in clear text, to whatever
        // answers as the proxy.
        const std::string auth = ConfigGetString("ProxyAuth", "");
        unsigned long scheme = CURLAUTH_NONE;
        if (auth == "NTLM")
            scheme = CURLAUTH_NTLM;
        else if (auth == "DIGEST")
            scheme = CURLAUTH_DIGEST;
        else if (auth == "BASIC")
            scheme = CURLAUTH_BASIC;
        if (scheme != CURLAUTH_NONE) {
            t.Set(CURLOPT_PROXYAUTH, scheme);
            const std::string user = ConfigGetString("ProxyUser", "");
            const std::string pass = ConfigGetString("ProxyPass", "");
            if (!user.empty()) t.Set(CURLOPT_PROXYUSERNAME, user.c_str());
            if (!pass.empty()) t.Set(CURLOPT_PROXYPASSWORD, pass.c_str());
        }
        connectTo = ProxyEndpoint(proxyHost, portApplies ? port : 0);
    }

    const std::string scheme = SchemeOf(target);
    if (scheme != "http" && scheme != "https") {
        LogFailure(logger_, "Failed HTTP GET request to (using OS DNS Resolver): " + target +
                                " - HTTP Code: 0 - Error: Only http and https addresses can be fetched");
        return 0;
    }

    std::string error;
    LogInfo(logger_, "Init HTTP GET request to (using OS DNS Resolver): " + target);
    if (t.Perform(error)) return static_cast<int>(t.ResponseCode());
    LogFailure(logger_, "Failed HTTP GET request to (using OS DNS Resolver): " + target +
                            " - HTTP Code: " + std::to_string(t.ResponseCode()) + " - Error: " + error);
    // What we stopped ourselves, and a request out of time, stay stopped.
    if (t.Stopped() || timeLeftMs() <= 0) {
        lastError_ = error;
        return 0;
    }

    LogInfo(logger_, "Init HTTP GET request to (using proprietary DNS Resolver) " + target);
    try {
        sink.Restart();
        t.PinOwnResolution(connectTo, timeoutMs);
        t.Set(CURLOPT_TIMEOUT_MS, std::max(1L, timeLeftMs()));
        if (t.Perform(error)) return static_cast<int>(t.ResponseCode());
    } catch (const std::exception& e) {
        error = e.what();
    }
    LogFailure(logger_, "Failed HTTP GET request to (using proprietary DNS Resolver): " + target +
                            " - HTTP Code: " + std::to_string(t.ResponseCode()) + " - Error: " + error);
    lastError_ = error;
    return 0;
}

IPPResult HTTPClient::PostIPP(const std::string& url, int timeoutMs, const std::string& user,
                              const std::string& password, const std::string& message) {
    const std::string target = IppToHttpUrl(url);
    TIppReplySink body;
    IPPResult result;

    Transfer t(body, logger_);
    t.CommonSetup(target, headers_, timeoutMs > 0 ? timeoutMs : 20000);
    t.Headers().Add("Content-Type: application/ipp");
    t.Headers().Add("Accept: application/ipp");
    // No "100-continue" round trip: many printers never answer it.
    t.Headers().Add("Expect:");
    if (!user.empty() && !password.empty())
        t.Headers().Add("Authorization: Basic " + Base64EncodeText(user + ":" + password));
    t.ApplyHeaders();
    t.Set(CURLOPT_POST, 1L);
    t.Set(CURLOPT_POSTFIELDS, message.data());
    t.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(message.size()));
    t.Set(CURLOPT_FOLLOWLOCATION, 0L);
    t.Set(CURLOPT_PROXY, "");

    const std::string scheme = SchemeOf(target);
    if (scheme != "http" && scheme != "https") {
        result.Error = "Only http, https, ipp and ipps addresses can be used";
        LogFailure(logger_, "Failed HTTP POST request to (using OS DNS Resolver): " + url +
                                " - HTTP Code: 0 - Error: " + result.Error);
        return result;
    }

    std::string error;
    LogInfo(logger_, "Init HTTP POST request to (using OS DNS Resolver): " + url);
    if (t.Perform(error)) {
        result.ResponseCode = static_cast<int32_t>(t.ResponseCode());
        result.ResponseData = std::move(body.Data());
        return result;
    }
    LogFailure(logger_, "Failed HTTP POST request to (using OS DNS Resolver): " + url +
                            " - HTTP Code: " + std::to_string(t.ResponseCode()) + " - Error: " + error);
    // A reply we refused is no reply: nothing of it reaches the page.
    if (t.Stopped()) {
        result.Error = error;
        return result;
    }
    // A print request that reached the printer must never be sent twice.
    if (!t.SentNothing()) {
        result.ResponseData = std::move(body.Data());
        result.Error = error;
        return result;
    }

    LogInfo(logger_, "Init HTTP POST request to (using proprietary DNS Resolver) " + url);
    try {
        body.Restart();
        t.PinOwnResolution(EndpointOf(target), timeoutMs > 0 ? timeoutMs : 20000);
        if (t.Perform(error)) {
            result.ResponseCode = static_cast<int32_t>(t.ResponseCode());
            result.ResponseData = std::move(body.Data());
            return result;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    LogFailure(logger_, "Failed HTTP POST request to (using proprietary DNS Resolver): " + url +
                            " - HTTP Code: " + std::to_string(t.ResponseCode()) + " - Error: " + error);
    if (!t.Stopped()) result.ResponseData = std::move(body.Data());
    result.Error = error;
    return result;
}

}  // namespace tavrel
