/*
 * Makes RSA keys with self-signed certificates, writes them as PEM files, and reads such files
 * back to check or describe them. Both writers get their PEM text from makePemPair, so nothing is
 * written until key and certificate exist. On the reading side LoadClientKeyPair decodes the files
 * and matches key to certificate, LoadServiceKeyPair adds stricter checks, and
 * ClientCertificateReusable adds the expiry. OpenSSL's per-thread error queue is shared state:
 * sslError reports its oldest entry, so code that handles a failure without sslError should clear
 * the queue. Buffers that held private key bytes are wiped before they are released.
 */
#include "opcua/crypto/certificate.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/file_mode.h"
#include "base/strings.h"
#include "log/logger.h"
#include "opcua/crypto/crypto_primitives.h"
#include "opcua/crypto/openssl_owned.h"

namespace opcua {
namespace {

using X509Ptr = Owned<X509, X509_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Owned<BIO, BIO_free>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// Must stay within the 2048 to 4096 bits that LoadServiceKeyPair accepts, or it would refuse the
// pairs WriteNewClientKeyPair makes.
constexpr int kDefaultKeySize = 2048;
// Counted from the time of making, not from the back-dated start, so the certificate spans 366
// days in all.
constexpr long kValidityDays = 365;
// A new certificate starts this many days before it is made: a PLC whose clock is a little behind the
// gateway's would refuse it as not yet valid otherwise.
constexpr int kBackDatedDays = 1;
// Written as a PrintableString, so it must keep to that type's characters; '@', '*' and '_' are
// not among them.
constexpr const char kOrganization[] = "Ualink Test Client";
constexpr size_t kMaxPemFile = 1 << 20;  // far above any certificate chain or key we load

// The oldest queued OpenSSL error as text; clears the queue.
std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  // Cuts the text to fit the buffer and always ends it with a NUL.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// These range tests do not depend on the locale and accept any char value, also the negative ones
// that bytes above 0x7f give where char is signed; the <cctype> functions do neither.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Whether `s` is a URI reference (RFC 3986): an absolute URI, or a relative reference (the empty text is
// one). A colon before the first "/", "?" or "#" must end a scheme; brackets belong to the authority only.
bool isUriReference(std::string_view s) {
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon < s.find_first_of("/?#")) {
    if (!isScheme(s.substr(0, colon))) return false;
    s.remove_prefix(colon + 1);
  }
  // The index just past the authority, or 0 without one, which refuses every bracket. In
  // "//[::1]/x" it is 7, so the brackets at 2 and 6 are allowed.
  size_t authority_end = s.starts_with("//") ? std::min(s.find_first_of("/?#", 2), s.size()) : 0;
  bool in_fragment = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%41" passes, while "%4" stops at the length
      // test before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (c == '#') {
      // The first "#" opens the fragment, and a fragment cannot contain another one.
      if (in_fragment) return false;
      in_fragment = true;
    } else if (c == '[' || c == ']') {
      if (i >= authority_end) return false;
    } else if (!isAlpha(c) && !isDigit(c) &&
               std::string_view("-._~:/?@!$&'()*+,;=").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The address of an IPv4 or IPv6 text address (4 bytes for IPv4, also when written IPv4-mapped), or
// nothing.
std::optional<std::string> ipAddress(const std::string& s) {
  unsigned char buf[16];
  // inet_pton stops at the first NUL, so without this test an address followed by a NUL and other
  // text would pass as the address alone.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kMapped, sizeof kMapped) == 0) return std::string(reinterpret_cast<char*>(buf) + 12, 4);
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// The subject alternative name for the comma-separated `hosts`: DNS names, then IP addresses, then URIs.
base::Result<NamesPtr> altNames(const std::string& hosts) {
  std::vector<std::string> dns, ips, uris;
  // Parts are not trimmed or skipped when empty: "a," yields "a" and an empty part, which becomes
  // both a DNS name and a URI.
  for (size_t start = 0;;) {
    size_t comma = hosts.find(',', start);
    std::string part = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Addresses are tested first because they are stored as raw bytes; the other kinds are
    // IA5String, which holds 7-bit characters only.
    if (std::optional<std::string> ip = ipAddress(part)) {
      ips.push_back(*ip);
    } else if (std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      return base::Fail(base::Quote(part) + " cannot be encoded as an IA5String");
    } else {
      dns.push_back(part);
    }
    if (isUriReference(part)) uris.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  NamesPtr names(sk_GENERAL_NAME_new_null());
  // Ownership moves in two steps: `name` owns `text` after GENERAL_NAME_set0_value, and `names`
  // owns `name` after a successful push. Until then a failure has to free them here; both free
  // functions accept null.
  auto add = [&names](int type, const std::string& value) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING* text = ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    if (name == nullptr || text == nullptr || !ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()))) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(text);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, text);
    if (sk_GENERAL_NAME_push(names.get(), name) > 0) return true;
    GENERAL_NAME_free(name);
    return false;
  };
  // Once `ok` is false no further add runs, which also keeps add from pushing to a null stack.
  bool ok = names != nullptr;
  for (const std::string& d : dns) ok = ok && add(GEN_DNS, d);
  for (const std::string& ip : ips) ok = ok && add(GEN_IPADD, ip);
  for (const std::string& u : uris) ok = ok && add(GEN_URI, u);
  if (!ok) return base::Fail(sslError());
  return names;
}

