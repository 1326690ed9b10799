// Throw-away certificate authority for tests, made at test time with the openssl command.
//
// Usage (link zr_testsupport):
//   zrtest::TempDir dir;                       // removed when it goes out of scope
//   zrtest::TestCa ca(dir.path() / "ca");      // makes ca.pem / ca.key and a server certificate
//   ca.ca_pem();                               // PEM of the root: hand it to the trust set-up
//   ca.server_cert(), ca.server_key();         // for 127.0.0.1, ::1, localhost, *.localhost
//   auto other = ca.issue("wrong", {"DNS:other.example"});   // a certificate for other names
//   auto self  = zrtest::TestCa::self_signed(dir.path() / "self", {"IP:127.0.0.1"});
//   ca.add_to_nssdb(home);                     // Chromium under HOME=home trusts the CA
//
// All files are PEM. Every call throws std::runtime_error with openssl's output on failure.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zrtest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
 private:
  fs::path path_;
};

struct CertPair {
  fs::path cert;
  fs::path key;
};

class TestCa {
 public:
  // Makes the CA and the loopback server certificate in `dir` (created when missing).
  // `extra_alt_names` ("DNS:guides.localhost") are added to the server certificate: name every
  // *.localhost host a test uses, because libcurl refuses a wildcard over a single label.
  explicit TestCa(const fs::path& dir, const std::vector<std::string>& extra_alt_names = {});

  const fs::path& ca_pem() const { return ca_cert_; }
  const fs::path& ca_key() const { return ca_key_; }
  // Server certificate for 127.0.0.1, ::1, localhost, *.localhost and the extra names, signed by
  // this CA.
  const fs::path& server_cert() const { return server_.cert; }
  const fs::path& server_key() const { return server_.key; }

  // Another certificate signed by this CA for the given subjectAltName entries
  // ("DNS:name", "IP:1.2.3.4"); files <name>.pem and <name>.key in the CA's folder.
  CertPair issue(const std::string& name, const std::vector<std::string>& alt_names) const;

  // A self-signed certificate (its own root, known to nobody).
  static CertPair self_signed(const fs::path& dir, const std::vector<std::string>& alt_names);

  // Creates (if needed) the NSS database at <home>/.pki/nssdb and adds this CA as trusted for
  // TLS servers, so a Chromium run with HOME=<home> accepts the test servers. Needs certutil.
  void add_to_nssdb(const fs::path& home) const;

 private:
  fs::path dir_;
  fs::path ca_cert_;
  fs::path ca_key_;
  CertPair server_;
};

// Runs a program from an argument list (no shell) and waits; returns its exit status and fills
// `output` with stdout and stderr together. Used by the helpers above; handy for other set-up.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace zrtest
