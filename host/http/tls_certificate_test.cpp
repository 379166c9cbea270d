#include "host/http/tls_certificate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/http/tls_context.h"

namespace orva_host {
namespace {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/orva-tls-cert-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TlsCertificateTest, NamesHaveTheLoopbacksOnceAndTheExtraOnes) {
  const std::vector<std::string> names = CertificateNames({"localhost", "admin.example", ""});
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(names.front(), host);
  for (const char* name : {"localhost", "127.0.0.1", "::1", "admin.example"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
}

TEST(TlsCertificateTest, MadeOnceWithAPrivateKeyThenKept) {
  TempDir dir;
  const std::string cert = dir.path("tls/cert.pem");
  const std::string key = dir.path("tls/key.pem");
  bool created = false;
  std::string error;
  ASSERT_TRUE(EnsureSelfSignedCertificate(cert, key, CertificateNames({}), &created, &error))
      << error;
  EXPECT_TRUE(created);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.path("tls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The pair loads as a server context.
  TlsContext context(cert, key);
  EXPECT_TRUE(context.Load(&error)) << error;

  const std::string before = ReadFile(cert);
  ASSERT_TRUE(EnsureSelfSignedCertificate(cert, key, CertificateNames({}), &created, &error));
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(cert), before);

  std::string first, again;
  ASSERT_TRUE(CertificateFingerprint(cert, &first, &error)) << error;
  ASSERT_TRUE(CertificateFingerprint(cert, &again, &error));
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.size(), 32u * 3 - 1);
}

TEST(TlsCertificateTest, HalfAPairIsNotReplaced) {
  TempDir dir;
  const std::string cert = dir.path("cert.pem");
  const std::string key = dir.path("key.pem");
  std::ofstream(key) << "the administrator's key\n";
  bool created = true;
  std::string error;
  EXPECT_FALSE(EnsureSelfSignedCertificate(cert, key, {"localhost"}, &created, &error));
  EXPECT_FALSE(created);
  EXPECT_NE(error.find("only one of"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(key), "the administrator's key\n");
  EXPECT_NE(access(cert.c_str(), F_OK), 0);
}

TEST(TlsCertificateTest, BadFilesAreRefused) {
  TempDir dir;
  std::ofstream(dir.path("junk.pem")) << "not a certificate\n";
  std::string fingerprint, error;
  EXPECT_FALSE(CertificateFingerprint(dir.path("junk.pem"), &fingerprint, &error));
  EXPECT_FALSE(CertificateFingerprint(dir.path("missing.pem"), &fingerprint, &error));
  TlsContext context(dir.path("junk.pem"), dir.path("junk.pem"));
  EXPECT_FALSE(context.Load(&error));
  EXPECT_EQ(context.Current(), nullptr);
}

}  // namespace
}  // namespace orva_host