// The self-signed certificate of `key` (see generate_cert).
base::Result<X509Ptr> makeCertificate(EVP_PKEY* key, const BIGNUM* serial, std::time_t now, const std::string& hosts) {
  base::Result<NamesPtr> alt_names = altNames(hosts);
  if (!alt_names) return std::unexpected(alt_names.error());
  X509Ptr cert(X509_new());
  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(ASN1_BIT_STRING_new());
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> ext_usage(sk_ASN1_OBJECT_new_null());
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints(BASIC_CONSTRAINTS_new());
  if (!cert || !usage || !ext_usage || !constraints) return base::Fail(sslError());
  X509* x = cert.get();
  // Borrowed from the certificate, so it must not be freed.
  X509_NAME* name = X509_get_subject_name(x);
  // The && chain stops at the first failure, and its order matters: the issuer is copied from the
  // subject, so the organization has to be added before. Further down X509_sign comes last because
  // the signature covers every field and extension; anything new must be set before it.
  bool ok = X509_set_version(x, X509_VERSION_3) && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) &&
            X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_PRINTABLESTRING,
                                       reinterpret_cast<const unsigned char*>(kOrganization), -1, -1, 0) &&
            X509_set_issuer_name(x, name) && ASN1_TIME_adj(X509_getm_notBefore(x), now, -kBackDatedDays, 0) &&
            ASN1_TIME_adj(X509_getm_notAfter(x), now, kValidityDays, 0) && X509_set_pubkey(x, key);
  // digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyCertSign
  for (int bit : {0, 1, 2, 3, 5}) ok = ok && ASN1_BIT_STRING_set_bit(usage.get(), bit, 1);
  // A push returns the new element count, 0 on failure. OBJ_nid2obj gives static table objects,
  // which freeing the stack leaves alone.
  ok = ok && sk_ASN1_OBJECT_push(ext_usage.get(), OBJ_nid2obj(NID_server_auth)) > 0 &&
       sk_ASN1_OBJECT_push(ext_usage.get(), OBJ_nid2obj(NID_client_auth)) > 0;
  // constraints: cA FALSE, no path length
  ok = ok && X509_add1_ext_i2d(x, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(x, NID_ext_key_usage, ext_usage.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(x, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(x, NID_subject_alt_name, alt_names->get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) return base::Fail(sslError());
  return cert;
}

// One PEM block of `type` without headers; empty when it cannot be encoded.
std::string pemBlock(const char* type, const unsigned char* der, long len) {
  // This also carries private keys, and a secure memory BIO wipes its buffer when freed. The
  // returned string is an ordinary copy that the caller has to wipe.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  char* text = nullptr;
  if (!bio || PEM_write_bio(bio.get(), type, "", der, len) <= 0) return {};
  // `text` points into the BIO, so it is copied out before the BIO goes away.
  long n = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(n));
}

// Writes `pem` to `file` whole or not at all, then logs "wrote <file>". A temporary file that cannot be
// made is an error when `open_failure_counts`, else logged at info level with nothing written; every other
// failure is an error. The error texts are generate_cert's.
base::Status writePem(base::Files& files, logging::Logger& log, const std::string& file, std::string_view pem,
                      mode_t mode, bool keep_existing_mode, bool open_failure_counts) {
  base::Status written = files.WriteDurably(file, pem, mode, keep_existing_mode);
  if (!written) {
    const base::Error& e = written.error();
    // Returning success here means the caller cannot tell from the status that the file is
    // missing; only the log says so.
    if (e.step == base::FileStep::kOpen) {
      std::string message = base::Sprintf("failed to open %s for writing: %s", file.c_str(), e.text.c_str());
      if (open_failure_counts) return base::Fail(message);
      log.Info(message);
      return {};
    }
    // Both formats take the file name first and the error text second, so one argument list serves
    // either.
    return base::Fail(base::Sprintf(
        e.step == base::FileStep::kClose ? "error closing %s: %s" : "failed to write data to %s: %s", file.c_str(),
        e.text.c_str()));
  }
  log.Info(base::Sprintf("wrote %s\n", file.c_str()));
  return {};
}

// `der` may hold a private key and is not wiped on destruction; LoadClientKeyPair does that
// itself.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> der;
};

