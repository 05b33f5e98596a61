#include "platform/curl_api.h"

#include <dlfcn.h>
#include <mutex>

namespace brenvik {

namespace {

template <typename Function>
bool bind(void* library, const char* name, Function* slot, std::string* error) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        *error = std::string("libcurl: missing ") + name;
        return false;
    }
    *slot = reinterpret_cast<Function>(symbol);
    return true;
}

bool load(CurlApi* api, std::string* error) {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        *error = why != nullptr ? why : "libcurl.so.4 cannot be loaded";
        return false;
    }
    bool ok = bind(library, "curl_global_init", &api->global_init, error) &&
              bind(library, "curl_url", &api->url, error) &&
              bind(library, "curl_url_set", &api->url_set, error) &&
              bind(library, "curl_url_strerror", &api->url_strerror, error) &&
              bind(library, "curl_url_cleanup", &api->url_cleanup, error) &&
              bind(library, "curl_easy_init", &api->easy_init, error) &&
              bind(library, "curl_easy_setopt", &api->easy_setopt, error) &&
              bind(library, "curl_easy_perform", &api->easy_perform, error) &&
              bind(library, "curl_easy_getinfo", &api->easy_getinfo, error) &&
              bind(library, "curl_easy_cleanup", &api->easy_cleanup, error) &&
              bind(library, "curl_easy_strerror", &api->easy_strerror, error) &&
              bind(library, "curl_slist_append", &api->slist_append, error) &&
              bind(library, "curl_slist_free_all", &api->slist_free_all, error) &&
              bind(library, "curl_version_info", &api->version_info, error) &&
              bind(library, "curl_share_init", &api->share_init, error) &&
              bind(library, "curl_share_setopt", &api->share_setopt, error) &&
              bind(library, "curl_share_cleanup", &api->share_cleanup, error);
    if (ok && api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        *error = "libcurl: global initialisation failed";
        ok = false;
    }
    return ok;
}

}  // namespace

const CurlApi* curlApi(std::string* error) {
    static CurlApi api{};
    static std::string loadError;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] { loaded = load(&api, &loadError); });
    if (!loaded) {
        *error = loadError;
        return nullptr;
    }
    return &api;
}

}  // namespace brenvik
