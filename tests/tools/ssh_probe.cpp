// Drives the SSH engine from the command line for the interop tests and the throughput
// benchmark: connect (directly or through a jump host), authenticate with a user certificate,
// accept only host certificates signed by the given CA, run a command and pass its streams on.
//
//   ssh_probe --addr HOST:PORT --user U --key KEY --cert KEY-cert.pub --host-ca CA.pub
//             [--jump HOST:PORT] [--kex A] [--cipher A] [--mac A] [--host-key-alg A]
//             [--rekey-bytes N] [--sha256] [--stdin] [--pty] [--info] [--shell] [COMMAND]
//
// Exit status: the remote command's, 255 when connecting fails (the error on standard error).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/host_port.h"
#include "ssh/authorized_keys.h"
#include "ssh/cert_checker.h"
#include "ssh/certificate.h"
#include "ssh/client.h"
#include "ssh/keys.h"
#include "ssh_client/fd_streams.h"

namespace ssh = vkt::ssh;

namespace {

// An empty string stands for an option that was not given, so `--kex ""` acts like no --kex at
// all. Parse fills this in once, and the functions after it only read it.
struct Options {
  std::string addr, jump, user, key, cert, hostCa, command;
  std::string kex, cipher, mac, hostKeyAlg;
  // Handed to the client configuration even when it is 0, unlike the algorithm names, which are
  // passed on only when set.
  uint64_t rekeyBytes = 0;
  bool sha256 = false, stdinOn = false, pty = false, info = false, shell = false;
};

// Thrown rather than exiting on the spot: main's locals (connections, sessions) are destroyed on
// the way out, so their threads are joined before the process ends.
struct Failure {
  std::string text;
};

// Callers rely on this not returning: they use a result right after the check that would have
// failed.
[[noreturn]] void Fail(const std::string& text) { throw Failure{text}; }

// Reads the whole file in binary mode. An empty file gives an empty string: inserting nothing sets
// the fail bit of `s`, which str() does not look at.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Fail("cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Throws Failure for a missing value, a surplus word or an absent required option, before any file
// is read or connection opened.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps `i` onto the value, so the loop's own ++i then moves past it. The next word is taken
    // whatever it looks like: in `--user --key k` the user becomes "--key".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value for " + a);
      return argv[++i];
    };
    // A word that matches no option becomes the command, but only once. A command with arguments
    // must therefore come as one shell word, as in 'ls -l'; a separate -l would fail as
    // unexpected.
    if (a == "--addr")
      o.addr = value();
    else if (a == "--jump")
      o.jump = value();
    else if (a == "--user")
      o.user = value();
    else if (a == "--key")
      o.key = value();
    else if (a == "--cert")
      o.cert = value();
    else if (a == "--host-ca")
      o.hostCa = value();
    else if (a == "--kex")
      o.kex = value();
    else if (a == "--cipher")
      o.cipher = value();
    else if (a == "--mac")
      o.mac = value();
    else if (a == "--host-key-alg")
      o.hostKeyAlg = value();
    else if (a == "--rekey-bytes")
      o.rekeyBytes = std::stoull(value());
    else if (a == "--sha256")
      o.sha256 = true;
    else if (a == "--stdin")
      o.stdinOn = true;
    else if (a == "--pty")
      o.pty = true;
    else if (a == "--info")
      o.info = true;
    else if (a == "--shell")
      o.shell = true;
    else if (o.command.empty())
      o.command = a;
    else
      Fail("unexpected argument " + a);
  }
  // The jump host, the algorithm names and the command may be left out; the user certificate and
  // the host CA may not, since LoadSigner and HostCheck need them.
  if (o.addr.empty() || o.user.empty() || o.key.empty() || o.cert.empty() || o.hostCa.empty()) {
    Fail(
        "usage: ssh_probe --addr HOST:PORT --user U --key KEY --cert CERT --host-ca CA.pub "
        "[COMMAND]");
  }
  return o;
}

