/*
 * Fills a table of function pointers from libcurl's shared library at run time and runs its global
 * initialisation; callers reach it through curlApi, which hands load to loadOnce.
 */
#include "platform/curl_api.h"

#include "platform/library.h"

namespace brenvik {

namespace {

Result<> load(CurlApi* api) {
    Library curl("libcurl.so.4");
    // The chain stops at the first name that does not bind, so error() is read with no later bind
    // in between.
    bool ok = curl.bind("curl_global_init", &api->global_init) &&
              curl.bind("curl_url", &api->url) && curl.bind("curl_url_set", &api->url_set) &&
              curl.bind("curl_url_strerror", &api->url_strerror) &&
              curl.bind("curl_url_cleanup", &api->url_cleanup) &&
              curl.bind("curl_easy_init", &api->easy_init) &&
              curl.bind("curl_easy_setopt", &api->easy_setopt) &&
              curl.bind("curl_easy_perform", &api->easy_perform) &&
              curl.bind("curl_easy_getinfo", &api->easy_getinfo) &&
              curl.bind("curl_easy_cleanup", &api->easy_cleanup) &&
              curl.bind("curl_easy_strerror", &api->easy_strerror) &&
              curl.bind("curl_slist_append", &api->slist_append) &&
              curl.bind("curl_slist_free_all", &api->slist_free_all) &&
              curl.bind("curl_version_info", &api->version_info) &&
              curl.bind("curl_share_init", &api->share_init) &&
              curl.bind("curl_share_setopt", &api->share_setopt) &&
              curl.bind("curl_share_cleanup", &api->share_cleanup);
    if (!ok) {
        return fail(curl.error());
    }
    // This goes through a pointer bound above, so it has to follow the check of ok. libcurl wants
    // its global initialisation done before its other functions are used.
    if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return fail("libcurl: global initialisation failed");
    }
    return {};
}

}  // namespace

Result<const CurlApi*> curlApi() {
    return loadOnce<CurlApi, load>();
}

}  // namespace brenvik
