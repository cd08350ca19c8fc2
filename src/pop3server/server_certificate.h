// The certificate the local server offers with STLS: a self-signed one made once in the
// program folder, or whatever the user has put in its place.
#pragma once

#include <QList>
#include <QSslCipher>
#include <QSslConfiguration>

#include <optional>
#include <string>

namespace korvant {

inline constexpr const char* kServerCertificateFile = "SERVER.PEM";
inline constexpr const char* kServerKeyFile = "SERVER.KEY";

struct CertificateFiles {
  std::string certificate;  // PEM
  std::string key;          // PEM, unencrypted, readable by its owner only

  static CertificateFiles In(const std::string& programFolder) {
    return {programFolder + kServerCertificateFile, programFolder + kServerKeyFile};
  }
};

struct CertificateOutcome {
  bool created = false;
  std::string problem;  // empty when the files are there (made now or before)
};

// Makes a self-signed certificate for this computer (names "localhost" and `hostName`,
// addresses 127.0.0.1 and ::1; an EC P-256 key; ten years) when neither file exists.
// The key file is created with mode 0600 before any byte is written. Existing files are
// never touched, so a certificate of the user's own stays.
CertificateOutcome EnsureServerCertificate(const CertificateFiles& files, const std::string& hostName);

// "AB:CD:..." of the certificate file's SHA-256 digest; empty when it cannot be read.
std::string CertificateFingerprint(const std::string& certificateFile);

struct ServerTls {
  std::optional<QSslConfiguration> configuration;  // none: STLS is not offered
  std::string problem;                             // why not
};

// What the server negotiates: in TLS 1.2 only forward-secret AEAD suites (ECDHE with
// AES-GCM or ChaCha20-Poly1305), since CBC with SHA-1 has a record of padding-oracle
// attacks; TLS 1.3's suites, all AEAD, as they are.
QList<QSslCipher> ServerCiphers();

// The server side of TLS 1.2 and later with the certificate and key of the files and the
// suites above.
ServerTls LoadServerTls(const CertificateFiles& files);

}  // namespace korvant