// Builds the user's signer in two halves: the private key from its PEM file, then the certificate
// from its one-line public form. NewCertSigner joins them, so a failure in either file ends the
// probe before it connects.
std::shared_ptr<const ssh::Signer> LoadSigner(const Options& o) {
  std::string pem = ReadFile(o.key);
  // The memory BIO reads `pem` in place and does not copy it, so `pem` has to outlive it;
  // declaring the string first ensures that.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // With neither a callback nor a passphrase given, OpenSSL asks on the terminal when the key is
  // encrypted, which would stall an unattended run.
  vkt::PKeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) Fail("cannot parse private key " + o.key);
  auto signer = ssh::NewSignerFromKey(std::move(pkey));
  if (!signer) Fail(signer.error().message);
  auto line = ssh::ParseAuthorizedKey(ReadFile(o.cert));
  if (!line) Fail(line.error().message);
  // The parsed line gives only a general public key. Writing it back to its wire form and parsing
  // that again gives the Certificate that NewCertSigner takes; a plain public key in the file is
  // meant to fail here.
  auto cert = ssh::ParseCertificate(line->key->Marshal());
  if (!cert) Fail(cert.error().message);
  auto certSigner = ssh::NewCertSigner(std::shared_ptr<const ssh::Certificate>(std::move(*cert)),
                                       std::move(*signer));
  if (!certSigner) Fail(certSigner.error().message);
  return std::shared_ptr<const ssh::Signer>(std::move(*certSigner));
}

// Builds the callback that decides on host certificates. The address is ignored, so one CA vouches
// for the jump host and the target alike.
ssh::HostKeyCallback HostCheck(const Options& o) {
  auto ca = ssh::ParseAuthorizedKey(ReadFile(o.hostCa));
  if (!ca) Fail(ca.error().message);
  // Shared ownership lets the lambda below keep the CA key alive after this function has returned.
  std::shared_ptr<const ssh::PublicKey> caKey(std::move(ca->key));
  ssh::CertChecker checker;
  checker.isHostAuthority = [caKey](const ssh::PublicKey& authority, const std::string&) {
    return ssh::KeysEqual(authority, *caKey);
  };
  return checker.Callback();
}

// Hashes the output instead of printing it, for checking large transfers.
class Sha256Sink {
 public:
  Sha256Sink() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  // Has the shape of an output sink, so it returns a Status, here always success. The lock keeps
  // digest and byte count in step if chunks arrive from different threads.
  vkt::Status Add(ssh::ByteView data) {
    std::lock_guard lock(mu_);
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
    bytes_ += data.size();
    return {};
  }
  // Finishes the digest, so it can be called once, and Add must not be called afterwards. It takes
  // no lock: Run calls it only after Wait has returned.
  std::string Hex() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string s;
    // High half of the byte first: 0xaf becomes "af".
    for (unsigned i = 0; i < len; ++i) {
      s += digits[md[i] >> 4];
      s += digits[md[i] & 15];
    }
    return s;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::mutex mu_;
  vkt::MdCtxPtr ctx_;
  uint64_t bytes_ = 0;
};

// Writes to standard error so that standard output holds nothing but the command's output or its
// hash. An empty MAC name is shown as "implicit", and cipher and MAC are those of the incoming
// direction only.
void PrintInfo(const char* which, const ssh::Client& c) {
  auto n = c.Negotiated();
  std::cerr << "negotiated " << which << ": kex=" << n.kex << " hostkey=" << n.hostKey
            << " cipher=" << n.cipherIn << " mac=" << (n.macIn.empty() ? "implicit" : n.macIn)
            << " strict=" << n.strictKex << " kexes=" << c.KeyExchanges() << "\n";
}

}  // namespace

