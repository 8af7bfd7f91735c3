// Hand-written chunks of a server on channel 5 / token 7 under policy None, for the channel tests, and a
// policy wrapper that opens a keyed channel without the asymmetric exchange.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "opcua/codec/message.h"
#include "opcua/crypto/security_policy.h"

namespace opcua::fixtures {

inline const std::string kNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

// Little-endian byte building.
struct B {
  Bytes b;
  B& s(std::string_view t) {
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  B& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  B& str(std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    return s(t);
  }
  B& raw(const Bytes& r) {
    b.insert(b.end(), r.begin(), r.end());
    return *this;
  }
  // Patches the message size at offset 4.
  Bytes done() {
    uint32_t n = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
  }
};

inline Bytes Ack(uint32_t recv = 65535, uint32_t send = 65535) {
  return B().s("ACKF").u32(0).u32(0).u32(recv).u32(send).u32(16777216).u32(256).done();
}

// The server's OPN response: channel 5, token `token`, lifetime `lifetime_ms`.
inline Bytes OpnResponse(uint32_t seq, uint32_t request_id, uint32_t token, uint32_t lifetime_ms) {
  OpenSecureChannelResponse r;
  r.security_token = ChannelSecurityToken{5, token, {}, lifetime_ms};
  return B().s("OPNF").u32(0).u32(5).str(kNoneUri).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(seq).u32(request_id)
      .raw(EncodeMessage(r)).done();
}

// A MSG chunk of channel 5, token 7.
inline Bytes Msg(char chunk_type, uint32_t seq, uint32_t request_id, const Bytes& body) {
  return B().s("MSG").s(std::string(1, chunk_type)).u32(0).u32(5).u32(7).u32(seq).u32(request_id).raw(body).done();
}

// The open response of channel 5 with token `token` and the server nonce `server_nonce`, unsecured but
// under `policy_uri`: it opens a channel whose policy is a SymmetricOnly one.
inline Bytes OpnResponseUnsecured(std::string_view policy_uri, uint32_t token, const Bytes& server_nonce) {
  OpenSecureChannelResponse r;
  r.security_token = ChannelSecurityToken{5, token, {}, 600000};
  r.server_nonce = server_nonce;
  return B().s("OPNF").u32(0).u32(5).str(policy_uri).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(1).u32(1)
      .raw(EncodeMessage(r)).done();
}

// A policy whose OpenSecureChannel exchange is not secured (as under None) and whose messages are secured
// by `real`, with the fixed client nonce `nonce`: a keyed channel from an unsecured open response, the same
// at every run, for byte vectors and the fuzz target.
class SymmetricOnly final : public SecurityPolicy {
 public:
  SymmetricOnly(std::unique_ptr<SecurityPolicy> real, Bytes nonce) : real_(std::move(real)), nonce_(std::move(nonce)) {}
  std::string_view Uri() const override { return real_->Uri(); }
  SecurityMode Mode() const override { return real_->Mode(); }
  Bytes NewNonce() override { return nonce_; }
  // The open exchange as under None.
  Bytes SenderCertificate() const override { return none_->SenderCertificate(); }
  Bytes ReceiverThumbprint() const override { return none_->ReceiverThumbprint(); }
  std::size_t AsymPlainBlock() const override { return none_->AsymPlainBlock(); }
  std::size_t AsymCipherBlock() const override { return none_->AsymCipherBlock(); }
  std::size_t AsymSignatureSize() const override { return none_->AsymSignatureSize(); }
  base::Status AsymSign(std::span<const uint8_t> d, Bytes& signature) override { return none_->AsymSign(d, signature); }
  base::Result<Bytes> AsymEncrypt(std::span<const uint8_t> p) override { return none_->AsymEncrypt(p); }
  base::Result<Bytes> AsymDecrypt(std::span<const uint8_t> c) override { return none_->AsymDecrypt(c); }
  base::Result<std::size_t> AsymVerify(std::span<const uint8_t> c) override { return none_->AsymVerify(c); }
  // The messages as under the real policy.
  base::Status DeriveKeys(uint32_t token, std::span<const uint8_t> c, std::span<const uint8_t> s) override {
    return real_->DeriveKeys(token, c, s);
  }
  base::Status SelectReceiveKeys(uint32_t token) override { return real_->SelectReceiveKeys(token); }
  std::size_t SymBlock() const override { return real_->SymBlock(); }
  std::size_t SymSignatureSize() const override { return real_->SymSignatureSize(); }
  base::Status SymSign(std::span<const uint8_t> d, Bytes& signature) override { return real_->SymSign(d, signature); }
  base::Result<Bytes> SymEncrypt(std::span<const uint8_t> p) override { return real_->SymEncrypt(p); }
  base::Result<Bytes> SymDecrypt(std::span<const uint8_t> c) override { return real_->SymDecrypt(c); }
  base::Result<std::size_t> SymVerify(std::span<const uint8_t> c) override { return real_->SymVerify(c); }

 private:
  std::unique_ptr<SecurityPolicy> none_ = NewSecurityPolicyNone();
  std::unique_ptr<SecurityPolicy> real_;
  Bytes nonce_;
};

inline uint32_t U32At(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A one-connection server on loopback that opens the channel with the chunks above. Its methods run on
// the test's server thread.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 1);
  }
  ~LoopbackPeer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

  void Accept() { fd_ = ::accept(listen_, nullptr, nullptr); }
  // Accepts the client and answers its Hello and OpenSecureChannel (token 7).
  void AcceptAndOpen() {
    Accept();
    ReadChunk();  // HEL
    Send(Ack());
    Bytes opn = ReadChunk();
    // OPN: header, channel id, policy URI, two null ByteStrings, sequence number, request id.
    uint32_t request_id = U32At(opn, 16 + U32At(opn, 12) + 8 + 4);
    Send(OpnResponse(1, request_id, 7, 600000));
  }
  // The next whole chunk from the client; empty when the connection ended.
  Bytes ReadChunk() {
    Bytes head = readN(8);
    if (head.size() < 8) return {};
    Bytes rest = readN(U32At(head, 4) - 8);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  void Send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Answers request `request_id` with `body` in one MSG chunk under the next sequence number.
  void Reply(uint32_t request_id, const Bytes& body) { Send(Msg('F', ++seq_, request_id, body)); }
  // Ends the connection, so a server thread blocked in ReadChunk returns.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Request id and body of a MSG chunk (after header, channel id, token id and sequence number).
  static uint32_t RequestId(const Bytes& msg) { return U32At(msg, 20); }
  static Bytes Body(const Bytes& msg) { return Bytes(msg.begin() + 24, msg.end()); }

 private:
  Bytes readN(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
    return b;
  }

  int listen_ = -1;
  int fd_ = -1;
  int port_ = 0;
  uint32_t seq_ = 1;  // the open response took 1
};

}  // namespace opcua::fixtures
