/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or an HttpError. A
 * transport owns a pool of easy handles and a share object holding DNS and TLS session data; send
 * borrows one handle, runs one or more transfers on it and gives it back. During a transfer the
 * header and body callbacks fill a Transfer, and when they refuse data they set a flag there that
 * transfer_error later reads. With a resolver configured, send looks up each hop's host and
 * follows redirects in its own loop; otherwise libcurl does both. Global library set-up must come
 * before any of this.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <ares.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/ssl.h>

#include "cli/client/dns.hpp"
#include "cli/client/http.hpp"
#include "cli/client/tls.hpp"

namespace cli::client {

// Safe to call from several threads: call_once runs the set-up a single time, and callers arriving
// meanwhile wait until it has finished.
void init_transport() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Also initialises OpenSSL; nothing may open a connection before this.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ares_library_init(ARES_LIB_INIT_ALL);
    });
}

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    // The cast matters: tolower is undefined for negative values, which a plain char holding a
    // non-ASCII byte can have.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// What one transfer collects.
struct Transfer {
    std::uint16_t status = 0;
    bool saw_status = false;
    bool bad_header = false;
    bool too_large = false;
    // Largest body size on_body accepts, in bytes; send sets it for each hop.
    std::uint64_t limit = 0;
    HeaderList headers;
    std::string body;
    // Borrowed, not owned: send opens the file and its Release guard closes it.
    std::FILE* upload = nullptr;
};

// libcurl passes one complete header line per call, without a terminating null. Returning anything
// other than the full length makes the transfer fail, which is how a bad header stops it. For
// example, "Location:  /x \r\n" is stored as name "Location" and value "/x".
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim 1xx answer): keep only the last one.
        t->headers.clear();
        t->saw_status = true;
        return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // The blank line that ends the header block is no header, yet its length must be returned or
    // libcurl would abort.
    if (line.empty())
        return len;
    const auto colon = line.find(':');
    // A line without a colon, or with nothing before it such as ":x", ends the transfer as an
    // invalid header.
    if (colon == std::string_view::npos || colon == 0) {
        t->bad_header = true;
        return 0;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (!valid_header_name(name) || !valid_header_value(value)) {
        t->bad_header = true;
        return 0;
    }
    t->headers.push_back({std::string(name), std::string(value)});
    return len;
}

// Adds up what has really arrived, after libcurl has undone any content encoding, so a small
// compressed answer cannot unpack past the limit. With a limit of 100 and 90 bytes held, 10 more
// are taken and 11 are refused.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->body.size() + len > t->limit) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

// A result of 0 tells libcurl the upload is complete, so a read error must be told apart from the
// end of the file; otherwise a failing disk would look like a short but finished body.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t got = std::fread(buffer, 1, size * n, t->upload);
    if (got == 0 && std::ferror(t->upload))
        return CURL_READFUNC_ABORT;
    return got;
}

// libcurl calls this while it prepares a new TLS connection, so a reused connection does not come
// here. The store stays owned by the SSL_CTX, and the anchors are added to whatever it already
// contains.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto* anchors = static_cast<const TrustAnchors*>(user);
    anchors->add_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
    return CURLE_OK;
}

// Owns a libcurl string list, for headers and for resolve entries alike. libcurl keeps only the
// pointer it is given, so the object must outlive the transfer, and copying it would free the same
// list twice.
struct HeaderSlist {
    curl_slist* list = nullptr;
    ~HeaderSlist() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// The host and port that a URL connects to, for handing resolved addresses to libcurl.
bool url_host_port(const std::string& url, std::string& host, std::string& port) {
    CURLU* u = curl_url();
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* h = nullptr;
    char* p = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        host = h;
        port = p;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    // Reached on success and failure alike; curl_free accepts the null pointers left when parsing
    // stopped early.
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(u);
    return ok;
}

} // namespace

struct Transport::Impl {
    TransportOptions options;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so DNS and TLS session
    // access do not block each other.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    // Handles not in use, guarded by pool_mutex. A handle is either in here or lent to exactly one
    // send call, as an easy handle must not be used by two threads at once.
    std::vector<CURL*> idle;

    // The access mode is ignored: readers take the mutex exclusively too, which lets unlock work
    // without knowing the mode.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    // Creates a new handle when none is idle, so the pool grows to the highest number of
    // simultaneous sends. The lock is released before curl_easy_init, whose null result on failure
    // is left for send to check.
    CURL* borrow() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    // The handle returns with its old options still set; send resets it before each transfer.
    void give_back(CURL* h) {
        std::lock_guard lock(pool_mutex);
        idle.push_back(h);
    }
};

