#pragma once
// The two libraries that only the login roads need, libcurl (the Auth Server's HTTPS) and
// libmicrohttpd (the browser login's loopback server), bound when first used: a `vkt ssh` maps
// neither them nor the dozen libraries they bring (GnuTLS, Kerberos, LDAP, ...), which would
// make up most of its memory and start-up time. Where the libraries are linked in (Windows),
// binding costs nothing.

#include <curl/curl.h>
#include <microhttpd.h>

#include "base/result.h"

namespace vkt::net {

// The functions vkt calls, each by its own name: a new call is a new line here.
#define VKT_CURL_FUNCTIONS(X) \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_setopt)         \
  X(curl_easy_perform)        \
  X(curl_easy_getinfo)        \
  X(curl_easy_strerror)       \
  X(curl_easy_cleanup)        \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_url)                 \
  X(curl_url_set)             \
  X(curl_url_get)             \
  X(curl_url_strerror)        \
  X(curl_url_cleanup)         \
  X(curl_free)

#define VKT_MHD_FUNCTIONS(X)         \
  X(MHD_start_daemon)                \
  X(MHD_stop_daemon)                 \
  X(MHD_get_connection_info)         \
  X(MHD_get_connection_values)       \
  X(MHD_lookup_connection_value)     \
  X(MHD_create_response_from_buffer) \
  X(MHD_add_response_header)         \
  X(MHD_queue_response)              \
  X(MHD_destroy_response)

#define VKT_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
struct Curl {
  VKT_CURL_FUNCTIONS(VKT_LIBRARY_MEMBER)
};
struct Microhttpd {
  VKT_MHD_FUNCTIONS(VKT_LIBRARY_MEMBER)
};
#undef VKT_LIBRARY_MEMBER

// Each library's functions, bound on the first call (any thread); later calls return the same
// table or the same error, which names the library and why it could not be loaded.
Result<const Curl*> LoadCurl();
Result<const Microhttpd*> LoadMicrohttpd();

}  // namespace vkt::net
