#include "opcua/crypto/rsa_policies.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "opcua/codec/message.h"
#include "opcua/core/secure_channel.h"
#include "opcua/core/transport.h"
#include "tests/fakes/channel_fixtures.h"
#include "tests/fakes/rsa_parties.h"
#include "tests/fakes/rsa_server_end.h"

namespace opcua {
namespace {

using namespace rsa_parties;
using Kind = SecureChannel::Event::Kind;

Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool Contains(std::span<const uint8_t> haystack, std::span<const uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// ---- The policy's hooks ----------------------------------------------------------------------------

TEST(Basic256Sha256PolicyTest, RefusesUnusableKeysAndCertificates) {
  Key ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Party small{Key(EVP_RSA_gen(1024), EVP_PKEY_free), {}};  // quick to make, even emulated
  small.cert = SelfSigned(small.key.get(), "small");
  const Party& client = Client2048();
  const Party& server = Server2048();
  struct Case {
    const char* name;
    SecurityMode mode;
    Key key;
    Bytes server_cert;
    const char* want;
  };
  const Case kCases[] = {
      {"mode None", SecurityMode::kNone, client.key, server.cert, "Basic256Sha256 needs mode Sign or SignAndEncrypt"},
      {"EC client key", SecurityMode::kSignAndEncrypt, ec, server.cert, "client key is not an RSA key"},
      {"no client key", SecurityMode::kSignAndEncrypt, nullptr, server.cert, "client key is not an RSA key"},
      {"small client key", SecurityMode::kSignAndEncrypt, small.key, server.cert,
       "client RSA key of 1024 bits, Basic256Sha256 takes 2048 to 4096"},
      {"small server key", SecurityMode::kSignAndEncrypt, client.key, small.cert,
       "server RSA key of 1024 bits, Basic256Sha256 takes 2048 to 4096"},
      {"EC server certificate", SecurityMode::kSignAndEncrypt, client.key, SelfSigned(ec.get(), "ec"),
       "server certificate: certificate holds no RSA key"},
      {"server certificate not DER", SecurityMode::kSignAndEncrypt, client.key, Bytes{1, 2, 3},
       "server certificate: certificate does not parse"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = NewRsaSecurityPolicy(kBasic256Sha256, c.mode, c.key, client.cert, c.server_cert);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text.starts_with(c.want)) << p.error().text;
  }
}

TEST(Basic256Sha256PolicyTest, SizesFollowTheKeysAndTheMode) {
  const Party& client = Client2048();
  const Party& server = Server4096();
  // The endpoint may carry a chain: the leaf names the server.
  auto policy = NewRsaSecurityPolicy(kBasic256Sha256, SecurityMode::kSignAndEncrypt, client.key, client.cert,
                                                Concat({server.cert, client.cert}));
  ASSERT_TRUE(policy) << policy.error().text;
  SecurityPolicy& p = **policy;
  EXPECT_EQ(p.Uri(), kSecurityPolicyBasic256Sha256Uri);
  EXPECT_EQ(p.Mode(), SecurityMode::kSignAndEncrypt);
  EXPECT_EQ(p.SenderCertificate(), client.cert);
  EXPECT_EQ(p.ReceiverThumbprint(), Sha1Thumbprint(server.cert));
  EXPECT_EQ(p.AsymPlainBlock(), 470u);  // encrypted for the server's 4096-bit key
  EXPECT_EQ(p.AsymCipherBlock(), 512u);
  EXPECT_EQ(p.AsymSignatureSize(), 256u);  // signed with our 2048-bit key
  EXPECT_EQ(p.SymBlock(), 16u);
  EXPECT_EQ(p.SymSignatureSize(), 32u);
  Bytes n1 = p.NewNonce(), n2 = p.NewNonce();
  EXPECT_EQ(n1.size(), 32u);
  EXPECT_NE(n1, n2);

  auto sign_only = ClientPolicy(SecurityMode::kSign, client, server);
  EXPECT_EQ(sign_only->SymBlock(), 1u);  // nothing encrypted, no padding
  EXPECT_EQ(sign_only->SymSignatureSize(), 32u);
  EXPECT_EQ(sign_only->AsymPlainBlock(), 470u);  // the open request is encrypted all the same
}

TEST(Basic256Sha256PolicyTest, HooksRefuseShortOrUnkeyedInputWithoutCrashing) {
  auto p = ClientPolicy(SecurityMode::kSignAndEncrypt, Client2048(), Server2048());
  Bytes signature;
  EXPECT_FALSE(p->SymSign(Bytes(40, 0), signature));  // no keys yet
  EXPECT_FALSE(p->SymVerify(Bytes(100, 0)));
  EXPECT_FALSE(p->SymDecrypt(Bytes(32, 0)));

  Bytes n32(32, 1), n16(16, 2);
  base::Status s = p->DeriveKeys(1, n32, n16);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().opcua_status, kBadNonceInvalid);
  EXPECT_FALSE(p->DeriveKeys(1, {}, n32));
  EXPECT_FALSE(p->SymSign(Bytes(40, 0), signature));  // a failed derivation leaves no keys
  ASSERT_TRUE(p->DeriveKeys(1, n32, Bytes(32, 3)));

  struct Case {
    const char* name;
    base::Status result;
    const char* want;
  };
  auto status = [](auto r) -> base::Status { return r ? base::Status{} : std::unexpected(r.error()); };
  const Case kCases[] = {
      {"symmetric chunk shorter than its MAC", status(p->SymVerify(Bytes(31, 0))),
       "opcua: message shorter than its signature"},
      {"symmetric chunk with a wrong MAC", status(p->SymVerify(Bytes(64, 0))), "opcua: message signature is invalid"},
      {"cipher text of 15 bytes", status(p->SymDecrypt(Bytes(15, 0))), "opcua: encrypted message of 15 bytes"},
      {"cipher text of 33 bytes", status(p->SymDecrypt(Bytes(33, 0))), "opcua: encrypted message of 33 bytes"},
      {"plain text of 17 bytes", status(p->SymEncrypt(Bytes(17, 0))), "opcua: message of 17 bytes"},
      {"open response shorter than its signature", status(p->AsymVerify(Bytes(255, 0))),
       "opcua: open response shorter than its signature"},
      {"open response with a wrong signature", status(p->AsymVerify(Bytes(300, 0))),
       "opcua: open response signature is invalid"},
      {"open response not whole key blocks", status(p->AsymDecrypt(Bytes(100, 0))), "opcua: open response: "},
      {"open response of garbage", status(p->AsymDecrypt(Bytes(256, 0))), "opcua: open response: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(c.result.error().text.starts_with(c.want)) << c.result.error().text;
  }
}

// ---- A whole channel against a server end built from the same helpers (Peer) ---------------------

// The client's MSG chunk checked with the client keys as the protocol lays them out, computed here
// straight from the nonces: P_SHA256(secret = server nonce, seed = client nonce), signing key (32 bytes)
// at 0, encrypting key (the policy's AES key length) at 32, IV after it. Returns the plain part (sequence
// header to MAC).
Bytes OpenWithDerivedClientKeys(const Bytes& chunk, SecurityMode mode, const Bytes& client_nonce,
                                const Bytes& server_nonce, const RsaPolicy& rsa = kBasic256Sha256) {
  const size_t key_size = rsa.encrypting_key_size;
  Bytes keys = PSha256(server_nonce, client_nonce, 32 + key_size + 16);
  Bytes plain(chunk.begin() + 16, chunk.end());
  if (mode == SecurityMode::kSignAndEncrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + 16);
    int n = 0, tail = 0;
    const EVP_CIPHER* aes = key_size == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), aes, nullptr, keys.data() + 32, keys.data() + 32 + key_size), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
    out.resize(static_cast<size_t>(n + tail));
    plain = out;
  }
  Bytes signed_part =
      Concat({std::span<const uint8_t>(chunk).first(16), std::span<const uint8_t>(plain).first(plain.size() - 32)});
  uint8_t mac[32];
  size_t mac_size = 0;
  EXPECT_TRUE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keys.data(), 32, signed_part.data(),
                        signed_part.size(), mac, sizeof mac, &mac_size));
  EXPECT_EQ(Bytes(mac, mac + 32), Bytes(plain.end() - 32, plain.end())) << "MAC under the client signing key";
  return plain;
}

