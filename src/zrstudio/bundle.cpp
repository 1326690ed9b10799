/*
 * Serves front-end files and engine scripts by name, either inflated from tables compiled into the
 * program or read from a folder on disk. A non-empty static table puts get() in table-only mode,
 * where an unlisted name yields nothing and the disk is not tried. engine_file() decides per file
 * instead: its own table first, then the engine folder. text() adds a UTF-8 check on top of get().
 * Nothing is cached, so each call inflates or reads again.
 */
#include "zrstudio/bundle.h"

#include <zlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Tables written by tools/bundler into the build tree (see cmake/parts/31-api-routes.cmake).
namespace zrstudio::_bundle {
struct Entry {
  const char* key;
  const char* data;
  std::size_t size;
};
struct Table {
  const Entry* entries;
  std::size_t count;
  const char* stamp;
  const char* disk;
};
extern const Table STATIC_TABLE;
extern const Table ENGINE_TABLE;
}  // namespace zrstudio::_bundle

namespace zrstudio::bundle {
namespace fs = std::filesystem;

namespace {

const _bundle::Entry* find(const _bundle::Table& t, std::string_view key) {
  for (std::size_t i = 0; i < t.count; ++i)
    if (key == t.entries[i].key) return &t.entries[i];
  return nullptr;
}

std::string inflate_all(const char* data, std::size_t size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("zlib: inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(size);
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : "data error";
      inflateEnd(&zs);
      throw std::runtime_error("zlib: " + msg);
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Input used up with room left in the buffer means the end marker never came. A full buffer is
    // no such proof, since zlib may still hold output, so the loop runs again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw std::runtime_error("zlib: truncated stream");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// A missing path or a folder gives nothing, while a file that exists but cannot be opened throws.
// An empty file gives an empty string, not nothing.
std::optional<std::string> read_regular(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return ss.str();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    unsigned cp;
    // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF. Bytes E1 BB
    // A9 start with cp 1, then become 0x7B and 0x1EE9.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Two-byte forms need no overlong test because C2 already starts at 0x80. ED A0 80 gives
    // 0xD800, a surrogate, and is refused here.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

bool available() { return _bundle::STATIC_TABLE.count > 0; }

std::optional<std::string> stamp() {
  if (!available() || !_bundle::STATIC_TABLE.stamp) return std::nullopt;
  return std::string(_bundle::STATIC_TABLE.stamp);
}

const std::optional<std::string> STAMP = stamp();

std::string static_dir() { return _bundle::STATIC_TABLE.disk; }

std::optional<std::string> get(std::string_view name) {
  if (available()) {
    const auto* e = find(_bundle::STATIC_TABLE, name);
    if (!e) return std::nullopt;
    return inflate_all(e->data, e->size);
  }
  constexpr std::string_view prefix = "static/";
  // substr clamps to the name's length, so a name shorter than the prefix simply fails to match.
  if (name.substr(0, prefix.size()) == prefix) {
    std::string rest(name.substr(prefix.size()));
    if (rest.empty()) return std::nullopt;  // the folder itself
    return read_regular(fs::path(static_dir()) / rest);
  }
  if (name == "engine/page_helper.js") return read_regular(fs::path(_bundle::ENGINE_TABLE.disk) / "page_helper.js");
  return std::nullopt;
}

std::optional<std::string> text(std::string_view name) {
  auto bytes = get(name);
  if (bytes && !valid_utf8(*bytes)) throw std::runtime_error("not valid UTF-8: " + std::string(name));
  return bytes;
}

std::optional<std::string> engine_file(std::string_view name) {
  std::string key = "engine/" + std::string(name);
  if (const auto* e = find(_bundle::ENGINE_TABLE, key)) return inflate_all(e->data, e->size);
  // Only a plain file name reaches the disk: "a/b.js" or "..x" yields nothing once the table has
  // missed.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return std::nullopt;
  return read_regular(fs::path(_bundle::ENGINE_TABLE.disk) / std::string(name));
}

}  // namespace zrstudio::bundle