// The PEM blocks of `text` in order, up to the first one that does not decode.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  // The BIO reads `text` in place without copying, so `text` must outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Each successful read allocates all three buffers, which have to be freed before the next round
  // overwrites the pointers.
  while (bio && PEM_read_bio(bio.get(), &type, &header, &data, &len) == 1) {
    blocks.push_back({type, std::vector<uint8_t>(data, data + len)});
    OPENSSL_free(type);
    OPENSSL_free(header);
    // Wiped as well as freed, since the block may be a private key.
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return blocks;
}

// The first URI among the subject alternative names, which LoadClientKeyPair reports as the
// application URI. The result is empty when the extension is absent or has no URI.
std::string firstUri(X509* cert) {
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    // Taken by length, not up to a NUL, so a later comparison sees the whole value.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  return {};
}

// On failure the pointer is null and the reason stays in the error queue for the caller's
// sslError.
X509Ptr parseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

// The null test is needed because ASN1_TIME_to_tm fills in the current time for a null argument.
std::optional<std::chrono::system_clock::time_point> CertificateTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  // A tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 are January 2025.
  // Calendar arithmetic keeps the result in UTC, where mktime would apply the local time zone.
  sys_days date =
      year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / day{static_cast<unsigned>(tm.tm_mday)};
  return date + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so times before 1970 keep the right day: one second
  // before the epoch gives 1969-12-31T23:59:59Z. Fractions of a second are dropped.
  sys_days day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<seconds> time(floor<seconds>(t - day));
  return base::Sprintf("%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                       static_cast<long long>(time.seconds().count()));
}

// d2i_X509 moves `p` past the certificate it read, so p - der.data() is its length. The thumbprint
// therefore covers the certificate alone, even when other bytes, such as the rest of a chain,
// follow it.
base::Result<CertificateFacts> ReadCertificateFacts(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    // The error returned is a fixed text, so the queued entry is dropped lest a later sslError
    // report it.
    ERR_clear_error();
    return base::Fail("the certificate does not parse");
  }
  std::optional<std::chrono::system_clock::time_point> not_before = CertificateTime(X509_get0_notBefore(cert.get()));
  std::optional<std::chrono::system_clock::time_point> not_after = CertificateTime(X509_get0_notAfter(cert.get()));
  if (!not_before || !not_after) return base::Fail("the certificate's validity does not parse");
  return CertificateFacts{Sha1ThumbprintHex(der.first(static_cast<size_t>(p - der.data()))), *not_before, *not_after};
}