Transport::Transport(TransportOptions options) : impl_(std::make_unique<Impl>()) {
    init_transport();
    impl_->options = std::move(options);
    impl_->share = curl_share_init();
    // The lock callbacks and their user pointer are in place before any handle uses the share.
    // Impl lives on the heap, so the address given to libcurl stays valid wherever the Transport
    // object itself is.
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Connections are not shared: libcurl does not support one connection cache used by concurrent
    // threads. Each pooled handle keeps its own connections alive instead, and the last handle given
    // back is the next one lent, so sequential requests keep using one connection.
}

Transport::~Transport() {
    // Handles go first, since curl_share_cleanup refuses to free a share that is still in use by a
    // handle. No send may be running, because a lent handle is missing from idle.
    for (CURL* h : impl_->idle)
        curl_easy_cleanup(h);
    curl_share_cleanup(impl_->share);
}

namespace {

// The error of a failed transfer.
HttpError transfer_error(CURLcode rc, const char* errbuf, const Transfer& t, long status,
                         const std::string& url, std::uint64_t limit) {
    // libcurl writes a detailed message to errbuf for many failures but not for all; the generic
    // text of the code stands in when it is empty.
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The flags are tested before the code because a callback that refuses data surfaces as
    // CURLE_WRITE_ERROR, which the switch below would report as a body cut short.
    if (t.bad_header)
        return HttpError::request(url).caused_by("invalid HTTP header parsed");
    // Two ways to the same error: on_body counted too many bytes, or libcurl saw a declared length
    // above CURLOPT_MAXFILESIZE_LARGE before reading the body.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return HttpError::body(url).caused_by(
            fmt::format("response body is larger than the limit of {} bytes", limit));
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HttpError::request(url).caused_by(cause).connect();
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::request(url).caused_by(cause).timeout();
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError::redirect(url).caused_by(cause);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpError::builder(url).caused_by(cause);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
        // Failing once the final answer's status line has arrived means its body was cut short.
        if (t.saw_status && status != 0)
            return HttpError::body(url).caused_by(cause);
        return HttpError::request(url).caused_by(cause);
    default:
        return HttpError::request(url).caused_by(cause);
    }
}

// "scheme://host:port" of a URL, for telling whether a redirect leaves the origin.
std::string origin_of(const std::string& url) {
    std::string host, port;
    if (!url_host_port(url, host, port))
        return {};
    return url.substr(0, url.find(':')) + "://" + host + ":" + port;
}

// Other 3xx answers, such as 304, are ordinary responses and are handed to the caller.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

