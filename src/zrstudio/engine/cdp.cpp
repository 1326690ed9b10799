#include "zrstudio/engine/cdp.h"

#include "zrstudio/base/json_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <map>
#include <variant>
#include <vector>

namespace zrstudio::engine::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

Clock::duration secs(double s) {
    if (s < 0) s = 0;
    if (s > 1e8) s = 1e8;  // far enough; keeps the nanosecond count in range
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HTTP endpoints of the browser (blocking, loopback only)

std::string devtools_http(int port, const std::string& method, const std::string& path, double timeout) {
    CURL* c = curl_easy_init();
    if (!c) throw std::runtime_error("curl_easy_init failed");
    std::string body;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The browser's own endpoint: never through a proxy from the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    long ms = static_cast<long>(timeout * 1000);
    if (ms < 1) ms = 1;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    if (method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("DevTools HTTP ") + method + " " + path + ": " + curl_easy_strerror(rc));
    if (status >= 400)
        throw std::runtime_error("DevTools HTTP " + method + " " + path + ": HTTP " + std::to_string(status));
    return body;
}

Json list_targets(int port, double timeout) {
    return json_text::parse(devtools_http(port, "GET", "/json", timeout));
}

Json get_version(int port, double timeout) {
    return json_text::parse(devtools_http(port, "GET", "/json/version", timeout));
}

void new_tab(int port, const std::string& url, double timeout) {
    devtools_http(port, "PUT", "/json/new?" + url, timeout);
}

// ---------------------------------------------------------------------------------------------
// Session

namespace {

// One command waiting for its reply. The timer doubles as the wake-up signal: the reader
// cancels it when the reply (or the loss of the connection) completes the slot.
struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    bool abandoned = false;  // the sender stopped waiting (time limit, cancellation)
    Json value;
    std::exception_ptr err;
};

using AnyHandler = std::variant<CDPSession::Handler, CDPSession::AsyncHandler>;

}  // namespace

struct CDPSession::Impl {
    std::string url;
    asio::any_io_executor ex;
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    long long ids = 0;
    std::map<long long, std::shared_ptr<Slot>> pending;
    std::map<std::string, std::vector<AnyHandler>> handlers;
    bool reader_started = false;
    bool reader_done = false;
    bool closing = false;  // close() was called: the session takes no more commands

    // Beast allows one write operation (message, ping or close) at a time.
    bool writing = false;
    std::vector<std::shared_ptr<asio::steady_timer>> write_waiters;

    bool ping_outstanding = false;
    Clock::time_point ping_sent{};
    std::optional<asio::steady_timer> ping_timer;

    void complete(const std::shared_ptr<Slot>& s, Json v) {
        s->done = true;
        s->value = std::move(v);
        s->timer.cancel();
    }
    void fail(const std::shared_ptr<Slot>& s, std::exception_ptr e) {
        s->done = true;
        s->err = std::move(e);
        s->timer.cancel();
    }

    void fail_pending() {
        auto p = std::move(pending);
        pending.clear();
        for (auto& [id, s] : p)
            if (!s->done) fail(s, std::make_exception_ptr(CDPError(CONNECTION_LOST)));
    }

    void shut_socket() {
        if (!ws) return;
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
    }