// Returns one line of text whatever happens: each failure becomes the description itself. The file
// type is checked before the read, and that order has to stay.
std::string DescribeCertificateFile(const std::string& cert_file, base::Files& files) {
  base::Result<base::FileInfo> info = files.Stat(cert_file);
  if (!info) return info.error().kind == base::ErrorKind::kNotFound ? cert_file + ": none" : info.error().text;
  if (!info->regular) return cert_file + ": not a regular file";  // a FIFO would hold the reader for ever
  base::Result<std::string> text = files.ReadWhole(cert_file, kMaxPemFile);
  if (!text) return text.error().text;
  std::vector<PemBlock> blocks = pemBlocks(*text);
  // The first CERTIFICATE block counts as the leaf; blocks of other types before it are passed
  // over.
  auto leaf = std::find_if(blocks.begin(), blocks.end(), [](const PemBlock& b) { return b.type == "CERTIFICATE"; });
  if (leaf == blocks.end()) return "no CERTIFICATE block found in " + cert_file;
  base::Result<CertificateFacts> facts = ReadCertificateFacts(leaf->der);
  if (!facts) return cert_file + ": " + facts.error().text;
  // The date is printed without comparing it to the clock, so an expired certificate reads the
  // same way.
  return base::Sprintf("%s: SHA-1 %s, valid until %s", cert_file.c_str(), facts->thumbprint.c_str(),
                       UtcText(facts->not_after).c_str());
}

namespace {

// Handed around by unique_ptr so that the key text exists once and is wiped once. The declared
// destructor suppresses the implicit move, so returning a PemPair by value could leave further
// copies of the key.
struct PemPair {
  std::string cert_pem;
  std::string key_pem;  // cleansed by the destructor
  ~PemPair() { OPENSSL_cleanse(key_pem.data(), key_pem.size()); }
};

// A new RSA key of `key_size` bits and its self-signed certificate for `hosts`, valid from a day before `now`
// until 365 days after it, as PEM. Error: the text of generate_cert's error.
base::Result<std::unique_ptr<PemPair>> makePemPair(const std::string& hosts, int key_size, std::time_t now) {
  // A negative size must not reach the cast below, where -1 would become 4294967295 bits.
  if (key_size < 0) return base::Fail(base::Sprintf("failed to generate private key: invalid key size %d", key_size));
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(key_size)));  // public exponent 65537
  if (!key) return base::Fail(base::Sprintf("failed to generate private key: %s", sslError().c_str()));

  unsigned char serial_bytes[16];  // uniform below 2^128
  // Stays null when RAND_bytes fails, so the single test below covers both failures.
  Owned<BIGNUM, BN_free> serial;
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) == 1)
    serial.reset(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial) return base::Fail(base::Sprintf("failed to generate serial number: %s", sslError().c_str()));

  base::Result<X509Ptr> cert = makeCertificate(key.get(), serial.get(), now, hosts);
  if (!cert) return base::Fail(base::Sprintf("Failed to create certificate: %s", cert.error().text.c_str()));

  auto pair = std::make_unique<PemPair>();
  // With a null pointer i2d_X509 allocates the buffer itself. On failure `der` stays null, which
  // OPENSSL_free accepts.
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert->get(), &der);
  pair->cert_pem = der_len > 0 ? pemBlock("CERTIFICATE", der, der_len) : "";
  OPENSSL_free(der);
  pair->key_pem = pemBlockForKey(key.get());
  // pemBlock and pemBlockForKey signal failure by an empty string.
  if (pair->cert_pem.empty() || pair->key_pem.empty())
    return base::Fail(base::Sprintf("Failed to create certificate: %s", sslError().c_str()));
  return pair;
}

}  // namespace

// Takes the validity dates from the real clock; the overload below does the work and lets the
// caller fix the time.
base::Status generate_cert(const std::string& hosts, int key_size, std::string cert_file, std::string key_file,
                           logging::Logger& log, base::Files& files) {
  return generate_cert(hosts, key_size, std::move(cert_file), std::move(key_file), log, files,
                       base::RealClock().NowUtc());
}

