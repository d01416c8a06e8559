#include "testing/certs/testca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace nk::testing {

Output RunCommand(const std::vector<std::string>& argv) {
  Output out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.text.append(buf, size_t(n));
  close(fds[0]);
  if (rc != 0) return out;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

bool HaveOpenSSL() { return RunCommand({"openssl", "version"}).status == 0; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nk-certs-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return p;
}

static std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TestCA::TestCA(const std::string& cn) {
  std::string key = dir_.Path() + "/ca.key", crt = dir_.Path() + "/ca.crt";
  Output o =
      RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-subj", "/CN=" + cn, "-days", "2", "-keyout", key, "-out", crt});
  if (o.status != 0) throw std::runtime_error("test CA: " + o.text);
  certPEM_ = ReadFile(crt);
}

TestCA::Signed TestCA::Sign(const std::string& csrPEM, int days) {
  std::string n = std::to_string(++serial_);
  std::string csr = dir_.Write("req" + n + ".csr", csrPEM);
  std::string out = dir_.Path() + "/cert" + n + ".crt";
  Output o = RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", dir_.Path() + "/ca.crt",
                         "-CAkey", dir_.Path() + "/ca.key", "-set_serial", n, "-days",
                         std::to_string(days), "-copy_extensions", "copy", "-out", out});
  if (o.status != 0) return {"", util::Error("openssl x509 -req: " + o.text)};
  return {ReadFile(out), {}};
}

std::string TestCA::Intermediate(const std::string& cn) {
  std::string n = std::to_string(++serial_);
  std::string key = dir_.Path() + "/int" + n + ".key", csr = dir_.Path() + "/int" + n + ".csr";
  std::string crt = dir_.Path() + "/int" + n + ".crt",
              ext = dir_.Write("ext" + n, "basicConstraints=critical,CA:TRUE\n");
  Output o =
      RunCommand({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-subj", "/CN=" + cn, "-keyout", key, "-out", csr});
  if (o.status != 0) throw std::runtime_error("intermediate: " + o.text);
  o = RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", dir_.Path() + "/ca.crt", "-CAkey",
                  dir_.Path() + "/ca.key", "-set_serial", n, "-days", "1", "-extfile", ext, "-out",
                  crt});
  if (o.status != 0) throw std::runtime_error("intermediate: " + o.text);
  return ReadFile(crt);
}

Output OpenSSLOn(const std::string& kind, const std::string& pem,
                 const std::vector<std::string>& args) {
  TempDir d;
  std::vector<std::string> argv = {"openssl", kind, "-in", d.Write("in.pem", pem), "-noout"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

}  // namespace nk::testing
