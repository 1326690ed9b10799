// Reads the program's database file through a connection of the test's own, as another program
// reading the file would.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zrtest {

// The first column of every row of `sql` on `file` (empty when the file cannot be read).
inline std::vector<std::string> file_column(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open(file.c_str(), &c) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

}  // namespace zrtest
