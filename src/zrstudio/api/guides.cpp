#include "zrstudio/api/guides.h"

#include <cstdlib>
#include <filesystem>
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
  // A cache never holds more than one fetched document written out again (its blanks after "," and
  // ":" make it at most about half again as long); a larger file is not one of ours.
  std::error_code ec;
  const auto size = std::filesystem::file_size(GUIDES_CACHE(), ec);
  if (ec || size > 2 * MAX_GUIDES_BYTES) return guides_of(ojson(), true);
  auto bytes = files::try_read_file(GUIDES_CACHE());
  if (!bytes || !text::valid_utf8(*bytes)) return guides_of(ojson(), true);
  ojson doc = json_text::try_parse(*bytes);
  if (doc.is_discarded()) return guides_of(ojson(), true);
  return guides_of(doc, true);
}

// Never destroyed: a fetch still running at exit must not touch a dead pool. The shut-down
// stops and joins it (async::background()).
boost::asio::thread_pool& guides_pool() {
  static auto* pool = [] {
    auto* p = new boost::asio::thread_pool(GUIDES_THREADS);
    async::background().adopt(*p);
    return p;
  }();
  return *pool;
}

async::awaitable<Reply> guides(Request&) {
  std::optional<ojson> fetched;
  try {
    // A slow guides host holds a thread of the guides' own pool: never one the user's work
    // needs, nor one of the other outside calls (the update check).
    auto op = async::offload(guides_pool(), [] { return fetch_guides(); });
    fetched = co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // Offline or a bad answer: the cache speaks instead.
  }
  if (fetched) co_return guides_of(*fetched, false);
  // Reading and parsing the cache (up to the size of a whole list) stays off the loop too.
  auto op = async::offload([] { return cached_reply(); });
  co_return co_await std::move(op);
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
  // A host that drips its answer a byte at a time, or floods it, is cut off all the same.
  req.limits.total = FETCH_TOTAL;
  req.max_body = MAX_GUIDES_BYTES;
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
