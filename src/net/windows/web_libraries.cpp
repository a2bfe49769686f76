#include "net/web_libraries.h"

namespace vkt::net {

// The Windows build links both libraries in: the tables hold their functions' addresses.
#define VKT_BIND(name) table.name = &::name;

Result<const Curl*> LoadCurl() {
  static const Curl table = [] {
    Curl table;
    VKT_CURL_FUNCTIONS(VKT_BIND)
    return table;
  }();
  return &table;
}

Result<const Microhttpd*> LoadMicrohttpd() {
  static const Microhttpd table = [] {
    Microhttpd table;
    VKT_MHD_FUNCTIONS(VKT_BIND)
    return table;
  }();
  return &table;
}

}  // namespace vkt::net