struct ChannelCase {
  const char* name;
  SecurityMode mode;
  const Party& (*client)();
  const Party& (*server)();
  const RsaPolicy* policy = &kBasic256Sha256;
};

class ChannelTest : public testing::TestWithParam<ChannelCase> {
 protected:
  void SetUp() override {
    const ChannelCase& c = GetParam();
    client_ = &c.client();
    server_ = &c.server();
    peer_ = std::make_unique<Peer>(c.mode, *server_, *client_, *c.policy);
    channel_ = std::make_unique<SecureChannel>(ClientPolicy(c.mode, *client_, *server_, *c.policy),
                                               "opc.tcp://127.0.0.1:4840");
    ASSERT_TRUE(channel_->Receive(fixtures::Ack(), now_));
  }

  base::Result<std::vector<SecureChannel::Event>> Feed(const Bytes& b) { return channel_->Receive(b, now_); }

  // Sends the channel's open request to the peer and its answer back; `filler` as in Peer::AnswerOpen.
  void Open(uint32_t token, size_t filler = 0) {
    base::Result<Bytes> opn = channel_->OpenRequest(next_request_, DateTime{});
    ASSERT_TRUE(opn) << opn.error().text;
    opn_ = *opn;
    base::Result<Peer::Open> open = peer_->ReadOpen(*opn);
    ASSERT_TRUE(open) << open.error().text;
    open_ = *open;
    base::Result<std::vector<SecureChannel::Event>> events = Feed(peer_->AnswerOpen(*open, token, filler));
    ASSERT_TRUE(events) << events.error().text;
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].kind, Kind::kOpened);
    EXPECT_EQ(channel_->token_id(), token);
    ++next_request_;
  }

  // Makes the channel await an answer to `request_id`, as after sending that request.
  void Await(uint32_t request_id) { ASSERT_TRUE(channel_->EncodeMessage(request_id, Bytes{0})); }

  // Sends `body` through the channel; the peer's view of each chunk.
  std::vector<Peer::Message> Send(const Bytes& body) {
    base::Result<std::vector<Bytes>> chunks = channel_->EncodeMessage(next_request_++, body);
    EXPECT_TRUE(chunks) << chunks.error().text;
    std::vector<Peer::Message> got;
    if (!chunks) return got;
    for (const Bytes& chunk : *chunks) {
      EXPECT_LE(chunk.size(), 65535u);
      base::Result<Peer::Message> m = peer_->ReadMessage(chunk);
      EXPECT_TRUE(m) << m.error().text;
      if (m) got.push_back(*m);
    }
    last_chunks_ = *chunks;
    return got;
  }

  const Party* client_ = nullptr;
  const Party* server_ = nullptr;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<SecureChannel> channel_;
  std::chrono::steady_clock::time_point now_{};
  uint32_t next_request_ = 1;
  Bytes opn_;
  Peer::Open open_;
  std::vector<Bytes> last_chunks_;
};