base::Status generate_cert(const std::string& hosts, int key_size, std::string cert_file, std::string key_file,
                           logging::Logger& log, base::Files& files, std::chrono::system_clock::time_point now) {
  if (hosts.empty()) return base::Fail("Missing required host parameter");
  // Only 0 selects the default. A negative size goes on and is reported by makePemPair.
  if (key_size == 0) key_size = kDefaultKeySize;
  if (cert_file.empty()) cert_file = "cert.pem";
  if (key_file.empty()) key_file = "key.pem";

  // Key and certificate are both complete before the first write, so failed generation leaves
  // existing files untouched. A failed certificate write likewise returns before the key file is
  // touched.
  base::Result<std::unique_ptr<PemPair>> pair =
      makePemPair(hosts, key_size, std::chrono::system_clock::to_time_t(now));
  if (!pair) return std::unexpected(pair.error());
  // The certificate is public: a new one is 0666 less the umask, one that replaces a file keeps its mode.
  if (base::Status cert = writePem(files, log, cert_file, (*pair)->cert_pem, 0666, /*keep_existing_mode=*/true,
                                   /*open_failure_counts=*/true);
      !cert) {
    return cert;
  }
  // The key is owner-only from its creation, whatever the file it replaces allowed.
  return writePem(files, log, key_file, (*pair)->key_pem, 0600, /*keep_existing_mode=*/false,
                  /*open_failure_counts=*/false);
}

// Here the key is written first, and any failure to write it, opening included, is an error that
// leaves the certificate file as it was. If the certificate write then fails, the new key stands
// alone or beside the old certificate, a pair LoadClientKeyPair refuses.
base::Status WriteNewClientKeyPair(const std::string& hosts, const std::string& cert_file, const std::string& key_file,
                                   std::chrono::system_clock::time_point now, logging::Logger& log,
                                   base::Files& files) {
  base::Result<std::unique_ptr<PemPair>> pair =
      makePemPair(hosts, kDefaultKeySize, std::chrono::system_clock::to_time_t(now));
  if (!pair) return std::unexpected(pair.error());
  if (base::Status written = files.WriteDurably(key_file, (*pair)->key_pem, 0600); !written) return written;
  log.Info(base::Sprintf("wrote %s\n", key_file.c_str()));
  if (base::Status written = files.WriteDurably(cert_file, (*pair)->cert_pem, 0666, true); !written) return written;
  log.Info(base::Sprintf("wrote %s\n", cert_file.c_str()));
  return {};
}

// An empty warning means there is nothing to report. The key file's mode is not changed and the
// caller is not stopped.
void WarnIfKeyReadable(const std::string& key_file, logging::Logger& log) {
  std::string warning = base::ReadableByOthersWarning(key_file, "it holds the client's private key", "600");
  if (!warning.empty()) log.Warning(warning);
}

// A null key or one of another type gives an empty string, because the "RSA PRIVATE KEY" label
// fits only the RSA encoding. The DER copy is wiped before it is freed.
std::string pemBlockForKey(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return {};
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);  // PKCS #1 RSAPrivateKey for an RSA key
  if (len <= 0) return {};
  std::string pem = pemBlock("RSA PRIVATE KEY", der, len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return pem;
}

