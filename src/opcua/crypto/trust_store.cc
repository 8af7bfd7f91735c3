/*
 * Decides whether a server certificate is accepted, by comparing it with files read from disk on
 * each call, so nothing is cached between checks. `Check` parses the peer's DER, then looks for
 * the identical leaf among the trusted certificates, and failing that has OpenSSL build a chain to
 * one of them. `leafProblems` judges validity, names and key usage for both routes: its findings
 * are warnings for a pinned leaf and refusals for an issued one. A leaf that neither route claims
 * is copied to the rejected folder and reported as untrusted. OpenSSL objects are held in `Owned`
 * wrappers, and raw pointers taken from them are borrowed.
 */
#include "opcua/crypto/trust_store.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "opcua/crypto/certificate.h"
#include "opcua/crypto/crypto_primitives.h"
#include "opcua/crypto/openssl_owned.h"

namespace opcua {
namespace {


using X509Ptr = Owned<X509, X509_free>;

// The certificates of a DER concatenation, in order. Empty when the first one does not parse.
std::vector<X509Ptr> parseDerChain(std::span<const uint8_t> der) {
  std::vector<X509Ptr> out;
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  while (p < end) {
    // `d2i_X509` moves `p` past the certificate it parsed, which is what drives the loop. A
    // failure ends the loop but keeps what came before: a good leaf followed by stray bytes yields
    // a chain of one.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  return out;
}

// 1 << 20 is 1,048,576 bytes, the limit handed to `ReadWhole`. It also keeps the later casts of
// file sizes to `int` and `long` in range.
constexpr std::size_t kMaxCertificateFile = 1 << 20;  // far above any chain of certificates

// Every certificate of a trusted file: PEM blocks, or one DER certificate (or a DER chain). None when
// the file cannot be read.
std::vector<X509Ptr> readCertificates(base::Files& files, const std::string& path) {
  base::Result<std::string> read = files.ReadWhole(path, kMaxCertificateFile);
  if (!read) return {};
  const std::string& bytes = *read;
  std::vector<X509Ptr> out;
  // The marker is searched for anywhere, not just at the start, because PEM files may carry
  // readable text ahead of a block and the PEM reader skips it.
  if (bytes.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    BIO_free(bio);
    return out;
  }
  return parseDerChain(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A certificate of `trusted/` and the file it came from.
struct Trusted {
  std::string path;
  X509Ptr cert;
};

// The regular files of `dir` (links followed), in name order; none when it cannot be read.
std::vector<std::string> filesIn(base::Files& files, const std::string& dir) {
  std::vector<std::string> out;
  base::Result<std::vector<base::DirEntry>> entries = files.List(dir);
  if (!entries) return out;
  // The order is the one `List` returns. It decides which path is reported when two files hold the
  // same certificate, since `Check` stops at its first match.
  for (const base::DirEntry& e : *entries) {
    std::string path = dir + "/" + e.name;
    if (base::Result<base::FileInfo> info = files.Stat(path); info && info->regular) out.push_back(std::move(path));
  }
  return out;
}

// A bundle gives one entry per certificate, all with the same path. An unreadable or unparsable
// file contributes nothing and does not stop the others from being loaded.
std::vector<Trusted> trustedCertificates(base::Files& files, const std::string& dir) {
  std::vector<Trusted> out;
  for (const std::string& path : filesIn(files, dir)) {
    for (X509Ptr& x : readCertificates(files, path)) out.push_back({path, std::move(x)});
  }
  return out;
}

using CrlPtr = Owned<X509_CRL, X509_CRL_free>;

// Every revocation list of the files of `dir`: PEM blocks, or one DER list per file.
std::vector<CrlPtr> revocationLists(base::Files& files, const std::string& dir) {
  std::vector<CrlPtr> out;
  for (const std::string& path : filesIn(files, dir)) {
    base::Result<std::string> read = files.ReadWhole(path, kMaxCertificateFile);
    if (!read) continue;
    if (read->find("-----BEGIN") != std::string::npos) {
      Owned<BIO, BIO_free> bio(BIO_new_mem_buf(read->data(), static_cast<int>(read->size())));
      while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(crl);
    } else {
      // `d2i_X509_CRL` advances the pointer it is given, so it gets a local one. It is called
      // once, so bytes after the first list are ignored.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(read->data());
      if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(read->size()))) out.emplace_back(crl);
    }
  }
  ERR_clear_error();  // the end of a PEM text reads as "no start line"
  return out;
}

std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return "?";
  // `X509_NAME_oneline` cuts the name to fit the buffer, terminator included, so a very long name
  // is shortened in messages. It is for display and takes no part in a trust decision.
  char text[256];
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

std::string timeText(const ASN1_TIME* t) {
  std::optional<std::chrono::system_clock::time_point> at = CertificateTime(t);
  return at ? UtcText(*at) : "?";
}

// Built from pointer and length, so a NUL byte inside the value is kept. Stopping at the NUL would
// let a longer URI compare equal to the expected one in `leafProblems`.
std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// The URIs, and the DNS names and IP addresses as "DNS:name" and "IP:address", of the subject alternative name.
void altNames(X509* x, std::vector<std::string>& uris, std::vector<std::string>& hosts) {
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  // `names` is null when the extension is absent or does not parse; the loop then does not run and
  // both vectors stay as they were.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_URI) {
      uris.push_back(asn1Text(n->d.uniformResourceIdentifier));
    } else if (n->type == GEN_DNS) {
      // The peer's text: quoted (escaped) unless it is a plain host name.
      std::string name = asn1Text(n->d.dNSName);
      bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '*';
      });
      hosts.push_back("DNS:" + (plain ? name : base::Quote(name)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      // The address family follows from the length: 4 bytes is IPv4, 16 is IPv6. Any other length,
      // say 8, skips the conversion and is shown as "IP:?".
      int family = ASN1_STRING_length(ip) == 4 ? AF_INET : ASN1_STRING_length(ip) == 16 ? AF_INET6 : 0;
      if (family != 0) ::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text);
      hosts.push_back(std::string("IP:") + text);
    }
  }
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// A failed check: the status a server would answer it with, and a clause ("it expired on ...").
struct Problem {
  StatusCode code;
  std::string text;
};

std::string joined(const std::vector<Problem>& problems) {
  std::string out;
  for (const Problem& p : problems) out += (out.empty() ? "" : "; ") + p.text;
  return out;
}

// The checks of a server certificate beyond its chain, each failed one.
std::vector<Problem> leafProblems(X509* x, const ExpectedServer& expected, std::chrono::system_clock::time_point now) {
  // The order of the checks matters: validity, URI, host, then key usage. `Check` returns the
  // status of the first problem, so an expired certificate that also names the wrong host reports
  // kBadCertificateTimeInvalid, with both clauses in the text.
  std::vector<Problem> out;
  std::optional<std::chrono::system_clock::time_point> not_before = CertificateTime(X509_get0_notBefore(x));
  std::optional<std::chrono::system_clock::time_point> not_after = CertificateTime(X509_get0_notAfter(x));
  if (!not_before || !not_after) {
    // Both bounds are inclusive: a certificate is still valid at exactly `not_after`.
    out.push_back({kBadCertificateTimeInvalid, "its validity does not parse"});
  } else if (now < *not_before) {
    out.push_back({kBadCertificateTimeInvalid, "it is not valid before " + UtcText(*not_before)});
  } else if (now > *not_after) {
    out.push_back({kBadCertificateTimeInvalid, "it expired on " + UtcText(*not_after)});
  }

  std::vector<std::string> uris, hosts;
  altNames(x, uris, hosts);
  // An exact byte comparison, so letter case and a trailing slash count. Any one of several URIs
  // may match; the message quotes just the first.
  if (std::find(uris.begin(), uris.end(), expected.application_uri) == uris.end()) {
    out.push_back({kBadCertificateUriInvalid,
                   uris.empty() ? "it names no application URI; the server's is " + base::Quote(expected.application_uri)
                                : "it names the application URI " + base::Quote(uris.front()) + ", not the server's " +
                                      base::Quote(expected.application_uri)});
  }
  // Scratch space for `inet_pton`, large enough for IPv6. The calls serve to tell an address from
  // a name, and the parsed bytes are not used.
  unsigned char ip[16];
  bool is_ip = ::inet_pton(AF_INET, expected.host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, expected.host.c_str(), ip) == 1;
  bool host_named = is_ip ? X509_check_ip_asc(x, expected.host.c_str(), 0) == 1
                          : X509_check_host(x, expected.host.data(), expected.host.size(),
                                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
  if (!host_named) {
    out.push_back({kBadCertificateHostNameInvalid,
                   "it does not name the endpoint's host " + expected.host + " (" +
                       (hosts.empty() ? std::string("it names no host") : "its names: " + joined(hosts, ", ")) + ")"});
  }

  // Absence must be tested first: `X509_get_key_usage` returns all bits set when the extension is
  // missing, which would pass both bit tests below.
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) {
    out.push_back({kBadCertificateUseNotAllowed,
                   "it has no key usage (digitalSignature and keyEncipherment or dataEncipherment are needed)"});
  } else {
    uint32_t usage = X509_get_key_usage(x);
    if ((usage & KU_DIGITAL_SIGNATURE) == 0) {
      out.push_back({kBadCertificateUseNotAllowed, "its key usage lacks digitalSignature"});
    }
    // One of the two bits is enough: digitalSignature with dataEncipherment passes.
    if ((usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) == 0) {
      out.push_back({kBadCertificateUseNotAllowed, "its key usage lacks both keyEncipherment and dataEncipherment"});
    }
  }
  // Parsing a malformed extension can leave entries in the thread's OpenSSL error queue, where
  // later code could take them for its own.
  ERR_clear_error();
  return out;
}

// How the chain of a certificate that is not pinned fared.
struct ChainVerdict {
  bool anchored = false;              // it leads to a certificate of trusted/
  std::vector<Problem> problems;      // why it is refused nevertheless
  std::vector<std::string> warnings;  // out-of-date revocation lists
};

// Carries data into and out of `verifyCallback` through the context's app data. It lives on the
// stack of `verifyChain` and must outlast the `X509_verify_cert` call.
struct VerifyState {
  std::string crl_dir;
  std::vector<std::string> warnings;
};

// Lets through what is checked elsewhere or is no fault: a CA without a revocation list, the leaf's own
// validity (a check of leafProblems), and a list past its next update (a warning: it still lists what it
// lists).
int verifyCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  int error = X509_STORE_CTX_get_error(ctx);
  int depth = X509_STORE_CTX_get_error_depth(ctx);
  // With checking on for the whole chain, a list is looked up for each certificate's issuer. If
  // `crl/` covers one CA of the chain but not another, the certificates of the uncovered one
  // continue without a revocation result.
  if (error == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
  // Limited to depth 0: an expired issuer, at depth 1 or above, still fails the verification.
  if (depth == 0 && (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID)) return 1;
  if (error == X509_V_ERR_CRL_HAS_EXPIRED) {
    auto* state = static_cast<VerifyState*>(X509_STORE_CTX_get_app_data(ctx));
    X509_CRL* crl = X509_STORE_CTX_get0_current_crl(ctx);
    std::string warning = base::Sprintf(
        "opcua: the revocation list of %s in %s is out of date (next update was due %s): certificates it revoked "
        "since are not known",
        crl ? nameText(X509_CRL_get_issuer(crl)).c_str() : "?", state->crl_dir.c_str(),
        crl ? timeText(X509_CRL_get0_nextUpdate(crl)).c_str() : "?");
    // One list can be consulted for several certificates of the same chain, so the same text may
    // come up again.
    if (std::find(state->warnings.begin(), state->warnings.end(), warning) == state->warnings.end()) {
      state->warnings.push_back(std::move(warning));
    }
    return 1;
  }
  // Returning 0 stops the verification at this fault and leaves its code, depth and certificate in
  // the context for `verifyChain` to read.
  return 0;
}

ChainVerdict verifyChain(X509* leaf, const std::vector<X509Ptr>& chain, const std::vector<Trusted>& trusted,
                         const std::vector<CrlPtr>& crls, const std::string& crl_dir,
                         std::chrono::system_clock::time_point now) {
  // Declared before `ctx` so that it is destroyed after it, as the context refers to the store.
  // Adding certificates and lists takes references of the store's own, leaving the callers'
  // ownership unchanged.
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  VerifyState state{crl_dir, {}};
  bool ok = false;
  // Preset so that a failed allocation or initialisation counts as a failure: it reaches the
  // default case below and the certificate is refused with kBadCertificateInvalid.
  int error = X509_V_ERR_OUT_OF_MEM;
  int depth = 0;
  X509* at = nullptr;
  if (store && ctx && untrusted != nullptr) {
    for (const Trusted& t : trusted) X509_STORE_add_cert(store.get(), t.cert.get());
    for (const CrlPtr& crl : crls) X509_STORE_add_crl(store.get(), crl.get());
    // Starts at 1 because entry 0 is the leaf. What the peer sent beyond it can help to build a
    // path but is not an anchor.
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  }
  if (store && ctx && untrusted != nullptr && X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) == 1) {
    X509_STORE_CTX_set_app_data(ctx.get(), &state);
    X509_STORE_CTX_set_verify_cb(ctx.get(), verifyCallback);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // A trusted intermediate is an anchor of its own; the time is ours, not the library's.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME;
    // CRL_CHECK alone covers the leaf; CRL_CHECK_ALL extends it to the issuers. Without any list
    // each lookup would end in the error that the callback lets through, so the flags are left
    // off.
    if (!crls.empty()) flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    X509_VERIFY_PARAM_set_flags(param, flags);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    ok = X509_verify_cert(ctx.get()) == 1;
    error = X509_STORE_CTX_get_error(ctx.get());
    depth = X509_STORE_CTX_get_error_depth(ctx.get());
    // Borrowed from `ctx`, so it must not be freed here or used after the context is gone.
    at = X509_STORE_CTX_get_current_cert(ctx.get());
  }
  if (at == nullptr) at = leaf;
  ERR_clear_error();

