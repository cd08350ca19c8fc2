/*
 * Creates a self-signed certificate and key once as PEM files, then reads whatever certificate and
 * key sit in those files into a Qt server TLS configuration. EnsureServerCertificate builds the EC
 * P-256 key and passes it to SelfSigned, which uses the helpers for serial, name and extensions.
 * Pem turns each object into text in memory, and only when both texts exist are the key and then
 * the certificate written. LoadServerTls reads the files back and restricts the suites through
 * ServerCiphers. CertificateFingerprint reads the certificate file on its own.
 */
#include "pop3server/server_certificate.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/files.h"

namespace korvant {

namespace {

// The deleter is an integral_constant holding the free function, so each unique_ptr stores no
// deleter and calls the matching OpenSSL routine when it goes out of scope.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;

// 10 × 366 × 86400 = 316,224,000 seconds, which still fits a 32-bit long.
constexpr long kValidSeconds = 10L * 366 * 24 * 3600;
constexpr long kBackdateSeconds = 3600;  // a clock a little behind still accepts it

// Only a plain DNS name may go into the certificate; anything else is left out.
bool IsDnsName(const std::string& name) {
  // 253 is the DNS limit for a name's length. Allowing only letters, digits, hyphens and dots also
  // keeps a comma out of the comma-separated list that AlternativeNames builds.
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!fits) return false;
  }
  return true;
}

std::string AlternativeNames(const std::string& hostName) {
  std::string names = "DNS:localhost";
  if (IsDnsName(hostName) && hostName != "localhost") names += ",DNS:" + hostName;
  return names + ",IP:127.0.0.1,IP:::1";
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject here, so a "hash" key identifier is taken from its
  // own public key.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool SetRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // At most 127 random bits stay after this step.
  bytes[0] &= 0x7f;  // a positive number
  const Owned<BIGNUM, BN_free> serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool SetName(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  const auto add = [name](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
  };
  // The issuer is set from the subject only after both entries are added, so the two names match.
  return add("O", "KORVANT local POP3 server") && add("CN", "localhost") && X509_set_issuer_name(certificate, name) == 1;
}

// Not a certificate authority: mail programs that pin a certificate refuse one used as both.
Certificate SelfSigned(EVP_PKEY* key, const std::string& hostName) {
  Certificate certificate(X509_new());
  // Version value 2 means X.509 v3, which the extensions below need.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1 || !SetRandomSerial(certificate.get())) return {};
  if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kBackdateSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidSeconds))
    return {};
  // The public key must be set before the extensions, because the subject key identifier is
  // computed from it.
  if (X509_set_pubkey(certificate.get(), key) != 1 || !SetName(certificate.get())) return {};
  const bool extended = AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                        AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
                        AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
                        AddExtension(certificate.get(), NID_subject_key_identifier, "hash") &&
                        AddExtension(certificate.get(), NID_subject_alt_name, AlternativeNames(hostName));
  // X509_sign returns 0 on failure and the signature length on success.
  if (!extended || X509_sign(certificate.get(), key, EVP_sha256()) == 0) return {};
  return certificate;
}

template <typename Write>
std::string Pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The write callback returns 1 on success, as the PEM_write functions do. Any failure gives an
  // empty string, which the caller treats as an error.
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be checked counts as missing instead of
  // throwing.
  return std::filesystem::exists(path, ec);
}

}  // namespace

QList<QSslCipher> ServerCiphers() {
  QList<QSslCipher> kept;
  for (const QSslCipher& cipher : QSslConfiguration::supportedCiphers()) {
    const QString name = cipher.name();
    // AEAD is recognised by the OpenSSL suite name. "ECDHE-RSA-AES128-GCM-SHA256" is kept, while
    // "ECDHE-RSA-AES128-SHA" and "AES128-GCM-SHA256" are dropped.
    const bool aead = name.contains("-GCM-") || name.contains("CHACHA20-POLY1305");
    if (cipher.protocol() == QSsl::TlsV1_3 || (name.startsWith("ECDHE-") && aead)) kept.push_back(cipher);
  }
  return kept;
}

CertificateOutcome EnsureServerCertificate(const CertificateFiles& files, const std::string& hostName) {
  // A key without its certificate serves nothing (a start that died between the two
  // writes); a certificate without its key may be the user's own, waiting for it.
  if (Exists(files.certificate)) {
    // When both files exist the result is {false, ""}: nothing is made and there is no problem.
    if (Exists(files.key)) return {};
    return {false, files.certificate + " has no key beside it (" + files.key + ")"};
  }
  // A failed step yields an empty object or string, and each later step checks for that. Any
  // failure therefore ends at the one message below.
  const Key key(EVP_EC_gen("P-256"));
  const Certificate certificate = key ? SelfSigned(key.get(), hostName) : Certificate{};
  const std::string keyPem =
      key ? Pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })
          : std::string();
  const std::string certificatePem =
      certificate ? Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }) : std::string();
  if (keyPem.empty() || certificatePem.empty()) return {false, "OpenSSL could not make a certificate"};
  try {
    // The key is written first, so if the certificate write fails there is no certificate file and
    // the next call makes both files again.
    WriteFileAtomic(files.key, keyPem);  // owner only, as every file written this way
    WriteFileAtomic(files.certificate, certificatePem);
  } catch (const std::system_error& e) {
    return {false, e.what()};
  }
  return {true, {}};
}

std::string CertificateFingerprint(const std::string& certificateFile) {
  const QList<QSslCertificate> certificates = QSslCertificate::fromPath(QString::fromStdString(certificateFile));
  if (certificates.isEmpty()) return {};
  const QByteArray digest = certificates.front().digest(QCryptographicHash::Sha256);
  // Bytes 0xab 0xcd become "AB:CD". A 32-byte digest gives 95 characters.
  return digest.toHex(':').toUpper().toStdString();
}

ServerTls LoadServerTls(const CertificateFiles& files) {
  const QList<QSslCertificate> chain = QSslCertificate::fromPath(QString::fromStdString(files.certificate));
  if (chain.isEmpty()) return {std::nullopt, "no certificate could be read from " + files.certificate};
  QFile keyFile(QString::fromStdString(files.key));
  if (!keyFile.open(QIODevice::ReadOnly)) return {std::nullopt, "cannot read " + files.key};
  const QByteArray keyPem = keyFile.readAll();
  // An EC key is tried first and RSA second, so a user's own RSA key also loads. Any other key
  // type ends with the error below.
  QSslKey key(keyPem, QSsl::Ec);
  if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa);
  if (key.isNull()) return {std::nullopt, "no private key could be read from " + files.key};
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificateChain(chain);
  configuration.setPrivateKey(key);
  configuration.setProtocol(QSsl::TlsV1_2OrLater);
  configuration.setCiphers(ServerCiphers());
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients log in with their password
  return {std::move(configuration), {}};
}

}  // namespace korvant
