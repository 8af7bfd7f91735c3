// The server end of one RSA-secured channel for the tests of the RSA policies: it opens the channel, reads
// the client's messages and answers them, securing each chunk with the policy under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "opcua/codec/message.h"
#include "opcua/core/transport.h"
#include "opcua/crypto/rsa_policies.h"
#include "tests/fakes/rsa_parties.h"

namespace opcua::rsa_parties {

inline constexpr uint32_t kChannelId = 5;

// The server end of one channel, written from the protocol's rules. Its policy is ours with the roles
// swapped (its key and certificate, ours as the peer's); deriving its keys with the nonces swapped makes
// it send under the server keys and check under the client keys.
class Peer {
 public:
  Peer(SecurityMode mode, const Party& server, const Party& client, const RsaPolicy& rsa = kBasic256Sha256)
      : rsa_(rsa), mode_(mode), server_(server), client_(client), policy_(newPolicy()) {}

  struct Open {
    AsymmetricSecurityHeader security;
    SequenceHeader seq;
    OpenSecureChannelRequest request;
  };
  // The client's OpenSecureChannel request, unsecured and checked.
  base::Result<Open> ReadOpen(const Bytes& chunk) {
    base::Result<SecureChunk> c = ParseSecureChunk(chunk);
    if (!c) return std::unexpected(c.error());
    Open open;
    open.security = std::get<AsymmetricSecurityHeader>(c->security);
    base::Result<Bytes> plain = unsecure(*c, chunk, true);
    if (!plain) return std::unexpected(plain.error());
    Decoder d(*plain);
    Decode(d, open.seq);
    auto req = DecodeMessage<OpenSecureChannelRequest>(std::span<const uint8_t>(*plain).subspan(8));
    if (!req) return std::unexpected(req.error());
    open.request = *req;
    client_nonce_ = req->client_nonce.value_or(Bytes{});
    return open;
  }

  // The answer to `open`: a new server nonce, the keys derived from it, token `token`. `filler` bytes in
  // the response header's string table move the padding.
  Bytes AnswerOpen(const Open& open, uint32_t token, size_t filler = 0) {
    server_nonce_ = Bytes(32);
    RAND_bytes(server_nonce_.data(), 32);
    // A fresh policy per token, the previous one kept to send under the old token.
    if (policy_) {
      retired_[token_] = std::move(policy_);
      previous_ = retired_[token_].get();
    }
    token_ = token;
    policy_ = newPolicy();
    EXPECT_TRUE(policy_->DeriveKeys(token, server_nonce_, client_nonce_));
    OpenSecureChannelResponse r;
    r.response_header.request_handle = open.request.request_header.request_handle;
    if (filler > 0) r.response_header.string_table.push_back(std::string(filler, 'x'));
    r.security_token = ChannelSecurityToken{kChannelId, token, {}, 600000};
    r.server_nonce = server_nonce_;
    AsymmetricSecurityHeader security{String(std::string(rsa_.uri)),
                                      ByteString(policy_->SenderCertificate()),
                                      ByteString(Sha1Thumbprint(client_.cert))};
    return secure(*policy_, MessageType::kOpen, security, open.seq.request_id, EncodeMessage(r), true);
  }

  // The padding (without its size bytes) of an open answer with `filler` bytes.
  size_t OpenPadding(size_t filler) {
    OpenSecureChannelResponse r;
    if (filler > 0) r.response_header.string_table.push_back(std::string(filler, 'x'));
    r.server_nonce = Bytes(32);
    size_t plain = 8 + EncodeMessage(r).size() + policy_->AsymSignatureSize() + 2;
    size_t rem = plain % policy_->AsymPlainBlock();
    return rem == 0 ? 0 : policy_->AsymPlainBlock() - rem;
  }

  // A MSG chunk from the client: its token, sequence header and body.
  struct Message {
    uint32_t token = 0;
    SequenceHeader seq;
    Bytes body;
  };
  base::Result<Message> ReadMessage(const Bytes& chunk) {
    base::Result<SecureChunk> c = ParseSecureChunk(chunk);
    if (!c) return std::unexpected(c.error());
    base::Result<Bytes> plain = unsecure(*c, chunk, false);
    if (!plain) return std::unexpected(plain.error());
    Message m;
    m.token = std::get<SymmetricSecurityHeader>(c->security).token_id;
    Decoder d(*plain);
    Decode(d, m.seq);
    m.body.assign(plain->begin() + 8, plain->end());
    return m;
  }

  // A MSG chunk under `token`, secured with the keys of the current token or of the one before.
  Bytes Reply(uint32_t token, uint32_t request_id, std::span<const uint8_t> body, bool previous_keys = false) {
    return secure(previous_keys ? *previous_ : *policy_, MessageType::kMessage, SymmetricSecurityHeader{token},
                  request_id, body, false);
  }

