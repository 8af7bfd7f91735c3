/*
 * Decides whether a server certificate is trusted, using the certificates found in a directory
 * that is read afresh on each check. Check parses the presented chain, looks for a trusted
 * certificate with the same bytes as the leaf, and then lets OpenSSL search for a path from the
 * leaf to a trusted one. When both fail, it stores the leaf in the rejected folder and returns an
 * error that tells where to move it. A trusted file that cannot be read adds nothing and does not
 * stop the others from being used.
 */
#include "opcua/trust_store.h"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "opcua/basic256sha256.h"
#include "opcua/openssl_owned.h"

namespace opcua {
namespace {


using X509Ptr = Owned<X509, X509_free>;

// The certificates of a DER concatenation, in order. Empty when the first one does not parse.
std::vector<X509Ptr> parseDerChain(std::span<const uint8_t> der) {
  std::vector<X509Ptr> out;
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  while (p < end) {
    // d2i_X509 moves p past the certificate it parsed, which is what advances the loop. A failure
    // ends the walk but keeps the earlier ones: two good certificates followed by junk give two.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  return out;
}

constexpr std::size_t kMaxCertificateFile = 1 << 20;  // far above any chain of certificates

// Every certificate of a trusted file: PEM blocks, or one DER certificate (or a DER chain). None when
// the file cannot be read.
std::vector<X509Ptr> readCertificates(base::Files& files, const std::string& path) {
  base::Result<std::string> read = files.ReadWhole(path, kMaxCertificateFile);
  if (!read) return {};
  const std::string& bytes = *read;
  std::vector<X509Ptr> out;
  if (bytes.find("-----BEGIN") != std::string::npos) {
    // The BIO reads straight from bytes without copying, so bytes must stay alive and unchanged
    // until BIO_free.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    BIO_free(bio);
    return out;
  }
  return parseDerChain(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<X509Ptr> trustedCertificates(base::Files& files, const std::string& dir) {
  std::vector<X509Ptr> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as holding no certificates, so a new store goes on to
  // the rejection path, which creates it.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (base::Result<base::FileInfo> info = files.Stat(path); !info || !info->regular) continue;
    for (X509Ptr& x : readCertificates(files, path)) out.push_back(std::move(x));
  }
  ::closedir(d);
  return out;
}

std::vector<uint8_t> derOf(X509* x) {
  unsigned char* buf = nullptr;
  // Given a null buffer, i2d_X509 allocates one itself, which is why it is released with
  // OPENSSL_free after the copy.
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

bool verifiesUpTo(X509* leaf, const std::vector<X509Ptr>& chain, const std::vector<X509Ptr>& trusted,
                  std::chrono::system_clock::time_point now) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each certificate. The untrusted stack does not, so it is
  // freed with sk_X509_free, which leaves the certificates to chain.
  for (const X509Ptr& t : trusted) X509_STORE_add_cert(store, t.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Starts at 1 because chain[0] is the leaf. The rest only help to build a path and never become
  // anchors.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // A trusted intermediate is an anchor of its own; the time is ours, not the library's.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    // Zero and negative results both mean that no valid path was established, so only 1 counts.
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return ok;
}

}  // namespace

base::Status TrustStore::Check(std::span<const uint8_t> server_certificate,
                               std::chrono::system_clock::time_point now) const {
  std::vector<X509Ptr> chain = parseDerChain(server_certificate);
  if (chain.empty()) return base::Fail("opcua: the server certificate does not parse");
  std::vector<uint8_t> leaf_der = derOf(chain.front().get());
  std::vector<X509Ptr> trusted = trustedCertificates(*files_, TrustedDir());
  for (const X509Ptr& t : trusted) {
    // An identical leaf passes at once, without a look at its dates or issuer; `now` matters only
    // for the path search below.
    if (derOf(t.get()) == leaf_der) return {};
  }
  if (!trusted.empty() && verifiesUpTo(chain.front().get(), chain, trusted, now)) return {};

  // Taken from the leaf alone, so a server that is refused again and again rewrites one file
  // instead of adding new ones.
  std::string thumbprint = Sha1ThumbprintHex(leaf_der);
  // Both folders, so that moving the rejected copy into trusted/ cannot make a file named "trusted".
  // Errors show up when the copy is written.
  (void)files_->MakeDirectories(TrustedDir(), 0755);
  (void)files_->MakeDirectories(RejectedDir(), 0755);
  std::string rejected = RejectedDir() + "/" + thumbprint + ".der";
  std::string_view bytes(reinterpret_cast<const char*>(leaf_der.data()), leaf_der.size());
  // A failed write changes only the wording of the error; the certificate is refused either way.
  if (base::Status written = files_->WriteDurably(rejected, bytes, 0644); !written) {
    return base::Fail(
        base::Sprintf("opcua: the server certificate %s is not trusted (no copy kept: %s); put it into %s",
                      thumbprint.c_str(), written.error().text.c_str(), TrustedDir().c_str()));
  }
  return base::Fail(base::Sprintf("opcua: the server certificate %s is not trusted; move %s into %s to trust it",
                                  thumbprint.c_str(), rejected.c_str(), TrustedDir().c_str()));
}

}  // namespace opcua
