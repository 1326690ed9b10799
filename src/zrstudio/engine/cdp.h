// The program's own small client of the browser's remote-debugging (DevTools) protocol:
// the target list over the browser's loopback HTTP endpoint, and one WebSocket session per
// target over which numbered commands are written and events are received.
//
// Sessions live on the program's one event loop: connect/send/evaluate/close are awaited there,
// handlers run there. The WebSocket machinery stays in cdp.cpp so this header stays light.
#pragma once

#include "zrstudio/base/async.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zrstudio::engine::cdp {

using Json = nlohmann::ordered_json;

// The failure of this layer; its text is meant for the user and is passed on unchanged.
class CDPError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command that got no reply within its time limit: the loop's own time-out failure, thrown
// without a message. Deliberately not a CDPError: callers that catch CDPError to show its text
// do not catch this one.
using TimeoutError = zrstudio::async::TimeoutError;

// Failure texts shown to the user.
inline constexpr const char* NOT_CONNECTED = "Chưa kết nối Chrome";
inline constexpr const char* CONNECTION_LOST = "Mất kết nối với Chrome";
inline constexpr const char* JS_ERROR = "Lỗi JS";

// Fixed waits, in seconds. Not const so tests can shorten them; read when a session connects
// (pings) or when a call starts (the rest).
inline double SEND_TIMEOUT = 60.0;      // default limit of one command
inline double EVAL_TIMEOUT = 120.0;     // default limit of one page evaluation
inline double EVAL_GRACE = 5.0;         // the reply is awaited this much longer than the page is told
inline double PING_INTERVAL = 20.0;     // keep-alive ping period
inline double PING_TIMEOUT = 60.0;      // a ping unanswered this long fails the connection
inline double OPEN_TIMEOUT = 10.0;      // TCP connect + WebSocket handshake
inline double CLOSE_TIMEOUT = 10.0;     // closing handshake
inline double LIST_TIMEOUT = 3.0;       // default limit of the HTTP target list

// GET http://127.0.0.1:<port>/json: the browser's target descriptions (id, type, url,
// webSocketDebuggerUrl, ...). Blocking. Every failure (refused, time limit, HTTP error status,
// body that is not JSON) is thrown as a std::runtime_error; never a CDPError.
Json list_targets(int port, double timeout = LIST_TIMEOUT);

// GET http://127.0.0.1:<port>/json/version: the browser's version record (Browser,
// webSocketDebuggerUrl, ...). Blocking; fails like list_targets.
Json get_version(int port, double timeout = LIST_TIMEOUT);

// PUT http://127.0.0.1:<port>/json/new?<url> with no body (the browser answers GET with 405).
// Blocking; the reply body is not read. Throws std::runtime_error on failure.
void new_tab(int port, const std::string& url = "about:blank", double timeout = LIST_TIMEOUT);

// Plain blocking loopback HTTP request to a browser's DevTools endpoint; returns the body.
// Throws std::runtime_error on transport failure or an HTTP status >= 400.
std::string devtools_http(int port, const std::string& method, const std::string& path, double timeout);

class CDPSession : public std::enable_shared_from_this<CDPSession> {
public:
    // A handler takes an event's params. A synchronous handler runs inside the reader's turn;
    // an asynchronous one is started as a task of its own and never awaited by the reader.
    using Handler = std::function<void(const Json& params)>;
    using AsyncHandler = std::function<boost::asio::awaitable<void>(Json params)>;

    // Not connected; alive() is false until connect() succeeds.
    explicit CDPSession(std::string ws_url);
    ~CDPSession();
    CDPSession(const CDPSession&) = delete;
    CDPSession& operator=(const CDPSession&) = delete;

    const std::string ws_url;

    // Opens the WebSocket (no Origin header, no message-size cap, keep-alive pings) and starts
    // the reader on the awaiting coroutine's executor. Failures to open pass unchanged.
    boost::asio::awaitable<void> connect();

    // True while connected and the reader still runs. Does not probe the socket.
    bool alive() const;

    // Appends a handler for an event method; any number per method, called in order.
    void on(const std::string& method, Handler fn);
    void on_async(const std::string& method, AsyncHandler fn);

    // Writes {"id","method","params"} and returns the reply's result (an empty object when the
    // reply has none). CDPError for an error reply, a session that is not alive, or a lost
    // connection; TimeoutError when no reply comes within `timeout` seconds (< 0: SEND_TIMEOUT).
    boost::asio::awaitable<Json> send(std::string method, Json params = Json::object(), double timeout = -1);

    // Runtime.evaluate with awaitPromise/returnByValue; the page gets `timeout` seconds and the
    // reply is awaited EVAL_GRACE longer (< 0: EVAL_TIMEOUT). Returns the value (null when the
    // result has none); CDPError with the first line of the exception text when the script throws.
    boost::asio::awaitable<Json> evaluate(std::string expression, double timeout = -1);

    // Closes the WebSocket with the closing handshake; never fails. Waiting commands fail with
    // "Mất kết nối với Chrome" once the reader has ended.
    boost::asio::awaitable<void> close();

    // The id the next command will carry (ids start at 1 and are never reused).
    long long next_id() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

using SessionPtr = std::shared_ptr<CDPSession>;

// Makes a session on `ws_url` and connects it: one step for callers.
boost::asio::awaitable<SessionPtr> open_session(std::string ws_url);

}  // namespace zrstudio::engine::cdp