  ChainVerdict verdict;
  verdict.warnings = std::move(state.warnings);
  // `ok` is consulted first because the context can still hold the code of an error that the
  // callback let through, such as an out-of-date list, although the verification succeeded.
  switch (ok ? X509_V_OK : error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      break;  // no trusted certificate vouches for it
    case X509_V_OK:
      verdict.anchored = true;
      break;
    default: {
      // Set despite the failure, so that `Check` refuses with the specific reason instead of
      // filing the leaf under `rejected/` as unknown.
      verdict.anchored = true;
      bool leaf_at_fault = depth == 0 || at == leaf;
      // "Its issuer" stands for any certificate above the leaf, so a fault at depth 2 is worded
      // the same way, with that certificate's subject.
      std::string who = leaf_at_fault ? "it" : "its issuer " + nameText(X509_get_subject_name(at));
      if (error == X509_V_ERR_CERT_REVOKED) {
        verdict.problems.push_back({leaf_at_fault ? kBadCertificateRevoked : kBadCertificateIssuerRevoked,
                                    who + " is revoked (a revocation list in " + crl_dir + " lists it)"});
      } else if (error == X509_V_ERR_CERT_HAS_EXPIRED) {
        // The issuer status fits here because the callback passes over the leaf's own expiry,
        // which `leafProblems` reports with kBadCertificateTimeInvalid.
        verdict.problems.push_back({kBadCertificateIssuerTimeInvalid, who + " expired on " + timeText(X509_get0_notAfter(at))});
      } else if (error == X509_V_ERR_CERT_NOT_YET_VALID) {
        verdict.problems.push_back(
            {kBadCertificateIssuerTimeInvalid, who + " is not valid before " + timeText(X509_get0_notBefore(at))});
      } else {
        verdict.problems.push_back(
            {kBadCertificateInvalid, who + " does not verify: " + X509_verify_cert_error_string(error)});
      }
    }
  }
  // Frees the stack alone; the certificates in it still belong to `chain`.
  sk_X509_free(untrusted);
  return verdict;
}

