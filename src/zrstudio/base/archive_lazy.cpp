// libarchive opened at its first use (unpacking the VPN extension) instead of at program start,
// for the same reason as libcurl in curl_lazy.cpp: linked directly it brings eight libraries
// (XML, ICU, compressors) into every start. The functions the program calls are defined here and
// forward to the system's libarchive, opened once on first use. Should it be missing, a reader
// cannot be made (archive_read_new gives null) and the caller reports that.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <mutex>

namespace {

void* sym(const char* name) {
  static std::mutex mu;
  static void* h = nullptr;
  std::lock_guard lk(mu);
  if (!h) h = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  return h ? ::dlsym(h, name) : nullptr;
}

}  // namespace

// One forwarding definition: the result `fail` when the library cannot be opened.
#define ZR_FORWARD(ret, name, fail, params, args)               \
  ret name params {                                             \
    using F = ret(*) params;                                    \
    static F const f = reinterpret_cast<F>(sym(#name));         \
    if (!f) return fail;                                        \
    return f args;                                              \
  }

extern "C" {

ZR_FORWARD(struct archive*, archive_read_new, nullptr, (void), ())
ZR_FORWARD(int, archive_read_free, ARCHIVE_FATAL, (struct archive* a), (a))
ZR_FORWARD(int, archive_read_support_format_zip, ARCHIVE_FATAL, (struct archive* a), (a))
ZR_FORWARD(int, archive_read_open_memory, ARCHIVE_FATAL, (struct archive* a, const void* buf, size_t size),
           (a, buf, size))
ZR_FORWARD(const char*, archive_error_string, "libarchive could not be loaded", (struct archive* a), (a))
ZR_FORWARD(int, archive_read_next_header, ARCHIVE_FATAL, (struct archive* a, struct archive_entry** e), (a, e))
ZR_FORWARD(la_ssize_t, archive_read_data, ARCHIVE_FATAL, (struct archive* a, void* buf, size_t size),
           (a, buf, size))
ZR_FORWARD(const char*, archive_entry_pathname, nullptr, (struct archive_entry* e), (e))
ZR_FORWARD(const char*, archive_entry_pathname_utf8, nullptr, (struct archive_entry* e), (e))
ZR_FORWARD(const char*, archive_entry_hardlink, nullptr, (struct archive_entry* e), (e))
ZR_FORWARD(const char*, archive_entry_symlink, nullptr, (struct archive_entry* e), (e))
ZR_FORWARD(__LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry* e), (e))
ZR_FORWARD(int, archive_entry_size_is_set, 0, (struct archive_entry* e), (e))
ZR_FORWARD(la_int64_t, archive_entry_size, 0, (struct archive_entry* e), (e))

}  // extern "C"