TEST_P(ChannelTest, OpensAndExchangesMessagesBothWays) {
  const SecurityMode mode = GetParam().mode;
  const std::string_view uri = GetParam().policy->uri;
  ASSERT_NO_FATAL_FAILURE(Open(7));

  // The open request: our certificate, the server's thumbprint, the mode, a 32-byte nonce, and in both
  // modes encrypted for the server's key.
  EXPECT_EQ(open_.security.security_policy_uri, String(std::string(uri)));
  EXPECT_EQ(open_.security.sender_certificate, ByteString(client_->cert));
  EXPECT_EQ(open_.security.receiver_certificate_thumbprint, ByteString(Sha1Thumbprint(server_->cert)));
  EXPECT_EQ(static_cast<uint32_t>(open_.request.security_mode), static_cast<uint32_t>(mode));
  EXPECT_EQ(peer_->client_nonce().size(), 32u);
  EXPECT_FALSE(Contains(opn_, peer_->client_nonce()));
  size_t header = 12 + 4 + uri.size() + 4 + client_->cert.size() + 4 + 20;
  EXPECT_EQ((opn_.size() - header) % server_->key_bytes(), 0u);

  // A request; its chunk checks out under the client keys laid out as the protocol says.
  Bytes body(3000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + 5);
  std::vector<Peer::Message> got = Send(body);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token, 7u);
  EXPECT_EQ(got[0].seq.request_id, next_request_ - 1);
  EXPECT_EQ(got[0].body, body);
  const Bytes& chunk = last_chunks_.front();
  Bytes plain =
      OpenWithDerivedClientKeys(chunk, mode, peer_->client_nonce(), peer_->server_nonce(), *GetParam().policy);
  EXPECT_TRUE(Contains(plain, body));
  if (mode == SecurityMode::kSignAndEncrypt) {
    EXPECT_FALSE(Contains(chunk, std::span<const uint8_t>(body).first(16)));
    EXPECT_EQ((chunk.size() - 16) % 16, 0u);
  } else {
    EXPECT_TRUE(Contains(chunk, body));
    EXPECT_EQ(chunk.size(), 16 + 8 + body.size() + 32);  // no padding when nothing is encrypted
  }

  // Replies come back whole with every padding length of a block, none included.
  for (size_t size = 0; size <= 16; ++size) {
    SCOPED_TRACE(size);
    Bytes reply(size, static_cast<uint8_t>(size));
    Await(42);
    auto events = Feed(peer_->Reply(7, 42, reply));
    ASSERT_TRUE(events) << events.error().text;
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].kind, Kind::kResponse);
    EXPECT_EQ((*events)[0].request_id, 42u);
    EXPECT_EQ((*events)[0].body, reply);
  }
}

