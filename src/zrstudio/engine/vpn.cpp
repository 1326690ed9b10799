/*
 * Connects a VPN extension inside a running Chrome that is driven through its DevTools port,
 * fetching the extension first when the local copy is absent or old. ensure() runs the flow: it
 * reads the browser's version, has _ensure_files download, verify and unpack the package under a
 * process-wide lock, then opens a browser-level session. Over that session with_browser loads the
 * folder and opens the panel page in a tab, and drive_panel picks the location and clicks until
 * the page reports a connection. Package contents are written out only after verify_crx accepts
 * them, and replace the old folder only once fully unpacked. The tab id and panel session live in
 * ensure(), so clean_up can close them whichever step failed.
 */
#include "zrstudio/engine/vpn.h"

#include "zrstudio/base/files.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/paths.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace zrstudio::engine::vpn {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Clamped before the cast, since converting a double beyond the integer range is undefined. The
// cap of 1e8 seconds is 1e17 nanoseconds, well inside a signed 64-bit count.
Clock::duration secs(double s) {
    if (s < 0) s = 0;
    if (s > 1e8) s = 1e8;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One of the fixed waits, shortened with the rest when tests scale time.
Clock::duration fixed_wait(double s) { return async::scaled(secs(s)); }

// Scaled through fixed_wait, unlike the connect timeout in drive_panel, which goes through secs
// alone and stays in real seconds.
asio::awaitable<void> pause(double s) { co_await async::sleep_for(fixed_wait(s)); }

// Strips ASCII white space at both ends; text that is all blank gives an empty string. drive_panel
// compares the result with the wanted location by exact equality, so stray blanks would look like
// a different location.
std::string trim(std::string s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Text of a page value: empty for null, empty text or anything that is not text.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// substr cuts the count to what is there, so a text shorter than the prefix just compares unequal.
// Only the beginning counts: "disconnected" does not match "connected".
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ---------------------------------------------------------------------------------------------
// Digests and keys

std::string digest(const EVP_MD* md, std::string_view data) {
    // The result is raw bytes, not hex: 16 of them for MD5 and 32 for SHA-256. EVP_MAX_MD_SIZE has
    // room for the largest digest, and n tells how much was filled.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string base64(std::string_view data) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends. For 294 bytes that is 392 + 1, and the resize below drops the NUL again.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Writes each byte as two letters from a to p, high half first, so 0x3f becomes "dp". Sixteen
// bytes give the 32 letters of a Chrome extension id.
std::string id_of_bytes(std::string_view sixteen) {
    std::string id;
    for (unsigned char c : sixteen) {
        id.push_back(static_cast<char>('a' + (c >> 4)));
        id.push_back(static_cast<char>('a' + (c & 0x0f)));
    }
    return id;
}

// Lets unique_ptr own the OpenSSL handle, so every early return in verify_sig releases it.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 signature check of `parts` (in order) with a DER public key of the wanted kind.
bool verify_sig(std::string_view key_der, std::string_view sig, int want_type,
                const std::vector<std::string_view>& parts) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key_der.data());
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(key_der.size())));
    if (!key) return false;
    // d2i_PUBKEY moves p past what it parsed. Bytes left over are refused, so the bytes hashed for
    // the id are exactly the key that checked the signature.
    if (p != reinterpret_cast<const unsigned char*>(key_der.data()) + key_der.size()) return false;
    // Keeps an EC key out of the RSA list and the other way round.
    if (EVP_PKEY_get_base_id(key.get()) != want_type) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // Feeding the parts one after another equals signing them joined, without copying the archive
    // into one buffer.
    for (auto part : parts)
        if (EVP_DigestVerifyUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
    // Only 1 means a match; 0 is a mismatch and a negative value an error, and both count as
    // failure.
    return EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) == 1;
}

// ---------------------------------------------------------------------------------------------
// The few protobuf fields of a CRX3 header

struct Field {
    std::uint64_t number = 0;
    int wire = 0;
    // Points into the message given to read_fields, so that buffer must outlive the field.
    std::string_view bytes;  // wire type 2 only
};

