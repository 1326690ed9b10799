// libcurl opened at the first HTTP call instead of at program start. Linked directly, libcurl
// brings some thirty libraries (TLS, Kerberos, LDAP, SSH, IDN, ...) that the dynamic loader maps
// and resolves before main() on every start, while the program's first outgoing call comes
// seconds later (the update check) or never. The program links no libcurl: the functions it
// calls are defined here and forward to the system's libcurl, opened once on first use.
//
// Should the library be missing, every call fails the way libcurl reports its own failures
// (a null handle, CURLE_FAILED_INIT), and the callers' errors follow.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

template <class F>
bool bind(void* h, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(h, name));
  return slot != nullptr;
}

// The library's functions, or null when it cannot be opened (asked again on the next call).
const Curl* lib() {
  static std::mutex mu;
  static Curl c{};
  static bool ready = false;
  std::lock_guard lk(mu);
  if (ready) return &c;
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  Curl t{};
  const bool all = bind(h, t.global_init, "curl_global_init") && bind(h, t.easy_init, "curl_easy_init") &&
                   bind(h, t.easy_setopt, "curl_easy_setopt") && bind(h, t.easy_getinfo, "curl_easy_getinfo") &&
                   bind(h, t.easy_perform, "curl_easy_perform") && bind(h, t.easy_cleanup, "curl_easy_cleanup") &&
                   bind(h, t.easy_strerror, "curl_easy_strerror") && bind(h, t.slist_append, "curl_slist_append") &&
                   bind(h, t.slist_free_all, "curl_slist_free_all") && bind(h, t.multi_init, "curl_multi_init") &&
                   bind(h, t.multi_add_handle, "curl_multi_add_handle") &&
                   bind(h, t.multi_remove_handle, "curl_multi_remove_handle") &&
                   bind(h, t.multi_perform, "curl_multi_perform") && bind(h, t.multi_poll, "curl_multi_poll") &&
                   bind(h, t.multi_info_read, "curl_multi_info_read") && bind(h, t.multi_cleanup, "curl_multi_cleanup");
  if (!all) return nullptr;  // kept open: a library without these is not ours to close under others
  c = t;
  ready = true;
  return &c;
}

}  // namespace

// The variadic two below are declared by curl.h with an enum before the "...", as libcurl's own
// definitions are; the enum's type is int, which promotion leaves as it is.
#pragma clang diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = lib();
  return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl* c = lib();
  return c ? c->easy_init() : nullptr;
}

// The option's number tells the type of its one argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const Curl* c = lib();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c->easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c->easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c->easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c->easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = c->easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every query takes one pointer to where its answer goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Curl* c = lib();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return c->easy_getinfo(h, info, out);
}

CURLcode curl_easy_perform(CURL* h) {
  const Curl* c = lib();
  return c ? c->easy_perform(h) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* h) {
  if (const Curl* c = lib()) c->easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = lib();
  return c ? c->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Curl* c = lib();
  return c ? c->slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl* c = lib()) c->slist_free_all(list);
}

CURLM* curl_multi_init() {
  const Curl* c = lib();
  return c ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const Curl* c = lib();
  return c ? c->multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const Curl* c = lib();
  return c ? c->multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const Curl* c = lib();
  return c ? c->multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  const Curl* c = lib();
  return c ? c->multi_poll(m, extra, n, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* queued) {
  const Curl* c = lib();
  return c ? c->multi_info_read(m, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const Curl* c = lib();
  return c ? c->multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
