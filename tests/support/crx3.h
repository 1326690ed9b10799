// Test-time extension packages: ZIP archives made with libarchive and CRX3 packages signed with
// throw-away keys through libcrypto, so tests can serve real signed packages (and broken ones).
//
// Usage (link zr_vpn_testsupport):
//   auto key = zrtest::crx3::TestKey::rsa();           // or TestKey::ec()
//   std::string zip = zrtest::crx3::zip_folder(dir);   // every file under dir, relative paths
//   std::string crx = zrtest::crx3::pack(zip, {{&key}});
//   key.id();                                          // the extension id the package carries
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrtest::crx3 {

namespace fs = std::filesystem;

class TestKey {
public:
    static TestKey rsa(int bits = 2048);
    static TestKey ec();  // P-256

    std::string public_der() const;              // SubjectPublicKeyInfo
    std::string sign(std::string_view data) const;  // SHA-256 signature (PKCS#1 v1.5 / DER ECDSA)
    std::string id() const;                      // 32 letters a..p
    bool is_ec() const { return ec_; }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    bool ec_ = false;
};

struct ZipEntry {
    enum class Kind { File, Dir, Symlink };
    std::string path;
    std::string data;  // file content, or the link target
    Kind kind = Kind::File;
};

// A ZIP archive of the entries exactly as given (paths are not checked).
std::string zip_entries(const std::vector<ZipEntry>& entries);
// A ZIP archive of every regular file under `dir`, named by its path relative to `dir`.
std::string zip_folder(const fs::path& dir);

struct Proof {
    const TestKey* key = nullptr;
    bool corrupt = false;  // flip a bit of the signature
};

// A CRX3 package: "Cr24", 3, the header (one proof per entry, RSA or ECDSA by key kind; the signed
// data names `crx_id`, by default the first key's id) and the archive.
std::string pack(std::string_view zip, const std::vector<Proof>& proofs,
                 std::optional<std::string> crx_id = std::nullopt);

// An old-style CRX2 package (magic, 2, key and signature lengths, key, signature, archive).
std::string pack_crx2(std::string_view zip, const TestKey& key);

// The 16 id bytes from an id written as letters a..p.
std::string id_bytes(std::string_view id);

}  // namespace zrtest::crx3
