/*
 * Runs outside programs without a shell and uses them to make short-lived keys and certificates.
 * The certificate steps go through must(), which turns a non-zero exit into an exception carrying
 * the command and its output. The TestCa constructor makes the root pair first, because issue()
 * signs with those two files, and then issues the server certificate. Later calls to issue() and
 * add_to_nssdb() read the same root files, so the folder has to outlive them.
 */
#include "testca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace zrtest {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zrtest-XXXXXX").string();
  // mkdtemp() replaces the X's in this buffer, so tmpl holds the real folder name only after the
  // call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int run_program(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 on 1 and 2
  // stay open there.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  // argv needs at least one entry, the program's name. The pointers borrow its strings, which live
  // until the spawn returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string out;
  char buf[4096];
  // End of file comes only once no write end is open, hence the parent's own close before this
  // loop. Draining before waitpid() also matters: a child with more output than the pipe holds
  // would block and never exit.
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  // Death by a signal maps to 128 plus its number, as shells do: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

void must(const std::vector<std::string>& argv) {
  std::string out;
  if (run_program(argv, &out) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("failed: " + cmd + "\n" + out);
  }
}

std::string join_sans(const std::vector<std::string>& alt_names) {
  std::string s;
  for (const auto& a : alt_names) s += (s.empty() ? "" : ",") + a;
  return s;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

TestCa::TestCa(const fs::path& dir, const std::vector<std::string>& extra_alt_names) : dir_(dir) {
  fs::create_directories(dir_);
  ca_cert_ = dir_ / "ca.pem";
  ca_key_ = dir_ / "ca.key";
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", ca_key_.string(), "-out", ca_cert_.string(), "-days", "3", "-subj",
        "/CN=Tarvo Test CA " + dir_.filename().string(), "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> names = {"DNS:localhost", "DNS:*.localhost", "IP:127.0.0.1", "IP:::1"};
  names.insert(names.end(), extra_alt_names.begin(), extra_alt_names.end());
  server_ = issue("server", names);
}

// The name picks the files, so reusing one replaces the earlier pair, and "ca" is taken by the
// root.
CertPair TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
  CertPair p{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const fs::path csr = dir_ / (name + ".csr");
  const fs::path ext = dir_ / (name + ".ext");
  // The extensions go in a file for the signing step, since "openssl x509 -req" does not by
  // default copy them from the request.
  write_text(ext, "subjectAltName=" + join_sans(alt_names) +
                      "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                      "keyUsage=digitalSignature,keyEncipherment\n");
  must({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", p.key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  must({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey",
        ca_key_.string(), "-CAcreateserial", "-out", p.cert.string(), "-days", "3", "-extfile",
        ext.string()});
  return p;
}

CertPair TestCa::self_signed(const fs::path& dir, const std::vector<std::string>& alt_names) {
  fs::create_directories(dir);
  CertPair p{dir / "self.pem", dir / "self.key"};
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", p.key.string(), "-out", p.cert.string(), "-days", "3", "-subj",
        "/CN=self-signed", "-addext", "subjectAltName=" + join_sans(alt_names)});
  return p;
}

void TestCa::add_to_nssdb(const fs::path& home) const {
  const fs::path db = home / ".pki" / "nssdb";
  fs::create_directories(db);
  const std::string dbarg = "sql:" + db.string();
  // certutil -N creates a database, so it runs only while cert9.db is absent; an existing one just
  // gains the certificate.
  if (!fs::exists(db / "cert9.db")) must({"certutil", "-N", "-d", dbarg, "--empty-password"});
  must({"certutil", "-A", "-d", dbarg, "-n", "Tarvo Test CA", "-t", "C,,", "-i", ca_cert_.string()});
}

}  // namespace zrtest
