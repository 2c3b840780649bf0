#include "core/net/http_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace kelvix::net {

namespace {

constexpr int kMaxRedirects = 5;

// A body past this size is not kept (and reads as unreadable): no answer may grow memory unbounded.
constexpr std::size_t kMaxBody = 64u << 20;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collect {
    HttpResponse* response;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Collect*>(user)->response;
    size_t len = size * n;
    if (r->body_unreadable) return len;
    if (r->body.size() + len > kMaxBody) {
        r->body_unreadable = true;
        r->body.clear();
        r->body.shrink_to_fit();
        return len;
    }
    r->body.append(data, len);
    return len;
}

// The attempts libcurl made at one hop: how often it was about to put the request on a connection.
struct Attempts {
    bool at_most_once = false;
    int handed = 0;        // calls of on_prereq
    bool refused = false;  // a second attempt was stopped before it went out
};

// libcurl calls this once per attempt, on an open connection (TLS included), right before the
// request goes out. A second call within one hop is libcurl's own re-send after a reused
// connection ended without an answer: the first copy may already have been carried out.
int on_prereq(void* user, char*, char*, int, int) {
    auto* a = static_cast<Attempts*>(user);
    if (++a->handed > 1 && a->at_most_once) {
        a->refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this often while a transfer runs, and about once a second while the peer is silent.
int on_progress(void* abandoned, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(abandoned)->load() ? 1 : 0;
}

// libcurl calls this for every header line of every response of a redirect chain: a status line
// starts a new response, so only the final response's headers survive.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Collect*>(user)->response;
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        r->headers.clear();
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r->headers.emplace_back(std::string(name), std::string(value));
    return len;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

bool is_redirect(uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<HttpFailure> check_headers(const wire::HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return HttpFailure{HttpFailure::Kind::InvalidRequest, fmt::format("invalid header value for {}", name)};
        }
        for (unsigned char c : name) {
            if (c <= 0x20 || c == 0x7F || c == ':')
                return HttpFailure{HttpFailure::Kind::InvalidRequest, fmt::format("invalid header name {}", name)};
        }
    }
    return std::nullopt;
}

// The agents of a session may send on different threads at once, and libcurl leaves the locking
// of shared data to its user.
struct HttpAgent::CookieStore {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    CookieStore() {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CookieStore::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CookieStore::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    ~CookieStore() {
        if (share) curl_share_cleanup(share);
    }
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CookieStore*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CookieStore*>(user)->locks[data].unlock();
    }
};

HttpAgent::HttpAgent() : HttpAgent(Options{}) {}

HttpAgent::HttpAgent(Options options) : HttpAgent(std::move(options), nullptr) {}

std::shared_ptr<HttpAgent> HttpAgent::sibling() const {
    return std::shared_ptr<HttpAgent>(new HttpAgent(options_, cookies_));
}

HttpAgent::HttpAgent(Options options, std::shared_ptr<CookieStore> cookies)
    : options_(std::move(options)), cookies_(std::move(cookies)) {
    global_init();
    if (!cookies_) cookies_ = std::make_shared<CookieStore>();
    CURL* h = curl_easy_init();
    handle_ = h;
    if (!h) return;
    // Attached before the cookie engine is switched on, so the handle never keeps a store of its own.
    if (cookies_->share) curl_easy_setopt(h, CURLOPT_SHARE, cookies_->share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A base URL of file:// or any other scheme must not be read, on the first hop or a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by hand (send), each hop checked against the request's origin.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abandoned_);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine on, nothing loaded
    // Sent verbatim; libcurl decodes gzip (and the other three) itself.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, std::string(kAcceptEncoding).c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL honours SSL_CERT_FILE but libcurl sets its own CA path, so hand the file on.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
}

HttpAgent::~HttpAgent() {
    // Detaches the handle from the shared store before this agent's reference to it goes.
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

namespace {

// One request on the wire, as a hop of a redirect chain sees it.
struct Hop {
    std::string method;
    std::string url;
    const std::string* body;  // POST and PUT only
    Delivery delivery;
};

// Scheme, host and port of an absolute URL (the port filled in from the scheme when absent).
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            out = Origin{lower(scheme), lower(host), port};
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// The target as the error shows it: a query (or fragment) may carry a token.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// Sends one hop and reads its whole answer into `response`, within `left`.
std::optional<HttpFailure> perform(CURL* h, const Hop& hop, curl_slist* headers, std::chrono::milliseconds left,
                                   HttpResponse& response) {
    Collect collect{&response};
    Attempts attempts{.at_most_once = hop.delivery == Delivery::AtMostOnce};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &attempts);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));

    if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "DELETE") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        // POST and PUT carry the body, an empty one as Content-Length: 0.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method == "POST" ? nullptr : hop.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
    if (rc != CURLE_OK) {
        if (attempts.refused)
            return HttpFailure{HttpFailure::Kind::NoAnswer, "Connection closed before the answer (not sent again)"};
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        auto kind = HttpFailure::Kind::Transport;
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            kind = HttpFailure::Kind::Timeout;
        } else if (attempts.at_most_once && attempts.handed > 0 && rc != CURLE_ABORTED_BY_CALLBACK) {
            // Once the request was handed to a connection the platform may have carried it out. An
            // abandoned agent (the progress callback) stays a transport failure.
            kind = HttpFailure::Kind::NoAnswer;
        }
        return HttpFailure{kind, std::move(text)};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<uint16_t>(status);
    char* url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
    response.url = url ? url : hop.url;
    return std::nullopt;
}

}  // namespace

