#pragma once
// A certificate authority for tests, made and driven with the `openssl` command line, so the
// agent's requests and certificate checks meet an implementation other than its own calls.

#include <string>
#include <vector>

#include "util/error.h"

namespace nk::testing {

// Runs argv[0] (from PATH) with the argument vector, no shell; its standard output and error
// together, and its exit status (-1 when it could not run).
struct Output {
  std::string text;
  int status = -1;
};
Output RunCommand(const std::vector<std::string>& argv);

// True when the openssl command is on PATH.
bool HaveOpenSSL();

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes `text` to `name` in the directory (mode 0600) and returns the full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

class TestCA {
 public:
  // A self-signed P-256 root, "CN=<cn>".
  explicit TestCA(const std::string& cn = "Nodekeep Test Root");
  // Signs a request (PEM), copying its names; the certificate PEM, or the failure in err.
  struct Signed {
    std::string cert;
    util::Error err;
  };
  Signed Sign(const std::string& csrPEM, int days = 1);
  // An intermediate CA signed by this one; its certificate PEM.
  std::string Intermediate(const std::string& cn);
  const std::string& CertPEM() const { return certPEM_; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  std::string certPEM_;
  int serial_ = 0;
};

// `openssl <kind> -in <file> -noout <args...>` on PEM text; the command's output.
Output OpenSSLOn(const std::string& kind, const std::string& pem,
                 const std::vector<std::string>& args);

}  // namespace nk::testing