std::expected<Response, HttpError> Transport::send(const Request& request) const {
    // An error noted while the request was being built is reported here, before a file is opened
    // or a handle borrowed.
    if (request.error())
        return std::unexpected(*request.error());
    if (!starts_with_ci(request.url(), "http://") && !starts_with_ci(request.url(), "https://"))
        return std::unexpected(HttpError::builder(request.url()).caused_by("URL scheme is not allowed"));

    const TransportOptions& opt = impl_->options;
    std::FILE* upload = nullptr;
    long long upload_size = 0;
    if (request.body_path()) {
        upload = std::fopen(request.body_path()->c_str(), "rb");
        if (upload == nullptr)
            return std::unexpected(
                HttpError::body(request.url())
                    .caused_by(fmt::format("{} (os error {})", std::strerror(errno), errno)));
        // Seeking to the end finds the length and leaves the position there; each hop rewinds
        // before it sends.
        std::fseek(upload, 0, SEEK_END);
        upload_size = std::ftell(upload);
    }
    CURL* h = impl_->borrow();
    // Declared before the null check and outside the loop, so every later return gives the handle
    // back and closes the file. Both members may be null.
    struct Release {
        Impl* impl;
        CURL* handle;
        std::FILE* file;
        ~Release() {
            if (handle)
                impl->give_back(handle);
            if (file)
                std::fclose(file);
        }
    } release{impl_.get(), h, upload};
    if (h == nullptr)
        return std::unexpected(
            HttpError::builder(request.url()).caused_by("the HTTP library could not start a request"));

    // With custom name servers redirects are followed here, so that every hop's host is resolved
    // through them; otherwise libcurl follows them itself. Either way at most ten, and the credentials
    // never go to another origin.
    std::string url = request.url();
    std::string method = request.method();
    // A body that is present but empty still counts as a body.
    bool with_body = request.body_bytes() || upload;
    bool with_auth = true;
    for (int hop = 0;; ++hop) {
        // Fresh for each hop, so headers, body and flags of a redirect answer do not leak into the
        // next one.
        Transfer t;
        t.limit = opt.max_body_bytes;
        t.upload = upload;
        // An earlier hop may have read the file to its end, and a 307 or 308 sends it again.
        if (upload)
            std::fseek(upload, 0, SEEK_SET);

        HeaderSlist headers;
        // Once with_auth is false the default credentials stay behind. The name is compared
        // exactly, including case.
        for (const Header& hd : opt.default_headers)
            if (with_auth || hd.name != "Authorization")
                headers.add(hd.name + ": " + hd.value);
        // In libcurl's list "X:" removes header X while "X;" sends it without a value, hence the
        // semicolon for empty values.
        for (const Header& hd : request.headers())
            headers.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
        if (with_body && !request.has_header("Content-Type"))
            headers.add("Content-Type:"); // no made-up form content type
        headers.add("Expect:");           // no extra round trip before a large body

        HeaderSlist resolve;
        if (opt.resolver) {
            std::string host, port;
            // An IP address needs no lookup, and a URL that cannot be parsed is left for libcurl
            // to reject.
            if (url_host_port(url, host, port) && !is_ip_address(host)) {
                auto addresses = opt.resolver->resolve(host);
                if (!addresses)
                    return std::unexpected(HttpError::request(url)
                                               .caused_by(fmt::format("dns error: {}", addresses.error()))
                                               .connect());
                std::string entry = host + ":" + port + ":";
                for (std::size_t i = 0; i < addresses->size(); ++i) {
                    const std::string& a = (*addresses)[i];
                    entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
                }
                resolve.add(entry);
            }
        }

        // Clears the options of the previous use but keeps live connections and the share, so
        // everything below must be set again on each hop.
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps libcurl from using signals for its timeouts, which does not work with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // libcurl follows redirects only without a resolver, because it would look up the next
        // host by its own means. CURLOPT_MAXREDIRS has an effect in that case alone; the loop
        // counts hops itself.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt.resolver || !opt.follow_redirects ? 0L : 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        // Without a user agent of our own none is sent.
        if (!opt.user_agent.empty())
            curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
        // Applies to one curl_easy_perform, so when redirects are followed in this loop each hop
        // starts with the full time.
        if (opt.timeout)
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout->count()));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_body_bytes));
        if (opt.extra_roots) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, opt.extra_roots.get());
        }
        if (resolve.list)
            curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);

        // CURLOPT_UPLOAD implies PUT, so other methods are named explicitly. Announcing the size
        // lets the body go out with a Content-Length.
        if (with_body && upload) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_upload);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_size));
            if (method != "PUT")
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (with_body) {
            // libcurl does not copy POSTFIELDS; the bytes belong to the request, which outlives
            // the transfer. The explicit size keeps bodies containing null bytes whole.
            const std::string& body = *request.body_bytes();
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            if (method != "POST")
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            // A custom method named HEAD would leave libcurl waiting for a body that such an
            // answer does not carry.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // This string and the redirect URL belong to the handle and vanish with its next use, so
        // both are copied at once.
        char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        std::string final_url = effective ? effective : url;
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        std::string next = location ? location : "";
        // The handle must not point at this hop's buffers once it is used again.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);

        if (rc != CURLE_OK)
            return std::unexpected(transfer_error(rc, errbuf, t, status, final_url, opt.max_body_bytes));

        // Only for redirects not left to libcurl. A redirect status without a target, or with
        // following switched off, is returned as a normal response.
        if (opt.resolver && opt.follow_redirects && is_redirect(status) && !next.empty()) {
            // Hops count from 0, so ten redirects are followed and the answer to the eleventh
            // request is refused if it redirects again.
            if (hop >= 10)
                return std::unexpected(
                    HttpError::redirect(final_url).caused_by("Maximum (10) redirects followed"));
            if (!starts_with_ci(next, "http://") && !starts_with_ci(next, "https://"))
                return std::unexpected(
                    HttpError::redirect(final_url).caused_by("redirect to a scheme that is not "
                                                             "allowed"));
            // A POST answered 302 continues as GET without a body, whereas a PUT answered 302, or
            // anything answered 307 or 308, is repeated with its method and body.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                with_body = false;
            }
            // Compared before url is overwritten. The flag is never set back, so a chain from A to
            // B and back to A stays without the default credentials.
            if (origin_of(next) != origin_of(url))
                with_auth = false;
            url = std::move(next);
            continue;
        }

        // Any status, 404 and 500 included, is a success at this level; judging it is up to the
        // caller.
        Response response;
        response.status = static_cast<std::uint16_t>(status);
        response.headers = std::move(t.headers);
        response.body = std::move(t.body);
        response.url = std::move(final_url);
        return response;
    }
}

} // namespace cli::client
