#include "zrstudio/update/install.h"

#include <cstdlib>
#include <filesystem>

#include "zrstudio/api/hooks.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"
#include "zrstudio/update/routes.h"
#include "zrstudio/update/stats.h"
#include "zrstudio/update/updater.h"

namespace zrstudio::update {

namespace {
Build g_build;
}

const Build& build() { return g_build; }

std::string from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

std::string user_agent() { return std::string("TarvoVideoForvex/") + paths::VERSION; }

void install(const Build& b) {
  g_build = b;
  worker::set_stats_record([](const std::string& kind, std::int64_t n) { stats::record(kind, n); });
  auto& parts = api::startup_parts();
  // The program's own file name, read now: an installation renames the running file.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) updater::_set_program_name(self.filename().string());
  parts.cleanup_old = [] {
    // An installation cut short by a crash is finished or undone before anything set aside goes;
    // while its undo cannot be finished, the set-aside files stay.
    if (updater::recover_interrupted()) {
      updater::cleanup_old();
      updater::clear_download_leftovers();
    }
  };
  parts.stats_init = [] { stats::init(); };
  parts.stats_loop = [] { return stats::loop(); };
  parts.update_check = [] {
    auto r = updater::check();
    api::UpdateCheckResult out;
    out.available = r.value("available", false);
    if (r.contains("version") && r["version"].is_string()) out.version = r["version"].get<std::string>();
    return out;
  };
  parts.update_routes = [](api::App& app) { updater::register_routes(app); };
}

}  // namespace zrstudio::update