  // A reply under `token` secured with the keys that token `keys_of` had.
  Bytes ReplyWithKeysOf(uint32_t keys_of, uint32_t token, uint32_t request_id, std::span<const uint8_t> body) {
    return secure(keys_of == token_ ? *policy_ : *retired_.at(keys_of), MessageType::kMessage,
                  SymmetricSecurityHeader{token}, request_id, body, false);
  }

  SecurityPolicy& policy() { return *policy_; }
  const Bytes& client_nonce() const { return client_nonce_; }
  const Bytes& server_nonce() const { return server_nonce_; }

 private:
  base::Result<Bytes> unsecure(const SecureChunk& c, std::span<const uint8_t> chunk, bool asym) {
    base::Result<Bytes> plain = asym ? policy_->AsymDecrypt(c.payload) : policy_->SymDecrypt(c.payload);
    if (!plain) return std::unexpected(plain.error());
    Bytes whole(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(c.security_header_end));
    whole.insert(whole.end(), plain->begin(), plain->end());
    base::Result<size_t> sig = asym ? policy_->AsymVerify(whole) : policy_->SymVerify(whole);
    if (!sig) return std::unexpected(sig.error());
    size_t end = whole.size() - *sig;
    if (asym || mode_ == SecurityMode::kSignAndEncrypt) {
      // ExtraPaddingSize is there when the key the chunk was encrypted for (ours) is above 2048 bits.
      bool extra = asym && server_.key_bytes() > 256;
      size_t low = whole[end - 1 - extra];
      size_t pad = low | (extra ? static_cast<size_t>(whole[end - 1]) << 8 : 0);
      end -= 1 + extra;
      for (size_t i = 0; i < pad; ++i) {
        if (whole[end - 1 - i] != low) return base::Fail("padding byte differs from PaddingSize");
      }
      end -= pad;
    }
    return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(c.security_header_end),
                 whole.begin() + static_cast<std::ptrdiff_t>(end));
  }

  std::unique_ptr<SecurityPolicy> newPolicy() {
    auto p = NewRsaSecurityPolicy(rsa_, mode_, server_.key, server_.cert, client_.cert);
    EXPECT_TRUE(p) << p.error().text;
    return p ? std::move(*p) : nullptr;
  }

  Bytes secure(SecurityPolicy& policy, MessageType type,
               const std::variant<AsymmetricSecurityHeader, SymmetricSecurityHeader>& security, uint32_t request_id,
               std::span<const uint8_t> body, bool asym) {
    Bytes chunk = BeginSecureChunk(type, ChunkType::kFinal, kChannelId, security);
    size_t prefix = chunk.size();
    Encoder p;
    Encode(p, SequenceHeader{++seq_, request_id});
    p.Raw(body);
    size_t sig = asym ? policy.AsymSignatureSize() : policy.SymSignatureSize();
    size_t ptb = asym ? policy.AsymPlainBlock() : policy.SymBlock();
    size_t ctb = asym ? policy.AsymCipherBlock() : policy.SymBlock();
    bool extra = asym && ctb > 256;
    if (ptb > 1) {
      size_t rem = (p.size() + sig + 1 + extra) % ptb;
      size_t pad = rem == 0 ? 0 : ptb - rem;
      for (size_t i = 0; i <= pad; ++i) p.Fixed<uint8_t>(static_cast<uint8_t>(pad & 0xFF));
      if (extra) p.Fixed<uint8_t>(static_cast<uint8_t>(pad >> 8));
    }
    Bytes plain = p.Take();
    size_t total = prefix + (plain.size() + sig) / ptb * ctb;
    chunk.insert(chunk.end(), plain.begin(), plain.end());
    for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    Bytes signature;
    EXPECT_TRUE(asym ? policy.AsymSign(chunk, signature) : policy.SymSign(chunk, signature));
    plain.insert(plain.end(), signature.begin(), signature.end());
    base::Result<Bytes> cipher = asym ? policy.AsymEncrypt(plain) : policy.SymEncrypt(plain);
    EXPECT_TRUE(cipher);
    chunk.resize(prefix);
    chunk.insert(chunk.end(), cipher->begin(), cipher->end());
    EXPECT_EQ(chunk.size(), total);
    return chunk;
  }

  const RsaPolicy& rsa_;
  SecurityMode mode_;
  const Party& server_;
  const Party& client_;
  std::unique_ptr<SecurityPolicy> policy_;
  uint32_t token_ = 0;                                              // policy_'s
  std::map<uint32_t, std::unique_ptr<SecurityPolicy>> retired_;  // by token
  SecurityPolicy* previous_ = nullptr;                            // the token before token_'s
  Bytes client_nonce_;
  Bytes server_nonce_;
  uint32_t seq_ = 0;
};

}  // namespace opcua::rsa_parties