std::vector<uint8_t> derOf(X509* x) {
  // A null `buf` makes `i2d_X509` allocate the output, which must be released with `OPENSSL_free`.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> TrustStore::Check(std::span<const uint8_t> server_certificate,
                                                         const ExpectedServer& expected,
                                                         std::chrono::system_clock::time_point now) const {
  std::vector<X509Ptr> chain = parseDerChain(server_certificate);
  if (chain.empty()) return std::unexpected(base::Error{"opcua: the server certificate does not parse", kBadCertificateInvalid});
  X509* leaf = chain.front().get();
  // Encodes the leaf alone, so the thumbprint and the pin comparison do not depend on whether the
  // server also sent its issuers.
  std::vector<uint8_t> leaf_der = derOf(leaf);
  std::string thumbprint = Sha1ThumbprintHex(leaf_der);
  std::vector<Trusted> trusted = trustedCertificates(*files_, TrustedDir());
  for (const Trusted& t : trusted) {
    // Comparing DER encodings lets a PEM file pin a certificate just as a DER file does. This loop
    // runs before any chain building, so for a pinned leaf neither its issuers nor the revocation
    // lists are consulted.
    if (derOf(t.cert.get()) != leaf_der) continue;
    // Pinned: the operator's choice stands, whatever the checks find.
    std::vector<Problem> problems = leafProblems(leaf, expected, now);
    if (problems.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{base::Sprintf("opcua: the server certificate %s is accepted because %s pins it, although %s",
                                                  thumbprint.c_str(), t.path.c_str(), joined(problems).c_str())};
  }
  // With no trusted certificate there is nothing to anchor a chain, so the revocation lists are
  // not even read.
  if (!trusted.empty()) {
    ChainVerdict verdict = verifyChain(leaf, chain, trusted, revocationLists(*files_, CrlDir()), CrlDir(), now);
    if (verdict.anchored) {
      // Appended after the chain's problem, which therefore supplies the status: a revoked leaf
      // that also names the wrong host returns kBadCertificateRevoked, and the text gives both
      // reasons.
      for (Problem& p : leafProblems(leaf, expected, now)) verdict.problems.push_back(std::move(p));
      // The warnings about out-of-date lists are returned on this path alone; a refusal carries
      // just its problems.
      if (verdict.problems.empty()) return verdict.warnings;
      return std::unexpected(base::Error{
          base::Sprintf("opcua: the server certificate %s issued by %s is refused: %s", thumbprint.c_str(),
                        nameText(X509_get_issuer_name(leaf)).c_str(), joined(verdict.problems).c_str()),
          verdict.problems.front().code});
    }
  }

  // Both folders, so that moving the rejected copy into trusted/ cannot make a file named "trusted"; made
  // and synced (Files::MakeDirectories) before the copy is written into rejected/.
  (void)files_->MakeDirectories(TrustedDir(), 0755);
  // This result decides whether a copy is attempted; the one for the trusted folder is ignored.
  // `copied` later takes the outcome of the write, so its error explains either failure.
  base::Status copied = files_->MakeDirectories(RejectedDir(), 0755);
  // Named by thumbprint, so repeated checks of one certificate lead to the same file.
  std::string rejected = RejectedDir() + "/" + thumbprint + ".der";
  std::string_view bytes(reinterpret_cast<const char*>(leaf_der.data()), leaf_der.size());
  if (copied) {
    // A server that stays untrusted is checked every 5 s: a copy already there is not written again.
    base::Result<std::string> kept = files_->ReadWhole(rejected, bytes.size());
    if (!kept || *kept != bytes) copied = files_->WriteDurably(rejected, bytes, 0644);
  }
  // Failing to keep a copy changes the advice in the text but not the verdict: both returns carry
  // kBadCertificateUntrusted.
  if (!copied) {
    return std::unexpected(
        base::Error{base::Sprintf("opcua: the server certificate %s is not trusted (no copy kept: %s); put it into %s",
                                  thumbprint.c_str(), copied.error().text.c_str(), TrustedDir().c_str()),
                    kBadCertificateUntrusted});
  }
  return std::unexpected(
      base::Error{base::Sprintf("opcua: the server certificate %s is not trusted; move %s into %s to trust it",
                                thumbprint.c_str(), rejected.c_str(), TrustedDir().c_str()),
                  kBadCertificateUntrusted});
}

}  // namespace opcua
