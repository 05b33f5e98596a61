// libcurl, loaded on first use: only the actions that talk to the account
// service pay for the library and the thirty others it pulls in.
#pragma once

#include <curl/curl.h>
#include <string>

#include "platform/result.h"

namespace brenvik {

struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU* handle, CURLUPart what, const char* part, unsigned int flags);
    const char* (*url_strerror)(CURLUcode code);
    void (*url_cleanup)(CURLU* handle);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    curl_version_info_data* (*version_info)(CURLversion stamp);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
    CURLSHcode (*share_cleanup)(CURLSH* share);
};

// The loaded library, initialised once, or the loader's failure when it cannot be loaded.
Result<const CurlApi*> curlApi();

}  // namespace brenvik