    // Handles one received message; throws when it cannot be handled (that ends reading).
    void handle(const std::string& text, std::shared_ptr<Slot>& half_done) {
        Json m = json_text::parse(text);
        if (!m.is_object()) throw std::runtime_error("not an object");
        if (m.contains("id")) {
            // A reply whose id is not a whole number answers no command of ours: it is dropped
            // and reading goes on, so one bad message does not fail every waiting command.
            if (!m["id"].is_number_integer()) return;
            long long id = m["id"].get<long long>();
            auto it = pending.find(id);
            if (it == pending.end()) return;
            auto slot = it->second;
            pending.erase(it);
            if (slot->done || slot->abandoned) return;
            if (m.contains("error")) {
                const Json& e = m["error"];
                if (!e.is_object()) {
                    // Reading ends on such a reply; its sender is failed with the others
                    // instead of being left to wait for a reply that was already taken.
                    half_done = slot;
                    throw std::runtime_error("error member is not an object");
                }
                std::string msg;
                if (e.contains("message"))
                    msg = e["message"].is_string() ? e["message"].get<std::string>() : json_text::compact(e["message"]);
                else
                    msg = json_text::compact(e);
                fail(slot, std::make_exception_ptr(CDPError(msg)));
            } else {
                Json r = m.contains("result") ? m["result"] : Json::object();
                complete(slot, std::move(r));
            }
            return;
        }
        std::string method = m.contains("method") && m["method"].is_string() ? m["method"].get<std::string>() : "";
        auto hit = handlers.find(method);
        if (method.empty() || hit == handlers.end()) return;
        Json params = m.contains("params") ? m["params"] : Json::object();
        auto list = hit->second;  // a handler may register more handlers
        for (auto& h : list) {
            try {
                if (auto* f = std::get_if<Handler>(&h)) {
                    (*f)(params);
                } else {
                    auto& af = std::get<AsyncHandler>(h);
                    async::spawn_detached(ex, af(params), "a DevTools event handler");
                }
            } catch (...) {
                // A failing handler never stops the others or the reader.
            }
        }
    }
};

namespace {

using Impl = CDPSession::Impl;

asio::awaitable<void> lock_write(Impl& I) {
    while (I.writing) {
        auto t = std::make_shared<asio::steady_timer>(I.ex, Clock::time_point::max());
        I.write_waiters.push_back(t);
        boost::system::error_code ec;
        co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    I.writing = true;
}

void unlock_write(Impl& I) {
    I.writing = false;
    auto w = std::move(I.write_waiters);
    I.write_waiters.clear();
    for (auto& t : w) t->cancel();  // all re-check; one wins, the rest wait again
}

struct WriteGuard {
    Impl& I;
    ~WriteGuard() { unlock_write(I); }
};

asio::awaitable<void> write_text(std::shared_ptr<Impl> I, std::string text) {
    co_await lock_write(*I);
    WriteGuard g{*I};
    I->ws->text(true);
    boost::system::error_code ec;
    co_await I->ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    // Beast reports a write on a connection that has already ended as "operation aborted";
    // that must not look like a cancellation of the caller, which is passed on as it is.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none && ec == asio::error::operation_aborted)
        ec = asio::error::not_connected;
    throw boost::system::system_error(ec);
}

asio::awaitable<void> run_reader(std::shared_ptr<Impl> I) {
    beast::flat_buffer buf;
    std::shared_ptr<Slot> half_done;
    try {
        for (;;) {
            buf.clear();
            co_await I->ws->async_read(buf, asio::use_awaitable);
            std::string text = beast::buffers_to_string(buf.data());
            I->handle(text, half_done);
        }
    } catch (...) {
        // Any ending (closed, lost, unreadable message, cancellation) ends reading.
    }
    I->reader_done = true;
    if (half_done && !half_done->done)
        I->fail(half_done, std::make_exception_ptr(CDPError(CONNECTION_LOST)));
    I->fail_pending();
    if (I->ping_timer) I->ping_timer->cancel();
}

asio::awaitable<void> run_pinger(std::shared_ptr<Impl> I) {
    for (;;) {
        I->ping_timer->expires_after(secs(PING_INTERVAL));
        boost::system::error_code ec;
        co_await I->ping_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (I->reader_done) co_return;
        if (I->ping_outstanding) {
            if (Clock::now() - I->ping_sent >= secs(PING_TIMEOUT)) {
                I->shut_socket();  // the reader ends and fails what waits
                co_return;
            }
            continue;
        }
        if (I->writing) continue;  // a write is in flight; ping on a later tick
        try {
            co_await lock_write(*I);
            WriteGuard g{*I};
            I->ping_outstanding = true;
            I->ping_sent = Clock::now();
            const websocket::ping_data no_payload;
            co_await I->ws->async_ping(no_payload, asio::use_awaitable);
        } catch (...) {
            co_return;
        }
    }
}

struct WsUrl {
    std::string host, port, target;
};

WsUrl parse_ws_url(const std::string& url) {
    std::string rest;
    if (url.rfind("ws://", 0) == 0)
        rest = url.substr(5);
    else
        throw std::runtime_error("Địa chỉ điều khiển không hợp lệ: " + url);
    auto slash = rest.find('/');
    std::string hostport = slash == std::string::npos ? rest : rest.substr(0, slash);
    WsUrl u;
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!hostport.empty() && hostport[0] == '[') {
        auto close = hostport.find(']');
        if (close == std::string::npos) throw std::runtime_error("Địa chỉ điều khiển không hợp lệ: " + url);
        u.host = hostport.substr(1, close - 1);
        u.port = close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "80";
    } else {
        auto colon = hostport.rfind(':');
        u.host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
        u.port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
    }
    if (u.host.empty()) throw std::runtime_error("Địa chỉ điều khiển không hợp lệ: " + url);
    return u;
}

}  // namespace