// Goes from options to configuration, connection, session and finally exit code. Failures on the
// way are thrown as Failure and turned into 255 by main.
int Run(int argc, char** argv) {
  Options o = Parse(argc, argv);
  // One configuration serves both connections, so the jump host sees the same user, certificate,
  // host CA and algorithm choice as the target.
  ssh::ClientConfig config;
  config.user = o.user;
  config.signers = {LoadSigner(o)};
  config.hostKeyCallback = HostCheck(o);
  config.bannerCallback = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  // A given name replaces the whole list, leaving the negotiation no other choice; without one the
  // engine's default list stays.
  if (!o.kex.empty()) config.algorithms.kex = {o.kex};
  if (!o.cipher.empty()) config.algorithms.ciphers = {o.cipher};
  if (!o.mac.empty()) config.algorithms.macs = {o.mac};
  if (!o.hostKeyAlg.empty()) config.algorithms.hostKey = {o.hostKeyAlg};
  config.rekeyBytes = o.rekeyBytes;

  // `client` is declared after `proxy` and so destroyed before it, which matters because its
  // connection may run through a tunnel that the proxy carries.
  std::unique_ptr<ssh::Client> proxy, client;
  if (!o.jump.empty()) {
    auto p = ssh::Client::Dial(o.jump, config);
    if (!p) Fail(p.error().message);
    proxy = std::move(*p);
    // The tunnel request takes host and port apart, whereas Dial takes the address whole, so only
    // this branch splits it.
    auto hp = vkt::base::SplitHostPort(o.addr);
    if (!hp) Fail(hp.error().message);
    auto tunnel = proxy->OpenDirectTcpip(hp->first, static_cast<uint16_t>(std::stoul(hp->second)));
    if (!tunnel) Fail(tunnel.error().message);
    // The tunnel takes the place of a socket: a second client is set up over it, with the target's
    // own host check and login.
    auto c = ssh::Client::NewClientConn(std::move(*tunnel), o.addr, config);
    if (!c) Fail(c.error().message);
    client = std::move(*c);
  } else {
    auto c = ssh::Client::Dial(o.addr, config);
    if (!c) Fail(c.error().message);
    client = std::move(*c);
  }
  if (o.info && proxy) PrintInfo("jump", *proxy);

  auto session = client->NewSession();
  if (!session) Fail(session.error().message);
  ssh::Session& s = **session;
  Sha256Sink hash;
  if (o.sha256) {
    s.SetStdout([&hash](ssh::ByteView d) { return hash.Add(d); });
  } else {
    s.SetStdout(vkt::ssh_client::FdSink(1));
  }
  s.SetStderr(vkt::ssh_client::FdSink(2));
  if (o.stdinOn) s.SetStdin(vkt::ssh_client::FdSource(0));
  // The terminal has to be requested before Shell or Exec starts the remote program. A refusal
  // ends the probe instead of running without one.
  if (o.pty) {
    if (auto st = s.RequestPty("xterm-256color", 24, 80, {{53, 1}, {128, 14400}, {129, 14400}});
        !st) {
      Fail(st.error().message);
    }
  }
  // --shell wins over a command, and leaving out the command also means a shell.
  auto st = o.shell || o.command.empty() ? s.Shell() : s.Exec(o.command);
  if (!st) Fail(st.error().message);
  auto exit = s.Wait();
  // Printed only once Wait has returned, as the digest must be complete, but before its result is
  // checked, so a failed run still shows how many bytes arrived.
  if (o.sha256) std::cout << hash.Hex() << " " << hash.bytes() << std::endl;
  // Asked for after the run so that the count of key exchanges includes those made during the
  // transfer, which is what --rekey-bytes is tried with.
  if (o.info) PrintInfo("target", *client);
  if (!exit) Fail(exit.error().message);
  if (exit->status) return static_cast<int>(*exit->status);
  // Without an exit status the probe uses codes of its own: 254 when a signal ended the command,
  // 253 when neither status nor signal was reported.
  if (!exit->signal.empty()) {
    std::cerr << "remote signal " << exit->signal << "\n";
    return 254;
  }
  return 253;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    // Any Failure ends up here, so a usage error or an unreadable key file gives 255 as well, not
    // just a failed connection.
    std::cerr << f.text << "\n";
    return 255;
  }
}
