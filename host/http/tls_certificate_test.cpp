/*
 * Tests certificate creation against real files, covering a first run, a repeated run, interrupted
 * runs and files that must be refused. Every test that touches files works in a TempDir of its
 * own, removed when it goes out of scope. Whether a key and certificate belong together is judged
 * by loading them through TlsContext, whose Load() fails on a mismatch, and not by comparing
 * texts.
 */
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

// Owns a new directory under /tmp and deletes it with all its contents on destruction, also when a
// failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/orva-tls-cert-XXXXXX";
    // mkdtemp() replaces the X's in `name` itself and returns that same array, so the result is
    // copied into `path_` before the array goes away.
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, with no failure reported.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TlsCertificateTest, NamesHaveTheLoopbacksOnceAndTheExtraOnes) {
  // The extras hold a duplicate of a built-in name and an empty string, the two inputs that must
  // add nothing.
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
  // The "tls" directory does not exist yet, so the call has to create it; its mode is checked
  // below.
  const std::string cert = dir.path("tls/cert.pem");
  const std::string key = dir.path("tls/key.pem");
  bool created = false;
  std::string error;
  ASSERT_TRUE(EnsureSelfSignedCertificate(cert, key, CertificateNames({}), &created, &error))
      << error;
  EXPECT_TRUE(created);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.path("tls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The pair loads as a server context.
  TlsContext context(cert, key);
  EXPECT_TRUE(context.Load(&error)) << error;

  // Comparing the bytes shows that nothing was remade: a new certificate would have another random
  // serial number, even for the same names.
  const std::string before = ReadFile(cert);
  ASSERT_TRUE(EnsureSelfSignedCertificate(cert, key, CertificateNames({}), &created, &error));
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(cert), before);

  std::string first, again;
  ASSERT_TRUE(CertificateFingerprint(cert, &first, &error)) << error;
  ASSERT_TRUE(CertificateFingerprint(cert, &again, &error));
  EXPECT_EQ(first, again);
  // 32 bytes at two digits and a colon each, less the last colon: 95.
  EXPECT_EQ(first.size(), 32u * 3 - 1);
}

// What a crash leaves at each point of the first start's two writes (the
// key's temporary file, the key, then the certificate's temporary file):
// every one ends in a pair that loads, with a key that was already there
// kept as it is.
TEST(TlsCertificateTest, EveryCrashPointOfTheFirstWritesEndsInAPairThatLoads) {
  TempDir made;
  bool created = false;
  std::string error;
  ASSERT_TRUE(EnsureSelfSignedCertificate(made.path("cert.pem"), made.path("key.pem"),
                                          {"localhost"}, &created, &error))
      << error;
  const std::string key_pem = ReadFile(made.path("key.pem"));
  const std::string cert_pem = ReadFile(made.path("cert.pem"));
  struct CrashPoint {
    const char* name;
    bool key;                // the key file is in place
    const char* stray_file;  // a temporary file left beside it ("": none)
    const std::string* stray_content;
  };
  // Cutting the text in half imitates a write that was interrupted. The strings are declared
  // before `points`, which keeps pointers to them.
  const std::string half_key = key_pem.substr(0, key_pem.size() / 2);
  const std::string half_cert = cert_pem.substr(0, cert_pem.size() / 2);
  const CrashPoint points[] = {
      {"before anything", false, "", nullptr},
      {"while writing the key", false, ".key.pem.tmp.Ab12Cd", &half_key},
      {"between the key and the certificate", true, "", nullptr},
      {"while writing the certificate", true, ".cert.pem.tmp.Ef34Gh", &half_cert},
  };
  for (const CrashPoint& point : points) {
    SCOPED_TRACE(point.name);
    TempDir dir;
    const std::string cert = dir.path("cert.pem");
    const std::string key = dir.path("key.pem");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the code under test looks at it.
    if (point.key) std::ofstream(key) << key_pem;
    if (point.stray_content != nullptr)
      std::ofstream(dir.path(point.stray_file)) << *point.stray_content;
    created = false;
    ASSERT_TRUE(EnsureSelfSignedCertificate(cert, key, {"localhost"}, &created, &error)) << error;
    EXPECT_TRUE(created);
    TlsContext context(cert, key);
    EXPECT_TRUE(context.Load(&error)) << error;
    // Only this case had a key before the call; it must be the same bytes afterwards, with the new
    // certificate made to fit it.
    if (point.key) {
      EXPECT_EQ(ReadFile(key), key_pem);
    }
    // Covers the planted strays as well as temporary files of the call itself.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
  }
}

// Only the host's own crash leaves a key alone, and only a key it can read
// gets a certificate; a certificate alone is never the host's.
TEST(TlsCertificateTest, HalfAPairNotOfTheHostsOwnIsNotReplaced) {
  struct Half {
    const char* file;
    const char* content;
  };
  // The two halves fail at different points: the lone certificate is refused before any key is
  // handled, the lone key when it cannot be parsed. Both messages contain "only one of".
  for (const Half& half : {Half{"key.pem", "the administrator's key\n"},
                           Half{"cert.pem", "the administrator's certificate\n"}}) {
    SCOPED_TRACE(half.file);
    TempDir dir;
    const std::string cert = dir.path("cert.pem");
    const std::string key = dir.path("key.pem");
    std::ofstream(dir.path(half.file)) << half.content;
    // Starts as true so that the check below proves the failing call reset it.
    bool created = true;
    std::string error;
    EXPECT_FALSE(EnsureSelfSignedCertificate(cert, key, {"localhost"}, &created, &error));
    EXPECT_FALSE(created);
    EXPECT_NE(error.find("only one of"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(dir.path(half.file)), half.content);
    // The missing half must still be missing, so that a refused call leaves no new pair behind.
    const std::string other =
        dir.path(std::string(half.file) == "key.pem" ? "cert.pem" : "key.pem");
    EXPECT_NE(access(other.c_str(), F_OK), 0);
  }
}

TEST(TlsCertificateTest, BadFilesAreRefused) {
  TempDir dir;
  std::ofstream(dir.path("junk.pem")) << "not a certificate\n";
  std::string fingerprint, error;
  // The junk file opens but holds no PEM block, while the missing one cannot be opened at all;
  // both must end in false.
  EXPECT_FALSE(CertificateFingerprint(dir.path("junk.pem"), &fingerprint, &error));
  EXPECT_FALSE(CertificateFingerprint(dir.path("missing.pem"), &fingerprint, &error));
  TlsContext context(dir.path("junk.pem"), dir.path("junk.pem"));
  EXPECT_FALSE(context.Load(&error));
  // Load() publishes a context only after all its checks, so a failed first load leaves none.
  EXPECT_EQ(context.Current(), nullptr);
}

}  // namespace
}  // namespace orva_host
