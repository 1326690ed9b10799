#include "zrstudio/api/page_routes.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"
#include "zrstudio/bundle.h"
#include "zrstudio/db.h"

namespace zrstudio::api {
namespace fs = std::filesystem;

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
    s.replace(pos, what.size(), with);
}

// Without the compiled map the page's token follows the newest of the three files it versions,
// so an edited script or style sheet is never taken from the web view's cache.
std::string folder_stamp() {
  const fs::path dir = bundle::static_dir();
  long long newest = 0;
  bool first = true;
  for (const char* n : {"style.css", "app.js", "i18n.js"}) {
    auto t = fs::last_write_time(dir / n);  // a missing file fails the page (500)
    auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
    long long v = secs.time_since_epoch().count();
    if (first || v > newest) newest = v;
    first = false;
  }
  return std::to_string(newest);
}

Reply index(Request&) {
  std::string stamp = bundle::available() ? bundle::stamp().value_or("") : folder_stamp();
  auto page = bundle::text("static/index.html");
  if (!page) throw std::runtime_error("static/index.html not found");
  std::string text = std::move(*page);
  replace_all(text, "__VER__", stamp);
  replace_all(text, "__LANG__", app_lang());
  Reply r = Reply::html(std::move(text));
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

Reply set_lang(Request& req) {
  const auto& in = req.body_as<LangIn>();
  if (in.lang != "vi" && in.lang != "en") throw HttpRefusal(400, "lang");
  db::set_setting("lang", in.lang);
  return ok();
}

Reply static_bundled(Request& req) {
  const std::string& name = req.param("name");
  // Names beginning with "_" are never served, whatever the map holds.
  if (name.empty() || name[0] == '_') throw HttpRefusal(404);
  auto data = bundle::get("static/" + name);
  if (!data) throw HttpRefusal(404);
  Reply r = Reply::bytes(std::move(*data), mime_for(name));
  r.headers.emplace_back("Cache-Control", "max-age=86400");
  return r;
}

}  // namespace

std::string app_lang() { return db::get_setting("lang") == "en" ? "en" : "vi"; }

std::string mime_for(const std::string& name) {
  // The extension as a file-name splitter sees it: leading dots belong to the name (".png" has none).
  size_t start = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  if (start == std::string::npos || dot == std::string::npos || dot < start) return "application/octet-stream";
  std::string ext = name.substr(dot);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> table[] = {
      {".js", "application/javascript"}, {".css", "text/css"},      {".png", "image/png"},
      {".html", "text/html"},            {".ico", "image/x-icon"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) {
      std::string type = t;
      if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
      return type;
    }
  return "application/octet-stream";
}

void register_page(App& app) {
  app.post("/api/lang", set_lang).body<LangIn>();
  app.get("/", index);
}

void register_frontend(App& app) {
  // Decided once: the packaged program serves its compiled files, a development build the folder.
  if (bundle::available())
    app.get("/{name}", static_bundled);
  else
    app.mount_static(bundle::static_dir());
}

}  // namespace zrstudio::api