// Reads a message's fields; false when the bytes are not a well-formed message.
bool read_fields(std::string_view msg, std::vector<Field>& out) {
    size_t i = 0;
    auto varint = [&](std::uint64_t& v) {
        v = 0;
        // Seven bits per byte, lowest group first, with the top bit set while more follow. At most
        // ten bytes are read; a longer number, or one cut off by the end of the message, fails the
        // whole message.
        for (int shift = 0; shift < 64; shift += 7) {
            if (i >= msg.size()) return false;
            auto b = static_cast<unsigned char>(msg[i++]);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    while (i < msg.size()) {
        std::uint64_t key = 0;
        if (!varint(key)) return false;
        Field f;
        // The low three bits are the wire type, the rest the field number. Bytes 82 f1 04 decode
        // to 80002, which is field 10000 with wire type 2.
        f.number = key >> 3;
        f.wire = static_cast<int>(key & 7);
        if (f.number == 0) return false;
        switch (f.wire) {
        case 0: {
            // The value is decoded only to find where it ends.
            std::uint64_t ignored;
            if (!varint(ignored)) return false;
            break;
        }
        case 1:
            // i never exceeds the size, so the subtraction cannot wrap, whereas adding to i could
            // overflow for a huge length. The other bounds checks here follow the same form.
            if (msg.size() - i < 8) return false;
            i += 8;
            break;
        case 5:
            if (msg.size() - i < 4) return false;
            i += 4;
            break;
        case 2: {
            std::uint64_t len = 0;
            if (!varint(len) || len > msg.size() - i) return false;
            f.bytes = msg.substr(i, static_cast<size_t>(len));
            i += static_cast<size_t>(len);
            break;
        }
        // Group markers (3 and 4) and the unassigned types have no length that could be skipped,
        // so the message is refused.
        default:
            return false;
        }
        out.push_back(f);
    }
    return true;
}

// The caller must have checked that four bytes exist at `at`. Going through unsigned char stops a
// byte of 0x80 or more from being sign-extended over the higher ones.
std::uint32_t le32(std::string_view s, size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// ---------------------------------------------------------------------------------------------
// Archive extraction

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The member's path as safe relative components; empty when the path must be refused.
std::vector<std::string> safe_components(const std::string& path) {
    std::vector<std::string> parts;
    // Backslashes count as separators here and below, so a path written either way is held to the
    // same rules.
    if (path.empty() || path[0] == '/' || path[0] == '\\') return {};
    if (path.size() >= 2 && path[1] == ':') return {};  // a drive letter
    std::string cur;
    auto flush = [&]() -> bool {
        // A ".." component refuses the whole path instead of being resolved. Empty and "."
        // components are dropped, so "a//./b" gives a and b.
        if (cur == "..") return false;
        if (!cur.empty() && cur != ".") parts.push_back(cur);
        cur.clear();
        return true;
    };
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!flush()) return {};
        } else if (c == '\0') {
            // A NUL would cut the path short once it is handed to a system call.
            return {};
        } else {
            cur.push_back(c);
        }
    }
    if (!flush()) return {};
    // A path such as "./" has no component left and also comes back empty, which extract_zip
    // treats as refused.
    return parts;
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
        // interrupted by a signal is repeated.
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void extract_zip(std::string_view zip, const fs::path& into) {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) throw std::runtime_error("archive_read_new failed");
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive");
    fs::create_directories(into);
    // Runs across all members, so many small files hit the limit just as one large file does.
    std::uint64_t total = 0;
    size_t entries = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry; only results worse than that end the extraction.
        if (r < ARCHIVE_WARN) {
            const char* msg = archive_error_string(a.get());
            throw std::runtime_error(msg ? msg : "archive");
        }
        // Directories count too, since the check comes before the entry's type is looked at.
        if (++entries > MAX_ENTRIES) throw VpnError(TOO_LARGE);
        // The UTF-8 form can be unavailable when the stored name does not convert, so the raw name
        // is the second choice.
        const char* name = archive_entry_pathname_utf8(e);
        if (!name) name = archive_entry_pathname(e);
        if (!name) throw VpnError(BAD_PATH);
        auto parts = safe_components(name);
        if (parts.empty()) throw VpnError(BAD_PATH);
        // Links are refused outright; otherwise a later member could be written through one to a
        // place outside `into`.
        if (archive_entry_hardlink(e) || archive_entry_symlink(e)) throw VpnError(BAD_PATH);
        auto type = archive_entry_filetype(e);
        fs::path target = into;
        for (auto& p : parts) target /= p;
        if (type == AE_IFDIR) {
            fs::create_directories(target);
            continue;
        }
        if (type != AE_IFREG) throw VpnError(BAD_PATH);
        // An early refusal by the claimed size, before any file is created. A negative size turns
        // into a huge unsigned one and is refused as well.
        if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > MAX_UNPACKED_BYTES)
            throw VpnError(TOO_LARGE);
        fs::create_directories(target.parent_path());
        // O_NOFOLLOW fails if the last component is a symbolic link. The mode is fixed, so
        // permissions stored in the archive are not carried over, and a repeated name overwrites
        // the earlier file.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), target.string());
        try {
            for (;;) {
                la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
                if (n == 0) break;
                if (n < 0) {
                    const char* msg = archive_error_string(a.get());
                    throw std::runtime_error(msg ? msg : "archive");
                }
                total += static_cast<std::uint64_t>(n);
                // Counted on the bytes really produced, not the sizes the archive claims.
                if (total > MAX_UNPACKED_BYTES) throw VpnError(TOO_LARGE);
                write_all(fd, buf.data(), static_cast<size_t>(n));
            }
        } catch (...) {
            ::close(fd);
            // The partly written file stays behind; _unpack empties its temporary folder before
            // the next extraction.
            throw;
        }
        ::close(fd);
    }
}

