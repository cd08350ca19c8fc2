/*
 * Checks the self-signed certificate and key that EnsureServerCertificate writes into the program
 * folder and that LoadServerTls reads back for STLS. Files() gives both paths, and each case calls
 * EnsureServerCertificate before LoadServerTls, since loading only sees the pair that step wrote
 * or left alone. The cases cover a new pair, a second run that keeps the certificate unchanged,
 * host names that must stay out of the alternative names, a key whose certificate is gone, a
 * certificate whose key is gone, and files that hold no certificate.
 */
#include <gtest/gtest.h>

#include <QSslCertificate>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "maildrop_fixture.h"
#include "pop3server/server_certificate.h"

namespace korvant {
namespace {

class ServerCertificate : public testing::ProgramFolderFixture {
 protected:
  CertificateFiles Files() const { return CertificateFiles::In(Folder()); }
  // Returns only the permission bits. If stat fails, info stays zeroed, so a missing file reads as
  // mode 0.
  static mode_t Mode(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }
};

TEST_F(ServerCertificate, IsMadeOnceForThisComputerWithAKeyOnlyItsOwnerReads) {
  const CertificateOutcome made = EnsureServerCertificate(Files(), "mailbox-host");
  ASSERT_TRUE(made.created) << made.problem;
  EXPECT_EQ(Mode(Files().key), 0600u);
  const QList<QSslCertificate> certificates = QSslCertificate::fromPath(QString::fromStdString(Files().certificate));
  ASSERT_EQ(certificates.size(), 1);
  const QSslCertificate& certificate = certificates.front();
  EXPECT_EQ(certificate.issuerDisplayName(), certificate.subjectDisplayName());  // its own issuer
  EXPECT_EQ(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"localhost"});
  const auto names = certificate.subjectAlternativeNames();
  EXPECT_TRUE(names.values(QSsl::DnsEntry).contains("localhost"));
  EXPECT_TRUE(names.values(QSsl::DnsEntry).contains("mailbox-host"));
  EXPECT_TRUE(names.values(QSsl::IpAddressEntry).contains("127.0.0.1"));
  EXPECT_GT(certificate.expiryDate(), QDateTime::currentDateTimeUtc().addYears(9));
  // 32 bytes as two hex digits each, joined by 31 colons, make 32 × 3 - 1 = 95 characters.
  EXPECT_EQ(CertificateFingerprint(Files().certificate).size(), 32u * 3 - 1);  // "AB:CD:..."

  const std::string before = *ReadFileBytes(Files().certificate);
  const CertificateOutcome again = EnsureServerCertificate(Files(), "mailbox-host");
  EXPECT_FALSE(again.created);
  EXPECT_TRUE(again.problem.empty());
  EXPECT_EQ(*ReadFileBytes(Files().certificate), before);  // pinned by mail programs: never replaced
  EXPECT_TRUE(LoadServerTls(Files()).configuration.has_value());
}

TEST_F(ServerCertificate, OddHostNamesStayOutAndHalfPairsAreHandled) {
  EXPECT_TRUE(EnsureServerCertificate(Files(), "bad name,DNS:evil.example").created);
  const auto names =
      QSslCertificate::fromPath(QString::fromStdString(Files().certificate)).front().subjectAlternativeNames();
  EXPECT_EQ(names.values(QSsl::DnsEntry), QList<QString>{"localhost"});

  // A key whose certificate is gone (a start that died between the two writes): made anew.
  std::filesystem::remove(Files().certificate);
  EXPECT_TRUE(EnsureServerCertificate(Files(), "host").created);
  EXPECT_TRUE(LoadServerTls(Files()).configuration.has_value());

  // A certificate without its key may be the user's own: left alone, and STLS stays off.
  std::filesystem::remove(Files().key);
  const CertificateOutcome waiting = EnsureServerCertificate(Files(), "host");
  EXPECT_FALSE(waiting.created);
  EXPECT_NE(waiting.problem.find("has no key beside it"), std::string::npos) << waiting.problem;
  const ServerTls tls = LoadServerTls(Files());
  EXPECT_FALSE(tls.configuration.has_value());
  EXPECT_NE(tls.problem.find(Files().key), std::string::npos) << tls.problem;
}

TEST_F(ServerCertificate, UnreadableFilesOfferNoTls) {
  WriteFile("SERVER.PEM", "not a certificate\n");
  WriteFile("SERVER.KEY", "not a key\n");
  const ServerTls tls = LoadServerTls(Files());
  EXPECT_FALSE(tls.configuration.has_value());
  // With no readable certificate, nothing is configured and the problem names the certificate path
  // exactly.
  EXPECT_EQ(tls.problem, "no certificate could be read from " + Files().certificate);
}

}  // namespace
}  // namespace korvant
