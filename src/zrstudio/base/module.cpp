#include "zrstudio/base/module.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace zrstudio::module {

namespace fs = std::filesystem;

fs::path program_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) throw ModuleError("cannot find the program's own file");
  return self.parent_path();
}

const void* open(const std::string& file, const char* entry) {
  static std::mutex mu;
  static std::map<std::string, const void*> opened;  // file -> its table, once found
  std::lock_guard lk(mu);
  if (auto it = opened.find(file); it != opened.end()) return it->second;
  const fs::path path = program_dir() / file;
  // Everything resolved now, so a missing library shows here and not at a later call; kept
  // local so that its libraries' names never mix with the program's.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    throw ModuleError("cannot open " + path.string() + ": " + (why ? why : "unknown error"));
  }
  using Entry = const void* (*)();
  auto fn = reinterpret_cast<Entry>(::dlsym(h, entry));
  const void* table = fn ? fn() : nullptr;
  if (!table) {
    ::dlclose(h);
    throw ModuleError(path.string() + " has no entry " + entry);
  }
  opened.emplace(file, table);
  return table;
}

}  // namespace zrstudio::module
