#pragma once
// What `vkt login` was asked to do, as the command line gave it.

#include <string>

#include "base/wiped.h"

namespace vkt::agent {

struct LoginOptions {
  std::string authServer;    // a user login falls back to the one remembered in config.json
  Wiped<std::string> token;  // none for a browser login or with noAuth
  std::string user;          // the user to enrol
  std::string host;          // the machine to enrol instead of a user
  bool rsaCert = false;      // RSA keys and certificates instead of ECDSA for TLS
  bool noRedirect = false;   // print the browser login's URL, open no browser
  bool encryptKey = false;   // passphrase-protected private keys
  bool noAuth = false;       // no token needed
};

}  // namespace vkt::agent
