#include "net/web_libraries.h"

#include <dlfcn.h>

namespace vkt::net {
namespace {

// The libraries by the names of the ABI the headers describe (Debian's packages libcurl4 and
// libmicrohttpd12 install them), kept loaded to the end of the process.
template <class Table>
Result<const Table*> Bind(const char* soname,
                          void (*fill)(void* lib, Table&, const char*& missing)) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return MakeError(std::string("cannot load ") + soname + ": " + dlerror());
  static Table table;
  const char* missing = nullptr;
  fill(lib, table, missing);
  if (missing) return MakeError(std::string("cannot load ") + soname + ": it has no " + missing);
  return &table;
}

#define VKT_BIND(name)                                                 \
  table.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  if (!table.name && !missing) missing = #name;

}  // namespace

Result<const Curl*> LoadCurl() {
  static const Result<const Curl*> loaded =
      Bind<Curl>("libcurl.so.4",
                 [](void* lib, Curl& table, const char*& missing) { VKT_CURL_FUNCTIONS(VKT_BIND) });
  return loaded;
}

Result<const Microhttpd*> LoadMicrohttpd() {
  static const Result<const Microhttpd*> loaded = Bind<Microhttpd>(
      "libmicrohttpd.so.12",
      [](void* lib, Microhttpd& table, const char*& missing) { VKT_MHD_FUNCTIONS(VKT_BIND) });
  return loaded;
}

}  // namespace vkt::net
