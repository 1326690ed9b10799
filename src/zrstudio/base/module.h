// Parts of the program that live in shared modules beside the executable and are opened only
// when first needed: the window (GTK and WebKitGTK, some 150 libraries) and the image library
// (libvips and its codecs). A run that never shows a window or touches a picture (--server, most
// of the time) then starts without loading or resolving any of them.
//
// A module is a file in the program's own folder, so an update replaces it together with the
// program. Each module exports one C function giving its entry table; the table starts with an
// interface number that both sides compile in, and a module built for another interface is
// refused rather than called.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zrstudio::module {

// A module could not be opened, lacked its entry, or was built for another interface.
struct ModuleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The folder of the running executable (the file itself, not a link to it).
std::filesystem::path program_dir();

// Opens `file` (a name, not a path) from program_dir() once per process and returns its entry
// symbol `entry` called: a pointer to the module's table. Later calls return the same table.
// The module stays loaded to the end of the process. Thread-safe. Throws ModuleError.
const void* open(const std::string& file, const char* entry);

// The same, with the table's interface number (its first member, an int) checked against `abi`.
template <class Table>
const Table& open_table(const std::string& file, const char* entry, int abi) {
  const auto* t = static_cast<const Table*>(open(file, entry));
  if (t->abi != abi)
    throw ModuleError("module " + file + " was built for interface " + std::to_string(t->abi) + ", not " +
                      std::to_string(abi));
  return *t;
}

}  // namespace zrstudio::module
