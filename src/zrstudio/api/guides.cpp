#include "zrstudio/api/guides.h"

#include <cstdlib>
#include <stdexcept>

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/paths.h"
#include "zrstudio/platform/opener.h"

namespace zrstudio::api {

namespace {

ojson guides_of(const ojson& doc, bool offline) {
  ojson out = ojson::object();
  // A document that is not an object, or has no `guides`, lists nothing.
  out["guides"] = (doc.is_object() && doc.contains("guides")) ? doc["guides"] : ojson::array();
  out["offline"] = offline;
  return out;
}

// The last list fetched; an unreadable or damaged cache lists nothing.
ojson cached_reply() {
  auto bytes = files::try_read_file(GUIDES_CACHE());
  if (!bytes || !text::valid_utf8(*bytes)) return guides_of(ojson(), true);
  ojson doc = json_text::try_parse(*bytes);
  if (doc.is_discarded()) return guides_of(ojson(), true);
  return guides_of(doc, true);
}

async::awaitable<Reply> guides(Request&) {
  std::optional<ojson> fetched;
  try {
    fetched = co_await async::offload([] { return fetch_guides(); });
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // Offline or a bad answer: the cache speaks instead.
  }
  if (fetched) co_return guides_of(*fetched, false);
  co_return cached_reply();
}

Reply open_url(Request& req) {
  const auto& in = req.body_as<UrlIn>();
  if (!url_allowed(in.url)) throw HttpRefusal(400, "Link không hợp lệ");
  // Handed over as one argument, never through a shell; whether a browser starts is not reported.
  platform::open_url(in.url);
  return ok();
}

}  // namespace

const std::string& GUIDES_URL() {
  static const std::string url = [] {
    const char* v = std::getenv("TARVO_GUIDES_URL");
    return v ? std::string(v) : std::string(DEFAULT_GUIDES_URL);
  }();
  return url;
}

std::string GUIDES_CACHE() { return (paths::DATA() / "guides.json").string(); }

nlohmann::ordered_json fetch_guides(const std::string& url) {
  http_client::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string("TarvoVideoForvex/") + paths::VERSION);
  req.limits.connect = FETCH_TIMEOUT;
  req.limits.idle = FETCH_TIMEOUT;
  auto res = http_client::request(req);
  if (!res.ok()) throw std::runtime_error("HTTP Error " + std::to_string(res.status));
  if (!text::valid_utf8(res.body)) throw std::runtime_error("guides: answer is not UTF-8");
  ojson doc = json_text::parse(res.body);
  // Written whole (temporary file, then rename) before anyone looks inside the document.
  files::atomic_write(GUIDES_CACHE(), json_text::spaced(doc, false));
  return doc;
}

nlohmann::ordered_json fetch_guides() { return fetch_guides(GUIDES_URL()); }

nlohmann::ordered_json guides_reply() {
  try {
    return guides_of(fetch_guides(), false);
  } catch (const std::exception&) {
    return cached_reply();
  }
}

bool url_allowed(const std::string& url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

void register_guides(App& app) {
  (void)GUIDES_URL();  // read once, when the application is set up
  app.get("/api/guides", guides);
  app.post("/api/open-url", open_url).body<UrlIn>();
}

}  // namespace zrstudio::api
