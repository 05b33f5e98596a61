#include "platform/https.h"

#include "platform/ascii.h"
#include "platform/curl_api.h"
#include "platform/openssl_api.h"

#include <cctype>
#include <memory>
#include <mutex>

namespace brenvik {

std::string percentEncode(std::string_view text, std::string_view keep) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            appendHexByte(out, c, HexCase::Upper);
        }
    }
    return out;
}

namespace {

constexpr long connectTimeoutSeconds = 30;
// No answer of the service comes near this; a larger one is not read into memory.
constexpr size_t maxAnswerBytes = 16 * 1024 * 1024;

// The system trust store, parsed once per process: every request gets a new
// handle and TLS context, but parsing the whole bundle for each one costs more
// CPU than the rest of a request.
X509_STORE* systemTrustStore(const CryptoApi* crypto) {
    static X509_STORE* store = [crypto] {
        X509_STORE* loaded = crypto->X509_STORE_new();
        Result<const CurlApi*> curl = curlApi();
        const curl_version_info_data* info =
            curl.ok() ? (*curl)->version_info(CURLVERSION_NOW) : nullptr;
        bool ok = false;
        if (loaded != nullptr && info != nullptr && info->cainfo != nullptr) {
            ok = crypto->X509_STORE_load_file(loaded, info->cainfo) == 1;
        } else if (loaded != nullptr && info != nullptr && info->capath != nullptr) {
            ok = crypto->X509_STORE_load_path(loaded, info->capath) == 1;
        } else if (loaded != nullptr) {
            ok = crypto->X509_STORE_set_default_paths(loaded) == 1;
        }
        if (!ok) {
            crypto->X509_STORE_free(loaded);
            return static_cast<X509_STORE*>(nullptr);
        }
        return loaded;
    }();
    return store;
}

// libcurl has loaded OpenSSL by now: these loads only look its entry points up.
CURLcode useSystemTrustStore(CURL*, void* sslContext, void*) {
    Result<const CryptoApi*> cryptoLoaded = cryptoApi();
    Result<const SslApi*> sslLoaded = sslApi();
    if (!cryptoLoaded.ok() || !sslLoaded.ok()) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    const CryptoApi* crypto = *cryptoLoaded;
    const SslApi* ssl = *sslLoaded;
    X509_STORE* store = systemTrustStore(crypto);
    if (store == nullptr || crypto->X509_STORE_up_ref(store) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    ssl->SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

// The trust-store hook hands libcurl's TLS context to OpenSSL 3 functions: with any
// other TLS library (or another OpenSSL) it would hand them something else. Asked once;
// the reason no request can be made, or empty.
const std::string& trustHookUnusable(const CurlApi* curl) {
    static const std::string reason = [curl] {
        const curl_version_info_data* info = curl->version_info(CURLVERSION_NOW);
        const char* tls = info != nullptr ? info->ssl_version : nullptr;
        if (tls != nullptr && curlTlsIsOpenSsl3(tls)) {
            return std::string();
        }
        return "libcurl's TLS library is " + (tls != nullptr ? std::string(tls) : "none") +
               ", not OpenSSL 3: the system trust store cannot be used";
    }();
    return reason;
}

// One share for the whole run: every request gets a fresh handle, but they all
// draw on one connection cache, one TLS session cache and one DNS cache, so a
// run talks to the service over one connection instead of one per request.
// Requests may come from a worker thread (browser sign-on): each kind of shared
// data has its own lock.
struct RunShare {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<RunShare*>(user)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
    static_cast<RunShare*>(user)->locks[data].unlock();
}

// The run's share, or nullptr when libcurl cannot make one: the requests then
// work as before, each on its own connection. Neither it nor its locks are
// ever freed: a request may still run on another thread when the run ends.
CURLSH* runShare(const CurlApi* curl) {
    static RunShare& shared = *new RunShare;
    static std::once_flag once;
    std::call_once(once, [curl] {
        CURLSH* share = curl->share_init();
        if (share == nullptr) {
            return;
        }
        auto set = curl->share_setopt;
        bool ok = set(share, CURLSHOPT_LOCKFUNC, lockShared) == CURLSHE_OK &&
                  set(share, CURLSHOPT_UNLOCKFUNC, unlockShared) == CURLSHE_OK &&
                  set(share, CURLSHOPT_USERDATA, &shared) == CURLSHE_OK &&
                  set(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                  set(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                  set(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
        if (!ok) {
            curl->share_cleanup(share);
            return;
        }
        shared.share = share;
    });
    return shared.share;
}

// The body as it arrives, refused past maxAnswerBytes.
struct BodySink {
    std::string* body;
    bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t bytes = size * count;
    if (bytes > maxAnswerBytes - sink->body->size()) {
        sink->tooLarge = true;
        return 0;  // curl ends the transfer with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

struct CurlDeleter {
    const CurlApi* api;
    void operator()(CURL* h) const { api->easy_cleanup(h); }
    void operator()(curl_slist* l) const { api->slist_free_all(l); }
    void operator()(CURLU* u) const { api->url_cleanup(u); }
};

}  // namespace

bool curlTlsIsOpenSsl3(std::string_view sslVersion) {
    // A library built with several names the one in use first, the others in brackets.
    return sslVersion.substr(0, 10) == "OpenSSL/3.";
}

Result<> checkRequestForm(const HttpRequest& request) {
    Result<const CurlApi*> loaded = curlApi();
    if (!loaded.ok()) {
        return fail(loaded.error());
    }
    const CurlApi* curl = *loaded;
    std::unique_ptr<CURLU, CurlDeleter> url(curl->url(), CurlDeleter{curl});
    if (!url) {
        return fail("out of memory");
    }
    CURLUcode rc = curl->url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
    if (rc != CURLUE_OK) {
        return fail("parse \"" + request.url + "\": " + curl->url_strerror(rc));
    }
    for (const auto& [name, value] : request.headers) {
        // curl would send CR or LF in a value as extra header lines.
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            return fail("net/http: invalid header field value for \"" + name + "\"");
        }
    }
    return {};
}

HttpResponse httpSend(const HttpRequest& request) {
    HttpResponse response;
    if (Result<> formed = checkRequestForm(request); !formed.ok()) {
        response.failure = HttpFailure::CannotForm;
        response.error = formed.error();
        return response;
    }
    // Loaded: the form check above has loaded it.
    const CurlApi* curl = *curlApi();
    // Never a request without the trust store: it would go out unverified, or crash.
    if (const std::string& unusable = trustHookUnusable(curl); !unusable.empty()) {
        response.failure = HttpFailure::SendFailed;
        response.error = request.method + " \"" + request.url + "\": " + unusable;
        return response;
    }
    // curl writes into the error buffer until the handle is cleaned up: it
    // must outlive the handle, so it is declared first.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    BodySink sink{&response.body};
    std::unique_ptr<CURL, CurlDeleter> handle(curl->easy_init(), CurlDeleter{curl});
    if (!handle) {
        response.failure = HttpFailure::CannotForm;
        response.error = "cannot make an HTTP client";
        return response;
    }
    CURL* h = handle.get();

    curl_slist* list = nullptr;
    // Only the headers the caller names: drop curl's default Accept and Expect.
    list = curl->slist_append(list, "Accept:");
    list = curl->slist_append(list, "Expect:");
    for (const auto& [name, value] : request.headers) {
        // "name;" sends an empty value; "name:" would remove the header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl->slist_append(list, line.c_str());
    }
    std::unique_ptr<curl_slist, CurlDeleter> headers(list, CurlDeleter{curl});

    auto set = curl->easy_setopt;
    if (CURLSH* share = runShare(curl)) {
        set(h, CURLOPT_SHARE, share);
    }
    set(h, CURLOPT_URL, request.url.c_str());
    set(h, CURLOPT_HTTPHEADER, headers.get());
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    set(h, CURLOPT_PROTOCOLS_STR, "https,http");
    set(h, CURLOPT_ERRORBUFFER, errorBuffer);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (CURLcode hooked = set(h, CURLOPT_SSL_CTX_FUNCTION, useSystemTrustStore);
        hooked != CURLE_OK) {
        response.failure = HttpFailure::SendFailed;
        response.error = request.method + " \"" + request.url +
                         "\": the system trust store cannot be set: " + curl->easy_strerror(hooked);
        return response;
    }
    // A declared length above the bound stops the answer before its body.
    set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswerBytes));
    set(h, CURLOPT_WRITEFUNCTION, collectBody);
    set(h, CURLOPT_WRITEDATA, &sink);
    if (request.method == "POST") {
        set(h, CURLOPT_POST, 1L);
        set(h, CURLOPT_POSTFIELDS, request.body.data());
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        set(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl->easy_perform(h);
    curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (rc != CURLE_OK) {
        std::string detail = errorBuffer[0] ? errorBuffer : curl->easy_strerror(rc);
        if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            detail = "the answer is larger than 16 MiB";
        }
        // An answer whose status line arrived but whose body broke off is a read failure.
        response.failure = response.status > 0 ? HttpFailure::ReadFailed : HttpFailure::SendFailed;
        response.nameUnresolved = rc == CURLE_COULDNT_RESOLVE_HOST;
        response.error = request.method + " \"" + request.url + "\": " + detail;
    }
    return response;
}

}  // namespace brenvik
