// Private to the task runner's files (worker.cpp, worker_dealing.cpp, worker_exec.cpp,
// worker_accounts.cpp): small readers of rows and settings, failure names, and what a scheduler
// pass keeps between passes.
#pragma once

#include "zrstudio/runner/worker.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/muse.h"

namespace zrstudio::worker {

// Defined with the naming functions: hands a finished task's count to the usage counts.
void record_stats(const std::string& kind, std::int64_t n);

namespace muse = engine::muse;
using engine::cdp::CDPError;

inline std::string text_of(const Row& r, const char* key) {
  if (!r.contains(key) || r[key].is_null()) return "";
  const auto& v = r[key];
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

inline std::string seq_of(const Row& t) { return text_of(t, "seq"); }

inline std::int64_t whole(const std::string& key) {
  std::string v = db::get_setting(key);
  if (text::strip(v).empty()) return 0;
  return numbers::parse_int(v);
}

inline void safe_log(const std::string& line) {
  try {
    db::log(line);
  } catch (const std::exception& e) {
    spdlog::warn("activity log write failed: {} ({})", e.what(), line);
  }
}

// A readable, stable name for the kind of a failure, for messages that have no text of their own.
inline std::string type_name(const std::exception& e) {
  if (dynamic_cast<const muse::NoMediaReply*>(&e)) return "NoMediaReply";
  if (dynamic_cast<const muse::GenerationError*>(&e)) return "GenerationError";
  if (dynamic_cast<const muse::NotLoggedIn*>(&e)) return "NotLoggedIn";
  if (dynamic_cast<const CDPError*>(&e)) return "CDPError";
  if (dynamic_cast<const async::TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const db::Error*>(&e)) return "DatabaseError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
  return "Exception";
}

// Failures an execution treats as an ordinary failed attempt whose text is shown as it is.
inline bool plain_failure(const std::exception& e) {
  return dynamic_cast<const muse::GenerationError*>(&e) || dynamic_cast<const CDPError*>(&e) ||
         dynamic_cast<const async::TimeoutError*>(&e) || dynamic_cast<const std::runtime_error*>(&e) ||
         dynamic_cast<const std::system_error*>(&e);
}

inline std::vector<Ref> refs_of(const Row& t) {
  std::vector<Ref> out;
  if (!t.contains("refs") || !t["refs"].is_array()) return out;
  for (const auto& r : t["refs"]) out.push_back(Ref{text_of(r, "path"), text_of(r, "role"), text_of(r, "label")});
  return out;
}

inline std::vector<std::string> keys_of(const std::string& stored) {
  std::vector<std::string> out;
  if (text::strip(stored).empty()) return out;
  auto j = json_text::parse(stored);
  for (const auto& v : j) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

inline std::string list_text(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return json_text::spaced(a, true);
}

inline bool account_known(const std::string& account_id) {
  return db::one("SELECT id FROM accounts WHERE id=?", {account_id}).has_value();
}

inline std::string in_marks(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m += i ? ",?" : "?";
  return m;
}

struct Runner::DealCache {
  std::uint64_t version = 0;  // db::accounts_version() before the reads
  std::vector<std::shared_ptr<const Row>> accs;  // the accounts that may deal, in dealing order
  std::vector<Dealer::Account> limits;  // by position in accs (`out` is set per pass)
  bool slow_video = true, use_topup = true;
  std::string mode;
  std::int64_t max_total = 0, max_accs = 0;
};

}  // namespace zrstudio::worker