// Puts `fresh` in place of `dest` in one step, so a browser reading `dest` sees either the
// old copy or the whole new one. The old copy ends up at `fresh` and is removed.
void swap_in(const fs::path& fresh, const fs::path& dest) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at dest counts as present and takes
    // the exchange path.
    if (!fs::exists(fs::symlink_status(dest, ec))) {
        fs::rename(fresh, dest);
        return;
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange `fresh` names the old copy. Failing to delete it is ignored because
        // the new one is already in place.
        fs::remove_all(fresh, ec);
        return;
    }
    // Only errors that mean the exchange is not supported go on to the two-rename way below;
    // anything else is reported.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw std::system_error(errno, std::generic_category(), "rename " + dest.string());
    // A file system without exchange: the shortest possible gap.
    fs::path old = dest;
    old += ".old";
    // A leftover ".old" from an interrupted run would make the next rename fail, since a directory
    // cannot replace one that is not empty.
    fs::remove_all(old, ec);
    fs::rename(dest, old);
    fs::rename(fresh, dest);
    fs::remove_all(old, ec);
}

std::string now_text() {
    auto t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char buf[64];
    // Seconds since the epoch with six decimals. _ensure_files judges age by the stamp's
    // modification time and does not read this text back.
    std::snprintf(buf, sizeof buf, "%.6f", t);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locations

fs::path EXT_DIR() { return paths::DATA() / "extensions" / "touchvpn"; }

// ensure() holds this around _ensure_files, so two accounts starting together neither download
// twice nor share the same temporary folder.
async::AsyncMutex& _lock() {
    static auto* m = new async::AsyncMutex();  // process-wide, never destroyed
    return *m;
}

std::string pick_location(const std::optional<std::string>& setting, const std::string& account_id) {
    // The "random" choice depends only on the account id, so an account keeps its location between
    // runs as long as the list stays the same.
    if (setting && (*setting == RANDOM || *setting == RANDOM_US)) {
        std::vector<std::string_view> pool;
        for (auto loc : LOCATIONS)
            if (*setting == RANDOM || starts_with(loc, "United States")) pool.push_back(loc);
        // The digest read as one big-endian 128-bit number, reduced byte by byte.
        std::string d = digest(EVP_md5(), account_id);
        // Reducing at each step keeps r small and gives the same remainder as the full number.
        // With 5 locations, bytes 1 and 2 give 1, then (256 + 2) % 5 = 3, which equals 258 % 5.
        std::uint64_t r = 0;
        for (unsigned char c : d) r = (r * 256 + c) % pool.size();
        return std::string(pool[r]);
    }
    // Any other setting is returned unchecked; drive_panel copes with a name the panel does not
    // list.
    if (!setting || setting->empty()) return BEST;
    return *setting;
}

std::string _crx_url(const std::string& chrome_ver) {
    const char* env = std::getenv(EXT_HOST_ENV);
    // A variable that is set but empty counts as not set.
    std::string host = env && *env ? env : DEFAULT_EXT_HOST;
    // The x parameter is itself a query string, so its "=" and "&" are escaped as %3D and %26.
    // EXT_ID must appear literally, because _ensure_files searches for it to put another id there.
    return "https://" + host + "/service/update2/crx?response=redirect&prodversion=" + chrome_ver +
           "&acceptformat=crx2,crx3&x=id%3D" + EXT_ID + "%26uc";
}

// Takes the digits and dots after the first slash that has any: "Chrome/131.0.6778.85" gives
// "131.0.6778.85". Text without such a part gets the fixed version at the end, so the download
// address is always complete.
std::string chrome_version(std::string_view browser) {
    auto digit_or_dot = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    for (size_t i = 0; i < browser.size(); ++i) {
        if (browser[i] != '/') continue;
        size_t j = i + 1;
        while (j < browser.size() && digit_or_dot(browser[j])) ++j;
        if (j > i + 1) return std::string(browser.substr(i + 1, j - i - 1));
    }
    return "140.0";
}

// ---------------------------------------------------------------------------------------------
// Package check and unpack

std::string id_of_key(std::string_view public_key_der) {
    // An extension id is made from the first half of the 32-byte hash of its public key.
    return id_of_bytes(digest(EVP_sha256(), public_key_der).substr(0, 16));
}

Package verify_crx(std::string_view crx, const std::string& expected_id) {
    if (crx.size() < 4 || crx.substr(0, 4) != "Cr24") throw VpnError(NOT_CRX);
    // Only the signed format is accepted: older formats and short files carry no usable proof.
    if (crx.size() < 12 || le32(crx, 4) != 3) throw VpnError(BAD_SIGNATURE);
    std::uint32_t hlen = le32(crx, 8);
    if (hlen > crx.size() - 12) throw VpnError(BAD_SIGNATURE);
    std::string_view header = crx.substr(12, hlen);
    std::string_view zip = crx.substr(12 + static_cast<size_t>(hlen));

    struct Proof {
        std::string_view key, sig;
        int type;
    };
    std::vector<Field> fields;
    if (!read_fields(header, fields)) throw VpnError(BAD_SIGNATURE);
    std::vector<Proof> proofs;
    std::optional<std::string_view> signed_data;
    for (auto& f : fields) {
        // Field 2 holds RSA proofs, field 3 ECDSA proofs and field 10000 the signed data. The
        // field number decides which key type verify_sig will demand.
        if ((f.number == 2 || f.number == 3) && f.wire == 2) {
            std::vector<Field> pf;
            if (!read_fields(f.bytes, pf)) throw VpnError(BAD_SIGNATURE);
            Proof p{{}, {}, f.number == 2 ? EVP_PKEY_RSA : EVP_PKEY_EC};
            for (auto& x : pf) {
                // A repeated field overwrites the earlier one; a missing one stays empty and is
                // refused in the loop over the proofs.
                if (x.number == 1 && x.wire == 2) p.key = x.bytes;
                if (x.number == 2 && x.wire == 2) p.sig = x.bytes;
            }
            proofs.push_back(p);
        } else if (f.number == 10000 && f.wire == 2) {
            signed_data = f.bytes;
        }
    }
    if (!signed_data || proofs.empty()) throw VpnError(BAD_SIGNATURE);
    std::vector<Field> sd;
    if (!read_fields(*signed_data, sd)) throw VpnError(BAD_SIGNATURE);
    std::optional<std::string_view> crx_id;
    for (auto& x : sd)
        if (x.number == 1 && x.wire == 2) crx_id = x.bytes;
    // Sixteen bytes is the raw form of an id, before id_of_bytes spells it in letters.
    if (!crx_id || crx_id->size() != 16) throw VpnError(BAD_SIGNATURE);

    // What every proof signs: a fixed prefix, the signed data with its length, the archive.
    static constexpr char prefix[] = "CRX3 SignedData";  // followed by its terminating NUL
    // The length in little-endian order, the reverse of le32. Signed data holding only an id takes
    // 2 + 16 = 18 bytes, which gives 12 00 00 00 in hex.
    std::string len(4, '\0');
    auto n = static_cast<std::uint32_t>(signed_data->size());
    for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    // sizeof includes the terminating NUL, so the prefix counts 16 bytes; using the string's
    // length would make every signature fail. The entries are views, so len must live until the
    // loop below is done.
    std::vector<std::string_view> parts{std::string_view(prefix, sizeof prefix), len, *signed_data, zip};

    // Every proof present must hold, as the browser itself requires.
    const Proof* ours = nullptr;
    for (auto& p : proofs) {
        if (p.key.empty() || p.sig.empty() || !verify_sig(p.key, p.sig, p.type, parts)) throw VpnError(BAD_SIGNATURE);
        // A package may carry proofs from other keys too. The first whose key hashes to the
        // expected id supplies the key that _unpack writes into the manifest.
        if (!ours && id_of_key(p.key) == expected_id) ours = &p;
    }
    // Valid signatures alone are not enough: both a proving key and the id inside the signed data
    // must belong to the expected extension.
    if (!ours || id_of_bytes(*crx_id) != expected_id) throw VpnError(WRONG_ID);
    return Package{std::string(ours->key), zip};
}

void _unpack(std::string_view crx, const fs::path& dest, const std::string& expected_id) {
    Package pkg = verify_crx(crx, expected_id);
    // The temporary folder sits beside dest, so swap_in normally only has to rename within one
    // file system.
    fs::path tmp = dest;
    tmp += ".tmp";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    extract_zip(pkg.zip, tmp);
    fs::path manifest = tmp / "manifest.json";
    if (!fs::is_regular_file(fs::symlink_status(manifest, ec))) throw VpnError(NO_MANIFEST);
    // The key makes the unpacked copy load under the store's id, as the installed one would.
    Json m = Json::parse(files::read_file(manifest), nullptr, true, true);
    // Parsing tolerates comments but throws on broken JSON. A valid document of another type is
    // refused here, because a key can only be added to an object.
    if (!m.is_object()) throw std::runtime_error("manifest.json không phải một đối tượng JSON");
    m["key"] = base64(pkg.public_key);
    files::atomic_write(manifest, json_text::spaced(m, false));
    // Comes last, with the manifest already rewritten, so an exception in an earlier step leaves
    // dest as it was.
    swap_in(tmp, dest);
}

fs::path _ensure_files(const std::string& chrome_ver, const LogFn& log, const Options& opt) {
    const fs::path dir = opt.ext_dir.empty() ? EXT_DIR() : opt.ext_dir;
    const fs::path stamp = dir / ".downloaded";
    std::error_code ec;
    // Remembered for the catch below: with a copy on disk a failed download is only logged,
    // without one it ends the call.
    const bool have = fs::is_regular_file(dir / "manifest.json", ec);
    // The stamp lies inside the folder, so it goes away with the old copy when swap_in replaces
    // it.
    if (have && fs::is_regular_file(stamp, ec)) {
        auto mtime = fs::last_write_time(stamp, ec);
        if (!ec) {
            auto age = std::chrono::duration<double>(fs::file_time_type::clock::now() - mtime).count();
            if (age < REFRESH) return dir;
        }
    }
    try {
        http_client::Request req;
        req.url = _crx_url(chrome_ver);
        // The product's id is in the address; a test extension asks for its own.
        if (opt.ext_id != EXT_ID) {
            // _crx_url has put EXT_ID into the address, so the search finds it.
            auto at = req.url.find(EXT_ID);
            req.url.replace(at, std::strlen(EXT_ID), opt.ext_id);
        }
        req.headers = {{"User-Agent", "Mozilla/5.0"}};
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(secs(DOWNLOAD_TIMEOUT));
        // One value serves all three limits, so the transfer as a whole cannot outlast
        // DOWNLOAD_TIMEOUT.
        req.limits.connect = limit;
        req.limits.idle = limit;
        req.limits.total = limit;
        req.max_body = MAX_PACKAGE_BYTES;
        http_client::Response res;
        try {
            res = http_client::request(req);
        } catch (const http_client::HttpError& e) {
            if (e.kind() == http_client::HttpError::Kind::TooLarge) throw VpnError(TOO_LARGE);
            throw;
        }
        if (!res.ok()) throw std::runtime_error("HTTP " + std::to_string(res.status));
        fs::create_directories(dir.parent_path());
        _unpack(res.body, dir, opt.ext_id);
        // Written only after the unpacking succeeded. A failed refresh leaves the stamp old, so
        // the next call tries again.
        files::atomic_write(stamp, now_text());
        if (log) log("[VPN] Đã tải Touch VPN từ Chrome Web Store (" + std::to_string(res.body.size() / 1024) + " KB)");
    } catch (const std::exception& e) {
        if (!have) throw VpnError(std::string(FETCH_FAILED) + e.what());
        if (log) log(std::string(KEEP_OLD) + e.what());
    }
    return dir;
}

// ---------------------------------------------------------------------------------------------
// The connection inside an account's browser

namespace {

const char* const BUTTON_PROBE = "!!document.getElementById('ConnectionButton')";
// The fallbacks to {} and '' turn a missing element into empty text instead of a script error;
// STATE_READ does the same.
const char* const LOCATION_READ = "(document.querySelector('.browsingFromlocation')||{}).innerText||''";
const char* const LIST_PROBE = "document.querySelectorAll('#Locations .list .row').length > 2";
const char* const STATE_READ = "(document.getElementById('ConnectionButton')||{}).className||''";
// Has no fallback for a missing button. drive_panel sends it only after reading "disconnected"
// from that same button's class.
const char* const BUTTON_CLICK = "document.getElementById('ConnectionButton').click()";

// The name is quoted as a script string, so quotes or backslashes in it cannot break the
// expression. Yields true if a row with exactly that trimmed text was clicked, and false if none
// matches.
std::string row_click(const std::string& location) {
    return "(()=>{const r=[...document.querySelectorAll('#Locations .list .row')].find(e=>e.innerText.trim()===" +
           json_text::quote(location) + ");if(!r)return false;r.click();return true})()";
}

asio::awaitable<Json> read_targets(int port) {
    // The listing is a blocking call, so it is handed to offload instead of holding up the
    // coroutine's thread.
    auto op = async::offload([port] { return cdp::list_targets(port); });
    co_return co_await std::move(op);
}

// Steps on the panel page once its tab exists.
asio::awaitable<EnsureResult> drive_panel(cdp::SessionPtr s, const LogFn& log, const std::string& location,
                                          double connect_timeout) {
    // Running out of tries is not an error here; the connect loop below keeps reading the state
    // until its own timeout.
    for (int i = 0; i < BUTTON_TRIES; ++i) {
        if ((co_await s->evaluate(BUTTON_PROBE)) == Json(true)) break;
        co_await pause(TRY_SLEEP);
    }
    std::string cur = trim(text_of(co_await s->evaluate(LOCATION_READ)));
    bool changed = false;
    // Waiting for the list is skipped for BEST, though its row is still tried below.
    if (cur != location && location != BEST) {
        for (int i = 0; i < LIST_TRIES; ++i) {
            if ((co_await s->evaluate(LIST_PROBE)) == Json(true)) break;
            co_await pause(TRY_SLEEP);
        }
    }
    if (cur != location) {
        if ((co_await s->evaluate(row_click(location))) == Json(true)) {
            changed = true;
            log("[VPN] Đổi vị trí VPN: " + (cur.empty() ? std::string("?") : cur) + " → " + location);
            co_await pause(SWITCH_PAUSE);
        } else {
            // A missing location does not fail the call: whatever the panel currently has is used.
            log("[VPN] Touch VPN không còn vị trí \"" + location + "\", dùng " + (cur.empty() ? std::string(BEST) : cur));
        }
    }

    std::string state;
    const auto t0 = Clock::now();
    bool clicked = false;
    std::optional<Clock::time_point> last_click;  // none: "long ago", so the first click is at once
    while (Clock::now() - t0 < secs(connect_timeout)) {
        state = text_of(co_await s->evaluate(STATE_READ));
        // Right after a location change, "connected" may still describe the previous connection,
        // so it is believed only once CONNECTED_GRACE has passed since t0.
        if (starts_with(state, "connected") && (!changed || Clock::now() - t0 > fixed_wait(CONNECTED_GRACE))) {
            std::string now = trim(text_of(co_await s->evaluate(LOCATION_READ)));
            // "on" means nothing had to be touched; a click or a location change gives
            // "turned_on". The location is what the panel shows now, or the requested one if it
            // shows none.
            co_return EnsureResult{clicked || changed ? "turned_on" : "on", now.empty() ? location : now};
        }
        // Clicks again only while the state is still "disconnected" and RECLICK_GAP has passed
        // since the last click; any other state is simply waited out.
        if (starts_with(state, "disconnected") && (!last_click || Clock::now() - *last_click > fixed_wait(RECLICK_GAP))) {
            co_await s->evaluate(BUTTON_CLICK);
            if (clicked) log("[VPN] Touch VPN chưa kết nối, bấm Connect lại");
            clicked = true;
            last_click = Clock::now();
        }
        co_await pause(POLL_SLEEP);
    }
    throw std::runtime_error("Touch VPN không kết nối được (trạng thái: " + (state.empty() ? std::string("chưa tải xong") : state) +
                             ")");
}

// Everything after the browser-level session is open.
asio::awaitable<EnsureResult> with_browser(cdp::SessionPtr browser, int port, const fs::path& folder, const LogFn& log,
                                           const std::string& location, double connect_timeout, const Options& opt,
                                           std::string& tid, cdp::SessionPtr& panel) {
    // tid and panel refer to variables in ensure() and are filled as soon as each exists, so a
    // later exception still leaves clean_up knowing what to close.
    try {
        Json p = Json::object();
        p["path"] = folder.string();
        co_await browser->send("Extensions.loadUnpacked", p, LOAD_TIMEOUT);
    } catch (const std::exception& e) {
        // Cancellation must pass through unchanged: wrapped in a runtime_error, it would no longer
        // be recognised by ensure().
        if (async::is_cancellation(e)) throw;
        throw std::runtime_error(std::string("Chrome không cho nạp tiện ích VPN (") + e.what() +
                                 "). Mở lại Chrome của tài khoản rồi thử lại.");
    }
    Json p = Json::object();
    p["url"] = "chrome-extension://" + opt.ext_id + "/panel/index.html";
    p["background"] = true;
    Json created = co_await browser->send("Target.createTarget", p);
    if (!created.contains("targetId") || !created["targetId"].is_string())
        throw cdp::CDPError("Chrome không mở được trang của Touch VPN");
    tid = created["targetId"].get<std::string>();
    // Registered as soon as the id is known; clean_up takes it out again.
    chrome::USER_TABS.insert(tid);

    std::string ws;
    // A new tab may not be listed at once, or may be listed without a debugger address, so both
    // cases lead to another try.
    for (int i = 0; i < PANEL_TRIES; ++i) {
        Json targets = co_await read_targets(port);
        if (targets.is_array()) {
            for (auto& t : targets) {
                if (t.value("id", std::string()) != tid) continue;
                if (t.contains("webSocketDebuggerUrl") && t["webSocketDebuggerUrl"].is_string())
                    ws = t["webSocketDebuggerUrl"].get<std::string>();
                break;
            }
        }
        if (!ws.empty()) break;
        co_await pause(TRY_SLEEP);
    }
    if (ws.empty()) throw std::runtime_error("Trang của Touch VPN không mở được trong Chrome");
    // Assigned before connecting, so the session is closed even when connect() throws.
    panel = std::make_shared<cdp::CDPSession>(ws);
    co_await panel->connect();
    co_return co_await drive_panel(panel, log, location, connect_timeout);
}

// Closes what one call opened: the panel session, the panel tab (its id then leaves USER_TABS),
// the browser-level session.
asio::awaitable<void> clean_up(cdp::SessionPtr browser, cdp::SessionPtr panel, std::string tid) {
    // The browser-level session closes last, because closing the tab is a command sent over it.
    if (panel) co_await panel->close();
    if (!tid.empty()) {
        try {
            Json p = Json::object();
            p["targetId"] = tid;
            co_await browser->send("Target.closeTarget", p);
        } catch (const std::exception& e) {
            // Other errors are ignored, since the tab may already be gone. On cancellation the id
            // is still removed before the exception moves on.
            if (async::is_cancellation(e)) {
                chrome::USER_TABS.erase(tid);
                throw;
            }
        }
        chrome::USER_TABS.erase(tid);
    }
    co_await browser->close();
}

}  // namespace

asio::awaitable<EnsureResult> ensure(int port, LogFn log, std::string location, double connect_timeout) {
    Options product;
    // A plain function, not a coroutine: the options are moved into the other overload's
    // parameter, so the returned awaitable does not refer to this local.
    return ensure(port, std::move(log), std::move(location), connect_timeout, std::move(product));
}

asio::awaitable<EnsureResult> ensure(int port, LogFn log, std::string location, double connect_timeout, Options opt) {
    // An empty callback is replaced once here, because drive_panel calls log without testing it.
    if (!log) log = [](const std::string&) {};
    auto read_version = async::offload([port] { return cdp::get_version(port, VERSION_TIMEOUT); });
    Json version = co_await std::move(read_version);
    std::string browser_text = version.contains("Browser") && version["Browser"].is_string()
                                   ? version["Browser"].get<std::string>()
                                   : std::string();
    std::string chrome_ver = chrome_version(browser_text);

    fs::path folder;
    {
        // Held until the files are ready and released at the end of this block, so other accounts
        // do not wait for the connection itself.
        auto guard = co_await _lock().lock();
        // Captures copies, so the work does not depend on this coroutine's variables staying
        // alive.
        auto files = async::offload([chrome_ver, log, opt] { return _ensure_files(chrome_ver, log, opt); });
        folder = co_await std::move(files);
    }

    if (!version.contains("webSocketDebuggerUrl") || !version["webSocketDebuggerUrl"].is_string())
        throw std::runtime_error("Chrome không cho biết địa chỉ điều khiển");
    auto browser = co_await cdp::open_session(version["webSocketDebuggerUrl"].get<std::string>());

    std::string tid;
    cdp::SessionPtr panel;
    std::exception_ptr failure;
    std::optional<EnsureResult> result;
    // co_await is not allowed inside a catch handler, so the exception is stored and the clean-up
    // awaited after the block.
    try {
        result = co_await with_browser(browser, port, folder, log, location, connect_timeout, opt, tid, panel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && async::is_cancellation(failure)) {
        // A cancelled call cannot await any more: the clean-up runs on its own.
        auto ex = co_await asio::this_coro::executor;
        // clean_up takes its arguments by value, which lets it go on after this call's frame is
        // gone.
        async::spawn_detached(ex, clean_up(browser, panel, tid), "the VPN clean-up after a cancelled call");
        std::rethrow_exception(failure);
    }
    // Runs after success and after ordinary failures alike, so the tab is closed before the caller
    // sees either outcome.
    co_await clean_up(browser, panel, tid);
    if (failure) std::rethrow_exception(failure);
    // Reached only without a failure, in which case with_browser has set the result.
    co_return *result;
}

}  // namespace zrstudio::engine::vpn
