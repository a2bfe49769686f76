// RSA-4096 from two 2048-bit primes searched for on every core at once.
//
// The time to find a prime varies widely, and a key needs two. Every core searches; the first two
// suitable primes found, whichever threads found them, make the key, and the searches still
// running are cancelled through the generation callback. On idle cores this takes about half a
// plain generation; when the machine is busy no search work is thrown away, so it is never much
// slower than one. Choosing among N independent draws costs at most log2(N) bits of entropy,
// nothing for primes of 2048 bits.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "enrol/keys.h"

namespace vkt::enrol {
namespace {

constexpr int kModulusBits = 4096;
constexpr int kPrimeBits = kModulusBits / 2;
constexpr unsigned long kExponent = 65537;

using BnPtr = SecretBignumPtr;
using GencbPtr = std::unique_ptr<BN_GENCB, OpenSSLDeleter<BN_GENCB_free>>;

// What the searching threads share.
struct PrimePool {
  std::mutex mu;
  std::vector<BnPtr> primes;  // at most two
  std::atomic<bool> full{false};
  std::optional<Error> error;

  // Keeps `p` when it suits: p - 1 coprime to e, and far enough from a prime already kept that
  // the modulus cannot be factored by Fermat's method.
  void Offer(BnPtr p, BN_CTX* ctx) {
    BnPtr pm1(BN_dup(p.get())), e(BN_new()), g(BN_new());
    if (!pm1 || !e || !g || !BN_sub_word(pm1.get(), 1) || !BN_set_word(e.get(), kExponent) ||
        !BN_gcd(g.get(), pm1.get(), e.get(), ctx) || !BN_is_one(g.get()))
      return;
    std::lock_guard lock(mu);
    if (primes.size() == 1) {
      BnPtr diff(BN_new());
      if (!diff || !BN_sub(diff.get(), p.get(), primes[0].get())) return;
      if (BN_num_bits(diff.get()) <= kPrimeBits - 100) return;
    }
    if (primes.size() < 2) primes.push_back(std::move(p));
    if (primes.size() == 2) full = true;
  }
};

int KeepSearching(int, int, BN_GENCB* cb) {
  return static_cast<PrimePool*>(BN_GENCB_get_arg(cb))->full.load(std::memory_order_relaxed) ? 0
                                                                                             : 1;
}

void Search(PrimePool* pool) {
  BnCtxPtr ctx(BN_CTX_secure_new());
  GencbPtr cb(BN_GENCB_new());
  if (!ctx || !cb) {
    std::lock_guard lock(pool->mu);
    pool->error = OpenSSLError("rsa key generation");
    return;
  }
  BN_GENCB_set(cb.get(), KeepSearching, pool);
  while (!pool->full) {
    BnPtr p(BN_secure_new());
    if (p && BN_generate_prime_ex2(p.get(), kPrimeBits, 0, nullptr, nullptr, cb.get(), ctx.get())) {
      pool->Offer(std::move(p), ctx.get());
      continue;
    }
    if (pool->full) break;  // cancelled: the pool has its primes
    std::lock_guard lock(pool->mu);
    pool->error = OpenSSLError("rsa key generation");
    pool->full = true;
  }
}

}  // namespace

Result<PKeyPtr> RSAKeyFromPrimes(BIGNUM* p, BIGNUM* q) {
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr n(BN_new()), e(BN_new()), d(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new()),
      g(BN_secure_new()), phi(BN_secure_new()), lambda(BN_secure_new()), dp(BN_secure_new()),
      dq(BN_secure_new()), qinv(BN_secure_new());
  if (!ctx || !n || !e || !d || !p1 || !q1 || !g || !phi || !lambda || !dp || !dq || !qinv)
    return OpenSSLError("rsa key generation");
  for (BIGNUM* secret : {p, q, d.get(), p1.get(), q1.get(), g.get(), phi.get(), lambda.get()})
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  // d = e^-1 mod lambda(n) = lcm(p-1, q-1), the smallest private exponent (as OpenSSL makes it).
  bool ok = BN_set_word(e.get(), kExponent) && BN_mul(n.get(), p, q, ctx.get()) &&
            BN_num_bits(n.get()) == kModulusBits && BN_sub(p1.get(), p, BN_value_one()) &&
            BN_sub(q1.get(), q, BN_value_one()) && BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) &&
            BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) &&
            BN_div(lambda.get(), nullptr, phi.get(), g.get(), ctx.get()) &&
            BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx.get()) &&
            BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) &&
            BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) &&
            BN_mod_inverse(qinv.get(), q, p, ctx.get());
  if (!ok) return OpenSSLError("rsa key generation");

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  ok = bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  ParamPtr params(ok ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
  PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return OpenSSLError("rsa key generation");
  PKeyPtr result(key);
  // A sign-and-verify round: the key must work before its public half goes anywhere.
  PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return OpenSSLError("rsa key check");
  return result;
}

Result<PKeyPtr> GenerateRSAKey() {
  PrimePool pool;
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(Search, &pool);
  Search(&pool);
  for (auto& t : threads) t.join();
  if (pool.error) return *pool.error;
  return RSAKeyFromPrimes(pool.primes[0].get(), pool.primes[1].get());
}

}  // namespace vkt::enrol
