#include "zrstudio/api/proxy_routes.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"

namespace zrstudio::api {

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Splits at every Unicode line break: LF, CR, CR LF, VT, FF, FS, GS, RS,
// NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR. A trailing break adds no empty line.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  bool pending = false;  // `cur` holds a line not yet pushed
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t brk = 0;  // bytes of the break at i
    if (c == '\r') {
      brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
      brk = 1;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      brk = 2;
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      brk = 3;
    }
    if (brk) {
      out.push_back(std::move(cur));
      cur.clear();
      pending = false;
      i += brk;
    } else {
      cur.push_back(s[i]);
      pending = true;
      ++i;
    }
  }
  if (pending) out.push_back(std::move(cur));
  return out;
}

// "^\w+://" at the start of `s`: the length of that prefix, 0 when there is none.
size_t scheme_prefix(std::string_view s) {
  std::u32string u = text::decode(s);
  size_t n = 0;
  while (n < u.size() && text::is_word(u[n])) ++n;
  if (n == 0 || u.compare(n, 3, U"://") != 0) return 0;
  return text::encode(std::u32string_view(u).substr(0, n + 3)).size();
}

// One or more decimal digits (any script's, as a regular expression's \d takes them) -> value.
// Nothing when not all digits, or too big for a stored integer.
std::optional<int64_t> digits_value(std::string_view s) {
  std::u32string u = text::decode(s);
  if (u.empty()) return std::nullopt;
  int64_t v = 0;
  for (char32_t cp : u) {
    int d = text::decimal_value(cp);
    if (d < 0) return std::nullopt;
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string> split_on(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Host names that could change the shape of the proxy address (user part, path, query,
// fragment, another port) are not used to address anything.
bool host_is_addressable(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
      case '/': case '\\': case '?': case '#': case '@': case ':': case '[': case ']': case '%':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string text_member(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

ProxyCheckResult dead() { return ProxyCheckResult{"dead", std::nullopt, "", ""}; }

void delete_one(const std::string& pid) {
  db::x("UPDATE accounts SET proxy_id=NULL WHERE proxy_id=?", {pid});
  db::x("DELETE FROM proxies WHERE id=?", {pid});
}

// ---- Routes ---------------------------------------------------------------------------------

Reply proxies_list(Request&) {
  // The password never leaves the store: only whether one is kept. A stored (protected)
  // password is empty exactly when the plain one is.
  auto rows = db::q(
      "SELECT id, label, host, port, username, CASE WHEN password<>'' THEN 1 ELSE 0 END AS has_pass, "
      "status, ping_ms, ip, country, checked_at FROM proxies ORDER BY created_at, rowid");
  ojson list = ojson::array();
  for (auto& r : rows) list.push_back(std::move(r));
  ojson out = ojson::object();
  out["proxies"] = std::move(list);
  return out;
}

Reply proxies_add(Request& req) {
  const auto& in = req.body_as<ProxyText>();
  std::vector<db::Args> rows;
  int64_t bad = 0;
  // The refused lines go back as typed, so that the page can leave them in the box to be fixed.
  ojson refused = ojson::array();
  for (const auto& line : split_lines(in.text)) {
    std::optional<ParsedProxy> p;
    try {
      p = parse_proxy(line);
    } catch (...) {
      p.reset();
    }
    if (!p) {
      if (!text::strip(line).empty()) {
        ++bad;
        refused.push_back(text::strip(line));
      }
      continue;
    }
    rows.push_back({db::new_id(), p->label, p->host, p->port, p->user, p->password, now_seconds()});
  }
  // The store protects the password column by itself on the way in.
  if (!rows.empty())
    db::many("INSERT INTO proxies(id, label, host, port, username, password, created_at) VALUES(?,?,?,?,?,?,?)",
             rows);
  return ok({{"n", static_cast<int64_t>(rows.size())}, {"bad", bad}, {"refused", std::move(refused)}});
}

Reply proxy_delete(Request& req) {
  delete_one(req.param("pid"));
  return ok();
}

Reply proxies_delete_dead(Request&) {
  auto rows = db::q("SELECT id FROM proxies WHERE status='dead'");
  for (const auto& r : rows) delete_one(r["id"].get<std::string>());
  return ok({{"n", static_cast<int64_t>(rows.size())}});
}

// Results of a batch of checks, filled from the check pool and read on the loop.
struct CheckBatch {
  std::vector<ProxyCheckResult> results;
  size_t left = 0;
  async::AsyncEvent finished;  // touched on the loop only
};

boost::asio::awaitable<Reply> proxies_check(Request& req) {
  ProxyIds ids = req.body_as<ProxyIds>();
  db::Rows rows;
  if (ids && !ids->empty()) {
    std::string sql = "SELECT * FROM proxies WHERE id IN (";
    db::Args args;
    for (size_t i = 0; i < ids->size(); ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back((*ids)[i]);
    }
    sql += ")";
    rows = db::q(sql, args);
  } else {
    rows = db::q("SELECT * FROM proxies");
  }

  auto batch = std::make_shared<CheckBatch>();
  batch->results.resize(rows.size());
  batch->left = rows.size();
  if (batch->left == 0) batch->finished.set();
  auto ex = co_await boost::asio::this_coro::executor;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Every check is handed to the check pool at once; the pool's size bounds how many run.
    async::post_guarded(proxy_check_pool(), "a proxy check", [batch, ex, i, row = db::proxy_row(rows[i])] {
      ProxyCheckResult r;
      try {
        r = _check_proxy(row);
      } catch (...) {
        r = dead();
      }
      async::post_guarded(ex, "the result of a proxy check", [batch, i, r = std::move(r)]() mutable {
        batch->results[i] = std::move(r);
        if (--batch->left == 0) batch->finished.set();
      });
    });
  }
  co_await batch->finished.wait();

  int64_t alive = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = batch->results[i];
    if (r.status == "alive") ++alive;
    store_check(rows[i]["id"].get<std::string>(), r);
  }
  co_return Reply(ok({{"alive", alive}, {"total", static_cast<int64_t>(rows.size())}}));
}

Reply proxies_assign(Request&) {
  auto pool = db::q("SELECT id FROM proxies WHERE status='alive' ORDER BY created_at, rowid");
  if (pool.empty()) pool = db::q("SELECT id FROM proxies ORDER BY created_at, rowid");
  if (pool.empty()) throw HttpRefusal(400, "Kho proxy trống");
  auto accounts = db::q("SELECT id FROM accounts ORDER BY seq");
  for (size_t i = 0; i < accounts.size(); ++i)
    db::update("accounts", accounts[i]["id"].get<std::string>(), {{"proxy_id", pool[i % pool.size()]["id"]}});
  return ok({{"n", static_cast<int64_t>(accounts.size())}});
}

}  // namespace

std::optional<ParsedProxy> parse_proxy(std::string_view raw) {
  std::string line = text::strip(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;

  ParsedProxy p;
  std::string rest;
  if (auto bar = line.find('|'); bar != std::string::npos) {
    p.label = text::strip(std::string_view(line).substr(0, bar));
    rest = text::strip(std::string_view(line).substr(bar + 1));
  } else {
    rest = line;
  }
  rest.erase(0, scheme_prefix(rest));

  // Credentials first: the host (no "@", no ":") and the port follow the last "@".
  std::string port_text;
  bool cred_form = false;
  if (auto at = rest.rfind('@'); at != std::string::npos && at > 0) {
    std::string_view after = std::string_view(rest).substr(at + 1);
    auto colon = after.find(':');
    if (colon != std::string_view::npos && colon > 0 && after.find(':', colon + 1) == std::string_view::npos &&
        digits_value(after.substr(colon + 1))) {
      cred_form = true;
      std::string_view cred = std::string_view(rest).substr(0, at);
      p.host = std::string(after.substr(0, colon));
      port_text = std::string(after.substr(colon + 1));
      if (auto c = cred.find(':'); c != std::string_view::npos) {
        p.user = std::string(cred.substr(0, c));
        p.password = std::string(cred.substr(c + 1));
      } else {
        p.user = std::string(cred);
      }
    }
  }
  if (!cred_form) {
    auto parts = split_on(rest, ':');
    if (parts.size() < 2) return std::nullopt;
    p.host = parts[0];
    port_text = parts[1];
    if (parts.size() > 2) p.user = parts[2];
    for (size_t i = 3; i < parts.size(); ++i) {
      if (i > 3) p.password += ':';
      p.password += parts[i];
    }
  }
  auto port = digits_value(port_text);
  if (!port) return std::nullopt;
  p.port = *port;
  return p;
}

std::string ipgeo_base() {
  const char* env = std::getenv("TARVO_IPGEO_URL");
  std::string base = (env && *env) ? std::string(env) : std::string(IPGEO_DEFAULT);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

boost::asio::thread_pool& proxy_check_pool() {
  // Never destroyed: checks still running at exit must not touch a dead pool. The shut-down
  // stops and joins it (async::background()).
  static auto* pool = [] {
    auto* p = new boost::asio::thread_pool(PROXY_CHECK_THREADS);
    async::background().adopt(*p);
    return p;
  }();
  return *pool;
}

ProxyCheckResult _check_proxy(const ojson& proxy) {
  try {
    std::string host = proxy.value("host", std::string());
    if (!host_is_addressable(host)) return dead();
    const auto& port = proxy["port"];
    if (!port.is_number_integer()) return dead();

    http_client::Request rq;
    rq.method = "GET";
    rq.url = ipgeo_base() + std::string(IPGEO_PATH);
    http_client::Proxy px;
    px.url = "http://" + host + ":" + std::to_string(port.get<int64_t>());
    // Credentials go to the proxy through libcurl's own options, never inside the address, and
    // only when both parts are present.
    std::string user = text_member(proxy, "username");
    std::string pass = text_member(proxy, "password");
    if (!user.empty() && !pass.empty()) {
      px.username = std::move(user);
      px.password = std::move(pass);
    }
    rq.proxy = std::move(px);
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(async::scaled(PROXY_CHECK_LIMIT));
    rq.limits.connect = limit;
    rq.limits.idle = limit;
    // A proxy that drips or floods its answer is dead all the same; nothing it sends is kept
    // beyond what an answer of the service holds.
    rq.limits.total = std::chrono::duration_cast<std::chrono::milliseconds>(async::scaled(PROXY_CHECK_TOTAL));
    rq.max_body = MAX_IPGEO_BYTES;

    auto t0 = std::chrono::steady_clock::now();
    http_client::Response res = http_client::request(rq);
    if (!res.ok()) return dead();
    ojson body = json_text::try_parse(res.body);
    if (body.is_discarded() || !body.is_object()) return dead();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return ProxyCheckResult{"alive", static_cast<int64_t>(ms), text::first_chars(text_member(body, "query"), MAX_IP_CHARS),
                            text::first_chars(text_member(body, "country"), MAX_COUNTRY_CHARS)};
  } catch (...) {
    return dead();
  }
}

void store_check(const std::string& proxy_id, const ProxyCheckResult& r) {
  db::update("proxies", proxy_id,
             {{"status", r.status},
              {"ping_ms", r.ping_ms ? db::Value(*r.ping_ms) : db::Value(nullptr)},
              {"ip", r.ip},
              {"country", r.country},
              {"checked_at", now_seconds()}});
}

void register_proxy_routes(App& app) {
  app.get("/api/proxies", proxies_list);
  app.post("/api/proxies", proxies_add).body<ProxyText>();
  app.del("/api/proxies/{pid}", proxy_delete);
  app.post("/api/proxies/delete-dead", proxies_delete_dead);
  app.post("/api/proxies/check", proxies_check).body_with(read_proxy_ids);
  app.post("/api/proxies/assign", proxies_assign);
}

}  // namespace zrstudio::api