// The signature and padding are encrypted with the body: a full chunk must still fit the server's
// 65535-byte buffer.
TEST_P(ChannelTest, LargeRequestsSplitIntoChunksThatFitTheServersBuffer) {
  ASSERT_NO_FATAL_FAILURE(Open(7));
  Bytes body(150000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + 5);
  std::vector<Peer::Message> got = Send(body);
  ASSERT_EQ(got.size(), 3u);
  Bytes joined;
  for (const Peer::Message& m : got) joined.insert(joined.end(), m.body.begin(), m.body.end());
  EXPECT_EQ(joined, body);
}

TEST_P(ChannelTest, RefusesTamperedChunks) {
  ASSERT_NO_FATAL_FAILURE(Open(7));
  Bytes reply = peer_->Reply(7, 42, Bytes(100, 0x33));
  reply[40] ^= 0x01;  // in the sequence header or body, encrypted or not
  auto events = Feed(reply);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().text, "opcua: message signature is invalid");
  EXPECT_EQ(events.error().opcua_status, kBadSecurityChecksFailed);
}

TEST_P(ChannelTest, RefusesAnOpenResponseWithATamperedHeader) {
  base::Result<Bytes> opn = channel_->OpenRequest(1, DateTime{});
  ASSERT_TRUE(opn);
  base::Result<Peer::Open> open = peer_->ReadOpen(*opn);
  ASSERT_TRUE(open) << open.error().text;
  Bytes answer = peer_->AnswerOpen(*open, 7);
  // A byte of the sender certificate: signed, not encrypted.
  answer[12 + 4 + GetParam().policy->uri.size() + 4 + 100] ^= 0x20;
  auto events = Feed(answer);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().text, "opcua: open response signature is invalid");
}

TEST_P(ChannelTest, RefusesEncryptedPartsOfTheWrongLength) {
  ASSERT_NO_FATAL_FAILURE(Open(7));
  // A MSG chunk one byte short: a cipher text not whole AES blocks, or (signing only) a MAC that fails.
  Bytes reply = peer_->Reply(7, 42, Bytes(100, 0x33));
  reply.pop_back();
  for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(reply.size() >> (8 * i));
  auto events = Feed(reply);
  ASSERT_FALSE(events);
  EXPECT_TRUE(events.error().text.starts_with(GetParam().mode == SecurityMode::kSignAndEncrypt
                                                  ? "opcua: encrypted message of"
                                                  : "opcua: message signature is invalid"))
      << events.error().text;
}

TEST_P(ChannelTest, RenewalDerivesNewKeysFromTheNewNonces) {
  ASSERT_NO_FATAL_FAILURE(Open(7));
  Bytes old_client_nonce = peer_->client_nonce();
  Bytes old_server_nonce = peer_->server_nonce();
  ASSERT_NO_FATAL_FAILURE(Open(8));
  EXPECT_NE(peer_->client_nonce(), old_client_nonce);
  EXPECT_EQ(open_.request.request_type, SecurityTokenRequestType::kRenew);

  Bytes body(500, 0x77);
  std::vector<Peer::Message> got = Send(body);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token, 8u);
  EXPECT_EQ(got[0].body, body);
  OpenWithDerivedClientKeys(last_chunks_[0], GetParam().mode, peer_->client_nonce(), peer_->server_nonce(),
                            *GetParam().policy);

  Await(43);
  auto events = Feed(peer_->Reply(8, 43, Bytes(20, 1)));
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].body, Bytes(20, 1));
}

TEST_P(ChannelTest, AfterRenewalTheServersOldTokenChecksWithItsOldKeys) {
  ASSERT_NO_FATAL_FAILURE(Open(7));
  ASSERT_NO_FATAL_FAILURE(Open(8));
  // The server answers requests made before the renewal under token 7 until it sees token 8 in use.
  for (uint32_t token : {7u, 8u, 7u}) {
    SCOPED_TRACE(token);
    Await(50 + token);
    auto events = Feed(peer_->Reply(token, 50 + token, Bytes(33, static_cast<uint8_t>(token)), token == 7));
    ASSERT_TRUE(events) << events.error().text;
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].body, Bytes(33, static_cast<uint8_t>(token)));
  }
  // The old token's number on a chunk secured with the current keys, as a server may answer a request
  // made before the renewal: taken, since those keys check it.
  Await(60);
  auto events = Feed(peer_->Reply(7, 60, Bytes(33, 1), /*previous_keys=*/false));
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].body, Bytes(33, 1));
}

