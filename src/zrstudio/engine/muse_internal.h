// Private to the Muse client's files (muse.cpp, muse_generation.cpp, muse_download.cpp): how
// page-helper replies are read, and the state of whole-file saves by the browser.
#pragma once

#include "zrstudio/engine/muse.h"

#include "zrstudio/base/json_text.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace zrstudio::engine::muse {

using cdp::CDPError;

// JSON literal for a value put into a page-helper expression: pure ASCII, so whatever the
// value holds it stays one literal.
inline std::string lit(const Json& v) { return json_text::spaced(v, true); }

// Truth as the page means it: false, null, 0, "" and empty containers are false.
inline bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

inline const Json& field(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

inline bool field_true(const Json& obj, const char* key) { return truthy(field(obj, key)); }

inline std::string field_str(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A value as text the way a log line shows it: strings as they are, null as "None".
inline std::string show(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json_text::spaced(v, false);
}

inline std::optional<long long> as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(LLONG_MAX)) return static_cast<long long>(u);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

inline double as_number(const Json& v, double dflt) {
  if (v.is_number()) return v.get<double>();
  return dflt;
}

inline bool cancelled(const std::exception& e) { return async::is_cancellation(e); }

// `size` zero bytes to read a whole file into. Fresh memory is mapped in as it is first
// written, a fault per 4 KiB page, and on a virtual machine those faults cost several times the
// copy itself (about 200 ms for 50 MiB, against 15 ms for the read): the buffer asks for huge
// pages first.
inline std::string whole_buffer(std::size_t size) {
  std::string s;
  s.reserve(size);
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const auto b = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto e = (at + size) & ~(HUGE_PAGE - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  s.resize(size);
  return s;
}

inline std::string int_text(double v) { return std::to_string(static_cast<long long>(std::trunc(v))); }

// Whole-file saves by the browser: the session set up for them and the saves in flight, by the
// name the page gives each one and by the browser's id of its download. Event handlers hold it
// weakly, so a session that outlives its client reaches nothing.
struct SaveEntry {
  explicit SaveEntry(const boost::asio::any_io_executor& ex) : wake(ex) {}
  boost::asio::steady_timer wake;  // cancelled by every event of this save
  std::string guid;
  std::string state;  // "inProgress", "completed", "canceled"
  long long received = 0;
};

struct MuseClient::Saves {
  std::weak_ptr<cdp::CDPSession> session;  // the session whose events are watched
  std::filesystem::path dir;               // where the browser saves while a save is in flight
  bool swept = false;
  long long gen = 0;  // counts sessions: a save counts itself in flight in its session only
  int in_flight = 0;
  long long seq = 0;
  std::map<std::string, std::shared_ptr<SaveEntry>> by_name;
  std::map<std::string, std::string> name_of;  // download id -> name
  // Downloads of someone else (a person using the account's window) that began while a save
  // was in flight and so went into the folder too: id -> the name the browser gave them.
  std::map<std::string, std::string> foreign;

  // A foreign download that completed goes where the browser would have put it.
  void hand_over(const std::string& guid, const std::string& suggested) const {
    namespace fs = std::filesystem;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    const fs::path to_dir = fs::path(home) / "Downloads";
    std::string base = fs::path(suggested).filename().string();
    if (base.empty() || base == "." || base == "..") base = "download";
    std::error_code ec;
    fs::create_directories(to_dir, ec);
    fs::path to = to_dir / base;
    for (int n = 1; fs::exists(to, ec) && n < 1000; ++n)
      to = to_dir / (fs::path(base).stem().string() + " (" + std::to_string(n) + ")" + fs::path(base).extension().string());
    fs::rename(dir / guid, to, ec);
    if (ec && fs::copy_file(dir / guid, to, ec)) fs::remove(dir / guid, ec);
  }
};

}  // namespace zrstudio::engine::muse