CDPSession::CDPSession(std::string url) : ws_url(std::move(url)), impl_(std::make_shared<Impl>()) {
    impl_->url = ws_url;
}

CDPSession::~CDPSession() {
    // The reader keeps the connection state alive; dropping the last owner of a session
    // must also end its connection, or the socket would stay open for good.
    auto I = impl_;
    if (!I->ws || I->reader_done) return;
    asio::post(I->ex, [I] {
        I->shut_socket();
        if (I->ping_timer) I->ping_timer->cancel();
    });
}

asio::awaitable<void> CDPSession::connect() {
    auto ex = co_await asio::this_coro::executor;
    auto I = impl_;
    WsUrl u = parse_ws_url(ws_url);
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
    websocket::stream<beast::tcp_stream> ws(ex);
    beast::get_lowest_layer(ws).expires_after(secs(OPEN_TIMEOUT));
    co_await beast::get_lowest_layer(ws).async_connect(results, asio::use_awaitable);
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = secs(OPEN_TIMEOUT);
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;  // our own pinger: one ping per interval, fixed answer limit
    ws.set_option(opt);
    ws.read_message_max(0);  // no cap: page replies carry file slices as Base64
    // No Origin header: the browser refuses handshakes that carry one.
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    co_await ws.async_handshake(host + ":" + u.port, u.target, asio::use_awaitable);

    I->ex = ex;
    I->ws.emplace(std::move(ws));
    std::weak_ptr<Impl> weak = I;
    I->ws->control_callback([weak](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        if (auto p = weak.lock()) p->ping_outstanding = false;
    });
    I->reader_started = true;
    I->ping_timer.emplace(ex);
    async::spawn_detached(ex, run_reader(I), "the DevTools reader");
    async::spawn_detached(ex, run_pinger(I), "the DevTools pinger");
}

bool CDPSession::alive() const {
    return impl_->ws.has_value() && impl_->reader_started && !impl_->reader_done && !impl_->closing;
}

long long CDPSession::next_id() const { return impl_->ids + 1; }

void CDPSession::on(const std::string& method, Handler fn) {
    impl_->handlers[method].emplace_back(std::move(fn));
}

void CDPSession::on_async(const std::string& method, AsyncHandler fn) {
    impl_->handlers[method].emplace_back(std::move(fn));
}

