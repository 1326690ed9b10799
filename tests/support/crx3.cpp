/*
 * Builds signed browser extension packages in memory, valid ones as well as deliberately broken
 * ones. zip_entries or zip_folder produces the archive, a TestKey supplies public key, signature
 * and id, and pack or pack_crx2 puts the header in front. The CRX3 header is a protobuf message
 * encoded by hand with varint and bytes_field. Copies of a TestKey share one OpenSSL key, which is
 * freed with the last of them.
 */
#include "crx3.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zrtest::crx3 {

struct TestKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Protobuf varint: seven bits per byte, lowest first, with the top bit set while more follow. 300
// becomes AC 02.
void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void bytes_field(std::string& out, std::uint64_t number, std::string_view data) {
    // The tag is the field number shifted by three plus wire type 2, which means length-prefixed
    // bytes. Field 2 gives 0x12; field 10000 gives 80002, written as 82 F1 04.
    varint(out, number << 3 | 2);
    varint(out, data.size());
    out.append(data);
}

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// libarchive takes the return value as the number of bytes consumed, so the full n reports
// complete success.
la_ssize_t append_cb(archive*, void* user, const void* buf, size_t n) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}

}  // namespace

TestKey TestKey::rsa(int bits) {
    TestKey k;
    k.impl_ = std::make_shared<Impl>();
    k.impl_->key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!k.impl_->key) throw std::runtime_error("RSA key generation failed");
    return k;
}

TestKey TestKey::ec() {
    TestKey k;
    k.impl_ = std::make_shared<Impl>();
    k.impl_->key = EVP_EC_gen("P-256");
    if (!k.impl_->key) throw std::runtime_error("EC key generation failed");
    // pack() reads this flag to choose the header field for the proof.
    k.ec_ = true;
    return k;
}

std::string TestKey::public_der() const {
    unsigned char* buf = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    int n = i2d_PUBKEY(impl_->key, &buf);
    if (n <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
}

std::string TestKey::sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The first EvP_DigestSign call, without a buffer, only reports the largest possible size. The
    // second writes the signature and sets len to the real size, which can be smaller for EC keys,
    // so the string is trimmed afterwards.
    size_t len = 0;
    std::string sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
            sig.clear();
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (sig.empty()) throw std::runtime_error("signing failed");
    return sig;
}

// Takes the first 16 bytes of the public key's SHA-256 and writes each half byte as a letter from
// a to p, giving 32 letters. Byte 0x3f becomes "dp".
std::string TestKey::id() const {
    std::string d = sha256(public_der()).substr(0, 16);
    std::string id;
    for (unsigned char c : d) {
        id.push_back(static_cast<char>('a' + (c >> 4)));
        id.push_back(static_cast<char>('a' + (c & 15)));
    }
    return id;
}

// Reverses TestKey::id(): "dp" becomes 3 << 4 | 15 = 0x3f. Letters are expected in a to p, and an
// odd last one is dropped.
std::string id_bytes(std::string_view id) {
    std::string out;
    for (size_t i = 0; i + 1 < id.size(); i += 2)
        out.push_back(static_cast<char>((id[i] - 'a') << 4 | (id[i + 1] - 'a')));
    return out;
}

std::string zip_entries(const std::vector<ZipEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Switches off padding of the last block, so the output ends where the zip ends.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append_cb, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open failed");
    for (auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.path.c_str());
        // A fixed time keeps the archive from changing with the clock.
        archive_entry_set_mtime(ae, 1700000000, 0);
        switch (e.kind) {
        case ZipEntry::Kind::File:
            archive_entry_set_filetype(ae, AE_IFREG);
            archive_entry_set_perm(ae, 0644);
            archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
            break;
        case ZipEntry::Kind::Dir:
            archive_entry_set_filetype(ae, AE_IFDIR);
            archive_entry_set_perm(ae, 0755);
            break;
        case ZipEntry::Kind::Symlink:
            archive_entry_set_filetype(ae, AE_IFLNK);
            archive_entry_set_perm(ae, 0777);
            // For a symlink, data holds the link target rather than file content.
            archive_entry_set_symlink(ae, e.data.c_str());
            break;
        }
        if (archive_write_header(a, ae) != ARCHIVE_OK)
            throw std::runtime_error(std::string("zip header: ") + archive_error_string(a));
        if (e.kind == ZipEntry::Kind::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    // Closing writes the zip's central directory through append_cb, so out is complete only after
    // this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string zip_folder(const fs::path& dir) {
    std::vector<ZipEntry> entries;
    for (auto& it : fs::recursive_directory_iterator(dir)) {
        if (!it.is_regular_file()) continue;
        std::ifstream in(it.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        entries.push_back({fs::relative(it.path(), dir).generic_string(), ss.str()});
    }
    // Directory iteration order is unspecified; sorting gives the same entry order on each run.
    // Folders get no entries of their own, so empty ones are lost.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
    return zip_entries(entries);
}

std::string pack(std::string_view zip, const std::vector<Proof>& proofs, std::optional<std::string> crx_id) {
    if (proofs.empty() && !crx_id) throw std::invalid_argument("pack: no key and no id");
    // An explicit crx_id wins over the first key's id, which allows a package whose id matches
    // none of its keys, or one with no proofs at all.
    std::string id = crx_id ? *crx_id : proofs.front().key->id();
    std::string signed_data;
    bytes_field(signed_data, 1, id_bytes(id));

    // The length 16 takes in the terminating NUL after the 15 visible characters, which is part of
    // the signed message. Every proof signs this same message.
    std::string message = std::string("CRX3 SignedData", 16) + le32(static_cast<std::uint32_t>(signed_data.size())) +
                          signed_data + std::string(zip);
    std::string header;
    for (auto& p : proofs) {
        std::string sig = p.key->sign(message);
        // Flipping one bit keeps the length, so the header still parses and only the signature
        // check fails.
        if (p.corrupt) sig[sig.size() / 2] ^= 0x01;
        std::string proof;
        bytes_field(proof, 1, p.key->public_der());
        bytes_field(proof, 2, sig);
        bytes_field(header, p.key->is_ec() ? 3 : 2, proof);
    }
    bytes_field(header, 10000, signed_data);
    // The header size tells a reader where the zip starts: 12 bytes of magic, version and size,
    // plus the header.
    return std::string("Cr24") + le32(3) + le32(static_cast<std::uint32_t>(header.size())) + header + std::string(zip);
}

// In this older layout the signature covers the zip alone. Key and signature follow a 16-byte
// prefix as raw bytes, found by the two lengths in it.
std::string pack_crx2(std::string_view zip, const TestKey& key) {
    std::string der = key.public_der();
    std::string sig = key.sign(zip);
    return std::string("Cr24") + le32(2) + le32(static_cast<std::uint32_t>(der.size())) +
           le32(static_cast<std::uint32_t>(sig.size())) + der + sig + std::string(zip);
}

}  // namespace zrtest::crx3
