#include "opcua/trust_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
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
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  return out;
}

// Every certificate of a trusted file: PEM blocks, or one DER certificate (or a DER chain).
std::vector<X509Ptr> readCertificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<X509Ptr> out;
  if (bytes.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    BIO_free(bio);
    return out;
  }
  return parseDerChain(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<X509Ptr> trustedCertificates(const std::string& dir) {
  std::vector<X509Ptr> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    for (X509Ptr& x : readCertificates(path)) out.push_back(std::move(x));
  }
  ::closedir(d);
  return out;
}

std::vector<uint8_t> derOf(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// mkdir -p; errors show up when the file is written.
void makeDirs(const std::string& dir) {
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
    if (pos == std::string::npos) break;
  }
}

// Writes `der` to `path` unless it is there already. Error: the errno text.
base::Status writeRejected(const std::string& path, std::span<const uint8_t> der) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + path, errno));
  bool ok = ::write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
  int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(base::ErrnoError("write " + path, err));
  return {};
}

bool verifiesUpTo(X509* leaf, const std::vector<X509Ptr>& chain, const std::vector<X509Ptr>& trusted,
                  std::chrono::system_clock::time_point now) {
  X509_STORE* store = X509_STORE_new();
  for (const X509Ptr& t : trusted) X509_STORE_add_cert(store, t.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // A trusted intermediate is an anchor of its own; the time is ours, not the library's.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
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
  std::vector<X509Ptr> trusted = trustedCertificates(TrustedDir());
  for (const X509Ptr& t : trusted) {
    if (derOf(t.get()) == leaf_der) return {};
  }
  if (!trusted.empty() && verifiesUpTo(chain.front().get(), chain, trusted, now)) return {};

  std::string thumbprint = Sha1ThumbprintHex(leaf_der);
  // Both folders, so that moving the rejected copy into trusted/ cannot make a file named "trusted".
  makeDirs(TrustedDir());
  makeDirs(RejectedDir());
  std::string rejected = RejectedDir() + "/" + thumbprint + ".der";
  if (base::Status written = writeRejected(rejected, leaf_der); !written) {
    return base::Fail(
        base::Sprintf("opcua: the server certificate %s is not trusted (no copy kept: %s); put it into %s",
                      thumbprint.c_str(), written.error().text.c_str(), TrustedDir().c_str()));
  }
  return base::Fail(base::Sprintf("opcua: the server certificate %s is not trusted; move %s into %s to trust it",
                                  thumbprint.c_str(), rejected.c_str(), TrustedDir().c_str()));
}

}  // namespace opcua