asio::awaitable<Json> CDPSession::send(std::string method, Json params, double timeout) {
    auto I = impl_;
    if (!alive()) throw CDPError(NOT_CONNECTED);
    if (timeout < 0) timeout = SEND_TIMEOUT;
    long long id = ++I->ids;
    auto slot = std::make_shared<Slot>(I->ex);
    I->pending[id] = slot;

    Json cmd = Json::object();
    cmd["id"] = id;
    cmd["method"] = method;
    cmd["params"] = (params.is_null() || (params.is_object() && params.empty())) ? Json::object() : std::move(params);
    // A page evaluation can carry megabytes (pictures as Base64): once the frame text is made the
    // command's own copy goes, so only the frame is held while it is written.
    std::string text = json_text::spaced(cmd, true);
    cmd = Json();
    co_await write_text(I, std::move(text));

    auto deadline = Clock::now() + secs(timeout);
    if (!slot->done) {
        slot->timer.expires_at(deadline);
        boost::system::error_code ec;
        co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (slot->done) {
        if (slot->err) std::rethrow_exception(slot->err);
        co_return std::move(slot->value);
    }
    slot->abandoned = true;  // a late reply is dropped
    if (Clock::now() >= deadline) throw TimeoutError("");
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<Json> CDPSession::evaluate(std::string expression, double timeout) {
    if (timeout < 0) timeout = EVAL_TIMEOUT;
    Json p = Json::object();
    // Room for all four members first: growing the member list would copy the expression (the
    // members' names are const, so they are copied rather than moved), megabytes with pictures.
    p.get_ref<Json::object_t&>().reserve(4);
    p["expression"] = std::move(expression);
    p["awaitPromise"] = true;
    p["returnByValue"] = true;
    p["timeout"] = static_cast<long long>(timeout * 1000);
    Json r = co_await send("Runtime.evaluate", std::move(p), timeout + EVAL_GRACE);
    if (r.is_object() && r.contains("exceptionDetails")) {
        const Json& d = r["exceptionDetails"];
        std::string msg;
        auto text_of = [](const Json& o, const char* key) -> std::string {
            if (!o.is_object() || !o.contains(key)) return "";
            const Json& v = o[key];
            if (v.is_null()) return "";
            return v.is_string() ? v.get<std::string>() : json_text::compact(v);
        };
        if (d.is_object() && d.contains("exception")) msg = text_of(d["exception"], "description");
        if (msg.empty()) msg = text_of(d, "text");
        if (msg.empty()) msg = JS_ERROR;
        auto nl = msg.find('\n');
        if (nl != std::string::npos) msg = msg.substr(0, nl);
        throw CDPError(msg);
    }
    if (r.is_object() && r.contains("result") && r["result"].is_object() && r["result"].contains("value"))
        co_return r["result"]["value"];
    co_return Json();
}

namespace {

asio::awaitable<void> close_handshake(std::shared_ptr<Impl> I, std::shared_ptr<async::AsyncEvent> done) {
    try {
        co_await lock_write(*I);
        WriteGuard g{*I};
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = secs(CLOSE_TIMEOUT);
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
        I->ws->set_option(opt);
        co_await I->ws->async_close(websocket::close_code::normal, asio::use_awaitable);
    } catch (...) {
        // Closing never fails; a connection that will not close cleanly is cut.
        I->shut_socket();
    }
    done->set();
}

}  // namespace

asio::awaitable<void> CDPSession::close() {
    auto I = impl_;
    if (!I->ws) co_return;
    I->closing = true;
    // A write that never completes (a peer that stopped reading) would hold the write turn
    // forever, and nothing would wake a close waiting for it: cut the connection instead.
    if (I->writing) {
        I->shut_socket();
        co_return;
    }
    // The handshake runs on its own and is waited for only a little past its limit: the stream's
    // close can wait for good on its own reading side (seen while the browser was busy), and
    // cutting the socket does not end that wait. The connection is then cut and the handshake
    // left behind.
    auto done = std::make_shared<async::AsyncEvent>();
    async::spawn_detached(I->ex, close_handshake(I, done), "the DevTools closing handshake");
    try {
        auto wait = async::with_timeout(done->wait(), secs(CLOSE_TIMEOUT) + std::chrono::seconds(1));
        co_await std::move(wait);
    } catch (...) {
        // Past the limit, or the caller gave up: closing still never fails.
        I->shut_socket();
    }
}

asio::awaitable<SessionPtr> open_session(std::string ws_url) {
    auto s = std::make_shared<CDPSession>(std::move(ws_url));
    co_await s->connect();
    co_return s;
}

}  // namespace zrstudio::engine::cdp