HttpResult HttpAgent::send(const HttpRequest& request) {
    if (auto bad = check_headers(request.headers)) return std::unexpected(*bad);
    if (!handle_) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "HTTP client unavailable"});

    std::lock_guard lk(mutex_);
    if (abandoned_) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "HTTP client closed"});
    CURL* h = static_cast<CURL*>(handle_);
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "Name:" with nothing after it tells libcurl to drop the header; "Name;" sends it empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // libcurl would add "Expect: 100-continue" to a large body and wait for the server.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    static const std::string kEmpty;
    Hop hop{request.method, request.url, request.body ? &*request.body : &kEmpty, request.delivery};
    for (int redirects = 0;; ++redirects) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::unexpected(
                HttpFailure{HttpFailure::Kind::Timeout,
                            fmt::format("Operation timed out after {} milliseconds", options_.timeout.count())});
        HttpResponse response;
        if (auto failed = perform(h, hop, headers.get(), left, response)) return std::unexpected(std::move(*failed));

        // libcurl follows nothing by itself: a login answered with 307 would be re-sent, password
        // and session cookie included, to wherever the answer points. Only the origin the request
        // went to may be followed.
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        // Following would send the request again elsewhere, or a GET in its place whose page then
        // reads as the request's answer: the caller judges the redirect itself.
        if (!location || hop.delivery == Delivery::AtMostOnce) return response;
        std::string target = location;
        if (redirects == kMaxRedirects)
            return std::unexpected(HttpFailure{HttpFailure::Kind::Transport,
                                               fmt::format("Maximum ({}) redirects followed", kMaxRedirects)});
        auto from = origin_of(hop.url);
        auto to = origin_of(target);
        if (!from || !to || *from != *to)
            return std::unexpected(HttpFailure{HttpFailure::Kind::RefusedRedirect,
                                               fmt::format("Refused redirect to {}", without_query(target))});
        // As a browser does: 303 asks for a GET, and so do 301 and 302 after a POST; 307 and 308
        // repeat the request as it was.
        if (response.status == 303 || ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body = &kEmpty;
        }
        hop.url = std::move(target);
    }
}

ConsumedResponse http_consume_logged(const HttpResponse& response, const wire::BodySecrets& body_secrets,
                                     const BeforeLine& before_line) {
    ConsumedResponse out;
    out.status = response.status;
    out.headers.reserve(response.headers.size());
    for (const auto& [name, value] : response.headers) out.headers.emplace_back(lower(name), value);
    if (!response.body_unreadable && is_valid_utf8(response.body)) out.body = response.body;
    if (before_line) before_line(out);
    wire::log_http_rx(out.status, out.headers, out.body, body_secrets);
    return out;
}

std::string url_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace kelvix::net