// An idle channel (a Publish held, nothing else sent) is renewed twice before the server sees a newer
// token in use: it still answers under the first, and answers the held Publish under it even after it
// has moved on.
TEST_P(ChannelTest, RenewalsKeepTheTokensTheServerStillAnswersUnder) {
  ASSERT_NO_FATAL_FAILURE(Open(7));
  ASSERT_NO_FATAL_FAILURE(Open(8));
  ASSERT_NO_FATAL_FAILURE(Open(9));
  for (uint32_t token : {7u, 9u, 7u}) {
    SCOPED_TRACE(token);
    Await(70 + token);
    auto events = Feed(peer_->ReplyWithKeysOf(token, token, 70 + token, Bytes(33, static_cast<uint8_t>(token))));
    ASSERT_TRUE(events) << events.error().text;
    ASSERT_EQ(events->size(), 1u);
  }
  Await(80);
  auto events = Feed(peer_->Reply(6, 80, Bytes(33, 6)));
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().text, "opcua: unknown token id 6");
}

INSTANTIATE_TEST_SUITE_P(
    Basic256Sha256, ChannelTest,
    testing::Values(ChannelCase{"Sign", SecurityMode::kSign, Client2048, Server2048},
                    ChannelCase{"SignAndEncrypt", SecurityMode::kSignAndEncrypt, Client2048, Server2048},
                    ChannelCase{"SignAndEncrypt4096", SecurityMode::kSignAndEncrypt, Client4096, Server4096}),
    [](const testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// The newer policies: the same channel with their paddings, AES key lengths and derivations. With 4096-bit
// keys RSA-OAEP with SHA-256 leaves 446 plain bytes a block, so the open chunks still carry ExtraPaddingSize.
INSTANTIATE_TEST_SUITE_P(
    NewerPolicies, ChannelTest,
    testing::Values(
        ChannelCase{"Aes128Sign", SecurityMode::kSign, Client2048, Server2048, &kAes128Sha256RsaOaep},
        ChannelCase{"Aes128SignAndEncrypt", SecurityMode::kSignAndEncrypt, Client2048, Server2048,
                    &kAes128Sha256RsaOaep},
        ChannelCase{"Aes256SignAndEncrypt", SecurityMode::kSignAndEncrypt, Client2048, Server2048,
                    &kAes256Sha256RsaPss},
        ChannelCase{"Aes256SignAndEncrypt4096", SecurityMode::kSignAndEncrypt, Client4096, Server4096,
                    &kAes256Sha256RsaPss},
        ChannelCase{"Aes256Client2048Server4096", SecurityMode::kSignAndEncrypt, Client2048, Server4096,
                    &kAes256Sha256RsaPss}),
    [](const testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// An open response is encrypted for our key: its ExtraPaddingSize follows our key's size, not the server's.
INSTANTIATE_TEST_SUITE_P(
    KeysOfDifferentSizes, ChannelTest,
    testing::Values(ChannelCase{"Client2048Server4096", SecurityMode::kSignAndEncrypt, Client2048, Server4096},
                    ChannelCase{"Client4096Server2048", SecurityMode::kSignAndEncrypt, Client4096, Server2048}),
    [](const testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// With 4096-bit keys on both sides the open chunks carry ExtraPaddingSize; an answer whose padding
// exceeds 255 bytes needs its high byte.
TEST(ChannelExtraPaddingTest, ReadsAnOpenResponseWithMoreThan255BytesOfPadding) {
  Peer peer(SecurityMode::kSignAndEncrypt, Server4096(), Client4096());
  SecureChannel channel(ClientPolicy(SecurityMode::kSignAndEncrypt, Client4096(), Server4096()), "opc.tcp://h:1");
  std::chrono::steady_clock::time_point now{};
  ASSERT_TRUE(channel.Receive(fixtures::Ack(), now));
  base::Result<Bytes> opn = channel.OpenRequest(1, DateTime{});
  ASSERT_TRUE(opn);
  base::Result<Peer::Open> open = peer.ReadOpen(*opn);
  ASSERT_TRUE(open) << open.error().text;
  size_t filler = 1;
  while (peer.OpenPadding(filler) < 300) ++filler;
  auto events = channel.Receive(peer.AnswerOpen(*open, 7, filler), now);
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, Kind::kOpened);
}

}  // namespace
}  // namespace opcua
