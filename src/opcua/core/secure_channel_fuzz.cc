// Fuzz harness: any byte stream from the server into an open channel must end in events or an error,
// never a crash, a hang or unbounded memory.
//
// The first byte picks the channel's policy: None, or one of the RSA policies (Basic256Sha256,
// Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss) with SignAndEncrypt, keyed from fixed nonces. Under an RSA
// policy the input reaches the channel either as it is (its decryption and signature checks) or, with the
// second byte odd, as the plain part of MSG chunks that the harness secures with the server's keys as a
// server would (request id and body after a sequence number in order, then padding and MAC), so that what
// lies behind the checks is fuzzed too.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "opcua/core/secure_channel.h"
#include "opcua/crypto/rsa_policies.h"
#include "tests/fakes/channel_fixtures.h"
#include "tests/fakes/test_keys.h"

namespace {

using namespace opcua;

std::shared_ptr<EVP_PKEY> keyOf(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

Bytes selfSigned(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

struct Party {
  std::shared_ptr<EVP_PKEY> key;
  Bytes cert;
};
Party partyOf(const char* pem) {
  Party party{keyOf(pem), {}};
  party.cert = selfSigned(party.key.get());
  return party;
}
const Party& client() {
  static const Party p = partyOf(test_keys::kClient2048);
  return p;
}
const Party& server() {
  static const Party p = partyOf(test_keys::kServer2048);
  return p;
}

const Bytes kClientNonce(32, 0x11);
const Bytes kServerNonce(32, 0x22);

// A MSG chunk of channel 5, token 7, secured by `keys` (the server's side): sequence number `seq`, then
// `rest` (request id and body as the fuzzer gave them), padded as the policy asks.
Bytes secure(SecurityPolicy& keys, uint32_t seq, std::span<const uint8_t> rest) {
  Bytes chunk = fixtures::B().s("MSGF").u32(0).u32(5).u32(7).b;
  Bytes body = fixtures::B().u32(seq).b;
  body.insert(body.end(), rest.begin(), rest.end());
  size_t sig = keys.SymSignatureSize();
  size_t pad = PaddingFor(body.size(), sig, keys.SymBlock(), false);
  if (pad > 0) body.insert(body.end(), pad, static_cast<uint8_t>(pad - 1));
  size_t total = chunk.size() + body.size() + sig;
  for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  chunk.insert(chunk.end(), body.begin(), body.end());
  Bytes signature;
  if (!keys.SymSign(chunk, signature)) return {};
  body.insert(body.end(), signature.begin(), signature.end());
  base::Result<Bytes> cipher = keys.SymEncrypt(body);
  if (!cipher) return {};
  chunk.resize(12 + 4);
  chunk.insert(chunk.end(), cipher->begin(), cipher->end());
  return chunk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::chrono::steady_clock::time_point now{};
  const RsaPolicy* rsa = data[0] % 4 == 0 ? nullptr : RsaPolicies()[data[0] % 4 - 1];
  const bool secured_by_harness = rsa != nullptr && data[1] % 2 == 1;
  // The split of the input into reads, or into chunks.
  size_t piece = static_cast<size_t>(data[1] >> 1) + 1;
  std::span<const uint8_t> rest(data + 2, size - 2);

  std::unique_ptr<SecurityPolicy> policy = NewSecurityPolicyNone();
  std::unique_ptr<SecurityPolicy> server_keys;
  if (rsa != nullptr) {
    auto ours = NewRsaSecurityPolicy(*rsa, SecurityMode::kSignAndEncrypt, client().key, client().cert, server().cert);
    auto theirs = NewRsaSecurityPolicy(*rsa, SecurityMode::kSignAndEncrypt, server().key, server().cert, client().cert);
    if (!ours || !theirs) __builtin_trap();
    policy = std::make_unique<fixtures::SymmetricOnly>(std::move(*ours), kClientNonce);
    server_keys = std::move(*theirs);
    // The server's side: its sending keys are derived with the nonces swapped.
    if (!server_keys->DeriveKeys(7, kServerNonce, kClientNonce)) __builtin_trap();
  }
  SecureChannel channel(std::move(policy), "opc.tcp://127.0.0.1:4840");
  if (!channel.Receive(fixtures::Ack(), now)) return 0;
  if (!channel.OpenRequest(1, DateTime{})) return 0;
  Bytes open = rsa == nullptr ? fixtures::OpnResponse(1, 1, 7, 600000)
                              : fixtures::OpnResponseUnsecured(rsa->uri, 7, kServerNonce);
  if (!channel.Receive(open, now)) __builtin_trap();  // the harness's own open response must open it
  // Requests awaiting answers: only chunks for these are taken.
  for (uint32_t id = 1; id <= 64; ++id) (void)channel.EncodeMessage(id, Bytes{1});
  uint32_t seq = 2;  // the open response took 1
  while (!rest.empty()) {
    size_t n = std::min(piece, rest.size());
    Bytes chunk =
        secured_by_harness ? secure(*server_keys, seq++, rest.first(n)) : Bytes(rest.begin(), rest.begin() + n);
    if (!channel.Receive(chunk, now)) break;
    rest = rest.subspan(n);
  }
  return 0;
}