base::Result<ClientKeyPair> LoadClientKeyPair(const std::string& cert_file, const std::string& key_file,
                                              base::Files& files) {
  base::Result<std::string> cert_text = files.ReadWhole(cert_file, kMaxPemFile);
  if (!cert_text) return std::unexpected(cert_text.error());
  base::Result<std::string> key_text = files.ReadWhole(key_file, kMaxPemFile);
  if (!key_text) return std::unexpected(key_text.error());

  std::vector<PemBlock> cert_blocks = pemBlocks(*cert_text);
  // Only the first CERTIFICATE block is used, so in a chain file the client's own certificate must
  // come first.
  auto leaf =
      std::find_if(cert_blocks.begin(), cert_blocks.end(), [](const PemBlock& b) { return b.type == "CERTIFICATE"; });
  if (leaf == cert_blocks.end()) return base::Fail("no CERTIFICATE block found in " + cert_file);
  X509Ptr cert = parseCertificate(leaf->der);
  if (!cert)
    return base::Fail(base::Sprintf("cannot parse the certificate in %s: %s", cert_file.c_str(), sslError().c_str()));

  std::vector<PemBlock> key_blocks = pemBlocks(*key_text);
  // The blocks hold decoded copies, so the file's text can be wiped now, before any return below.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  auto key_block = std::find_if(key_blocks.begin(), key_blocks.end(), [](const PemBlock& b) {
    // The suffix with its leading space matches "RSA PRIVATE KEY" and "EC PRIVATE KEY"; the bare
    // PKCS #8 label has no such space and needs its own test.
    return b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY");
  });
  // Null after the next step means either no block or one that does not parse; `key_block` tells
  // the two apart.
  EVP_PKEY* key = nullptr;
  if (key_block != key_blocks.end()) {
    const unsigned char* p = key_block->der.data();
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size()));
  }
  // Wiping comes before the error returns so that they leave no key bytes behind. It alters only
  // the contents, so `key_block` stays valid.
  for (PemBlock& b : key_blocks) OPENSSL_cleanse(b.der.data(), b.der.size());
  if (key_block == key_blocks.end()) return base::Fail("no private key block found in " + key_file);
  if (key == nullptr)
    return base::Fail(base::Sprintf("cannot parse the private key in %s: %s", key_file.c_str(), sslError().c_str()));

  // The shared_ptr takes over `key`, and later returns free it. Up to here it is a raw pointer, so
  // a new return between decoding and this line would have to free it.
  ClientKeyPair pair{std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), std::move(leaf->der), firstUri(cert.get())};
  // Borrowed from `cert`, and null when the certificate's public key cannot be decoded.
  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  if (public_key == nullptr || EVP_PKEY_eq(public_key, key) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  return pair;
}

// A pair without a key is simply not RSA, so callers need no null test of their own.
bool IsRsaKey(const ClientKeyPair& pair) { return pair.key != nullptr && EVP_PKEY_is_a(pair.key.get(), "RSA"); }

base::Result<ClientKeyPair> LoadServiceKeyPair(const std::string& cert_file, const std::string& key_file,
                                               const std::string& application_uri, base::Files& files) {
  base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert_file, key_file, files);
  if (!pair) return pair;
  if (!IsRsaKey(*pair)) return base::Fail("the private key in " + key_file + " is not an RSA key");
  int bits = EVP_PKEY_get_bits(pair->key.get());
  // Both ends are included: 2048 and 4096 pass.
  if (bits < 2048 || bits > 4096) return base::Fail(base::Sprintf("the key in %s has %d bits", key_file.c_str(), bits));
  // An empty expected URI is refused outright, since it would otherwise equal the empty URI of a
  // certificate that names none. The comparison is exact, letter case included.
  if (application_uri.empty() || pair->application_uri != application_uri) {
    return base::Fail(base::Sprintf("the certificate in %s names the application URI %s, not %s", cert_file.c_str(),
                                    base::Quote(pair->application_uri).c_str(), base::Quote(application_uri).c_str()));
  }
  return pair;
}

// Any failure, from an unreadable file to a wrong application URI, gives false without a reason.
// The moment of expiry itself still counts as valid, but half a second later does not.
bool ClientCertificateReusable(const std::string& cert_file, const std::string& key_file,
                               const std::string& application_uri, std::chrono::system_clock::time_point now,
                               base::Files& files) {
  base::Result<ClientKeyPair> pair = LoadServiceKeyPair(cert_file, key_file, application_uri, files);
  if (!pair) return false;
  base::Result<CertificateFacts> facts = ReadCertificateFacts(pair->certificate);
  return facts && now <= facts->not_after;
}

// Empty when the certificate or either of its validity dates does not parse, because
// ReadCertificateFacts needs both.
std::optional<std::chrono::system_clock::time_point> CertificateExpiry(std::span<const uint8_t> der) {
  base::Result<CertificateFacts> facts = ReadCertificateFacts(der);
  if (!facts) return std::nullopt;
  return facts->not_after;
}

}  // namespace opcua
