// The Muse engine: one MuseClient per account drives the Muse page in that account's browser
// through the page helper (window.__zr), and the module functions turn a request into one
// Muse message (text plus packed reference files).
//
// Everything of MuseClient runs on the program's one event loop. Blocking work (reading the
// page-helper script, packing references, ffmpeg) leaves the loop through async::offload.
// Every reply of the page helper is treated as untrusted input: handles must be numbers,
// values put back into expressions are re-encoded, and page paths never become local paths.
#pragma once

#include "zrstudio/base/async.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/chrome.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zrstudio::engine::muse {

using Json = nlohmann::ordered_json;
template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// ---------------------------------------------------------------------------------------
// Errors

// A generation or page operation failed; the text is for the user and stored on the task.
class GenerationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The account is not signed in to Muse. Deliberately not a GenerationError.
class NotLoggedIn : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Muse answered with text only. `hopeless` is set when the last reply names a limit, a quota
// or an unserved region, after which asking again cannot bring a file.
class NoMediaReply : public GenerationError {
 public:
  explicit NoMediaReply(const std::string& msg, const std::string& last_reply = "");
  bool hopeless = false;
  // Lower-case, precomposed; matched as plain substrings of the lower-cased reply.
  static const std::vector<std::string> HOPELESS;
};

// ---------------------------------------------------------------------------------------
// The Muse host and the page-helper script

// The Muse host ("host[:port]"): TARVO_MUSE_HOST when set and not empty, else DEFAULT_HOST.
inline constexpr const char* DEFAULT_HOST = "muse.ai";
inline constexpr const char* HOST_ENV = "TARVO_MUSE_HOST";
std::string muse_host();
// "https://" + muse_host() + "/thread/new".
std::string MUSE_URL();

// Blocking provider of the page-helper script text. The engine has no copy of the script of
// its own: whoever makes a client hands one in (MuseClient::page_helper; the task runner reads
// the copy bundled with the program).
using HelperProvider = std::function<std::string()>;
// Replaces the script of every client (tests); an empty function takes the replacement away.
void set_helper_provider(HelperProvider p);
// Runs the replacement set above, else `own`, on the default pool and returns its text
// unchanged (nothing is kept). With neither it fails: "Không tìm thấy page_helper.js".
awaitable<std::string> _helper(HelperProvider own);

// ---------------------------------------------------------------------------------------
// Message text and reference packing (blocking; run packing off the loop)

struct TaskRef {
  std::string path;
  std::string role = "ref";
  std::string label;
};

extern const std::vector<std::pair<std::string, std::string>> RATIO_VI;
inline constexpr std::int64_t REF_BUDGET = 10485760;
inline constexpr std::int64_t VIDEO_BUDGET = 6291456;
inline constexpr std::int64_t IMG_BUDGET_WITH_VIDEO = REF_BUDGET - VIDEO_BUDGET;
extern const std::vector<std::pair<int, int>> REF_STEPS;  // (longest side, JPEG quality)
extern const std::vector<std::string> VIDEO_EXT;
extern const std::vector<std::pair<std::string, std::string>> VIDEO_MIME;
extern const std::vector<int> VIDEO_STEPS;
inline constexpr int MIN_VIDEO_KBPS = 180;
inline constexpr std::int64_t SLICE = 2097152;

// Seconds one ffmpeg re-encode may run before it is killed (tests may shorten it).
inline double FFMPEG_LIMIT = 900.0;

// The video cache folder; defaults to paths' DATA / "remix_cache". Tests point it elsewhere.
void set_remix_cache_dir(std::string dir);
std::string remix_cache_dir();

// Thrown when one ffmpeg re-encode passes FFMPEG_LIMIT. Not a GenerationError.
class EncodeTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string build_message(const std::string& kind, const std::string& prompt,
                          const std::string& ratio, const std::vector<TaskRef>& refs = {});
bool is_video(const std::string& path);
// {"kind", "filename", "mimeType", "dataBase64"} in that order.
Json _att(const std::string& filename, const std::string& data, const std::string& mime,
          const std::string& kind = "image");

// One file sent with a message. Its Base64 text is shared: every message that sends the same
// file (same path, size and modification time) while another still holds it uses the one text,
// read and encoded once, and the text goes when the last message holding it has been sent.
struct Attachment {
  std::string kind = "image";
  std::string filename;
  std::string mime;
  std::shared_ptr<const std::string> data;  // Base64 (standard alphabet, padded)
};
// The attachment as the page helper takes it: {"kind", "filename", "mimeType", "dataBase64"}.
Json attachment_json(const Attachment& a);
// The page helper's send call for a message: `window.__zr.send(text, [attachments], session)`,
// written in one piece straight from the shared texts (the same text as lit() of the list).
std::string send_expression(const std::string& text, const std::vector<Attachment>& atts,
                            const std::optional<std::string>& session_id);

struct Packed {
  std::vector<Attachment> atts;
  std::vector<std::string> notes;
};
// pack_refs with shared attachments: what a message is sent with.
Packed pack_shared(const std::vector<TaskRef>& refs);

struct PackedVideo {
  std::string data;
  std::string mime;
  bool packed = false;
};
PackedVideo pack_video(const std::string& path, std::int64_t budget = VIDEO_BUDGET);

// (attachments, notes): videos first, then images; notes only for what was re-encoded.
std::pair<std::vector<Json>, std::vector<std::string>> pack_refs(const std::vector<TaskRef>& refs);

std::string _jpeg(const std::string& path, int side, int quality);
std::pair<std::vector<Json>, bool> ref_attachments(const std::vector<std::string>& paths,
                                                   std::int64_t budget = REF_BUDGET);

// ---- pieces of the video packer, public for tests ----
// File-name helpers: last component; extension from the last dot (leading dots do not count);
// stem without the extension.
std::string file_name(const std::string& path);
std::string file_ext(const std::string& path);
std::string file_stem(const std::string& path);
// The MIME type guessed from a file name's extension ("image/png" when none is known).
std::string guess_mime(const std::string& name);
// Cache file name (20 hex digits of SHA-1 + ".mp4") for a source path, mtime in ns, size, budget.
std::string cache_name(const std::string& path, std::int64_t mtime_ns, std::int64_t size,
                       std::int64_t budget);

// The encode plan for a source of duration `dur` (seconds), with or without sound and with the
// short side `short_side` (nothing when the probe gave no size). Throws the "too long"
// GenerationError when even MIN_VIDEO_KBPS does not fit.
struct EncodeStep {
  int side;
  int kbps;
};
struct EncodePlan {
  int audio_kbps;
  int first_kbps;
  std::vector<int> sides;  // the sizes tried, in order
};
EncodePlan plan_encode(const std::string& path, double dur, bool audio,
                       std::optional<int> w, std::optional<int> h, std::int64_t budget);
// The bitrates of consecutive attempts (each failure shrinks by 0.8; stops under the minimum).
std::vector<EncodeStep> encode_steps(const EncodePlan& plan);
std::vector<std::string> encode_cmd(const std::string& ff, const std::string& src, int side,
                                    int kbps, int audio_kbps, const std::string& out);

// ---------------------------------------------------------------------------------------
// Results

// path + "|" + bytes in decimal ("None" without bytes).
std::string media_key(const Json& item);

// ---------------------------------------------------------------------------------------
// Fixed waits, in seconds. Not const so tests can shorten them.
inline double READY_TIMEOUT = 180.0;      // wait_ready default limit
inline double READY_POLL = 2.0;           // pause between two page states
inline double PROBE_AFTER = 8.0;          // first sign-in probe not before this
inline double PROBE_EVERY = 15.0;         // sign-in probes this far apart
inline double OPEN_SETTLE = 3.0;          // after a navigation or reload in open / refresh
inline double INJECT_TIMEOUT = 30.0;      // evaluating the page-helper script
inline double POLL_PAUSE = 4.0;           // between two result polls
inline double RELOAD_PAUSE = 2.0;         // after a poll failed around a page reload
inline double APPROVAL_SPACING = 10.0;    // least spacing of approval passes
inline double IDLE_OK = 15.0;             // a finished thread without files this long: text only
inline double CONTINUE_GRACE = 90.0;      // a continued thread not seen running counts as finished
inline double QUOTA_PAUSE = 1.0;          // between two quota readings after the visit
inline int QUOTA_TRIES = 25;
inline double BACK_SETTLE = 1.5;          // after returning from the settings page
inline bool SAVE_WHOLE = true;            // false: download() reads slices only (benchmarks compare)
inline double SAVE_BEGIN_TIMEOUT = 10.0;  // a whole-file save the browser has not begun by then fails
inline double SAVE_IDLE_TIMEOUT = 30.0;   // ... and one that receives nothing for this long

// Time limits of the page-helper calls, in seconds.
inline constexpr double JS_DEFAULT = 120, JS_STATE = 20, JS_AUTH = 20, JS_SEND = 120,
                        JS_SESSIONS = 30, JS_RESULT = 30, JS_APPROVALS = 20, JS_DECIDE = 20,
                        JS_CANCEL = 20, JS_RAW_OPEN = 300, JS_RAW_SLICE = 60, JS_RAW_CLOSE = 10,
                        JS_QUOTA = 40;

// ---------------------------------------------------------------------------------------
// The client

class MuseClient {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using ProgressFn = std::function<void(int)>;

  // `log` defaults to printing the line on standard output.
  explicit MuseClient(std::string account_id, LogFn log = {});
  virtual ~MuseClient();
  MuseClient(const MuseClient&) = delete;
  MuseClient& operator=(const MuseClient&) = delete;

  std::string account_id;
  // Where this client's page-helper script comes from (see _helper); set by whoever makes it.
  HelperProvider page_helper;
  std::unique_ptr<chrome::ChromeInstance> chrome;
  cdp::SessionPtr session;
  bool session_alive() const { return _session_alive(); }  // tab session present and its reader runs
  LogFn log;
  async::AsyncMutex send_lock;
  // Set when the program quits: a message not handed to the page yet (waiting for send_lock
  // behind another send) is not sent; its send ends with the cancellation. Loop only.
  bool sends_closed = false;
  async::AsyncMutex ready_lock;
  async::AsyncEvent not_refreshing;  // set after construction
  long long refresh_gen = 0;
  std::optional<ProxyRecord> proxy;
  bool vpn = false;
  std::optional<int> vpn_port;
  std::string vpn_location;

  // ---- connection and readiness
  virtual awaitable<void> _reconnect();
  // Evaluates the page-helper script, then `expr` with the limit; returns its JSON value.
  virtual awaitable<Json> _js(std::string expr, double timeout = JS_DEFAULT);
  awaitable<MuseClient*> open(std::optional<ProxyRecord> proxy = std::nullopt, bool visible = false);
  // The PageState, or {"error": text} on a CDPError.
  awaitable<Json> state();
  // timeout < 0: READY_TIMEOUT.
  awaitable<Json> wait_ready(double timeout = -1);
  awaitable<Json> ensure_ready(std::optional<ProxyRecord> proxy = std::nullopt);

  // ---- quota and reload
  awaitable<Json> quota();
  awaitable<Json> refresh_session();

  awaitable<void> close();
  awaitable<void> shutdown();

  // ---- sending
  static bool _transport_failed(const Json& reply);
  GenerationError _send_error(const Json& reply, const std::string& what = "yêu cầu") const;
  awaitable<Json> _send(std::string text, std::vector<Attachment> atts,
                        std::optional<std::string> session_id);
  awaitable<std::string> submit(std::string kind, std::string prompt, std::string ratio,
                                std::vector<TaskRef> refs,
                                std::optional<std::string> session_id = std::nullopt);
  awaitable<void> say(std::string session_id, std::string text);

  // ---- results
  awaitable<std::vector<std::string>> media_paths(std::string session_id);
  awaitable<int> deny_approvals(long long since_ms);
  // `elapsed`: seconds of `timeout` already spent before this call (a wait taken up again after a
  // restart counts from its send); such a wait polls once before it can time out.
  awaitable<std::vector<Json>> wait_result(std::string session_id, std::string kind,
                                           double timeout, ProgressFn on_progress = nullptr,
                                           std::optional<std::vector<std::string>> skip_paths = std::nullopt,
                                           bool continuing = false,
                                           std::optional<long long> since_ms = std::nullopt,
                                           double elapsed = 0);
  // The file's bytes. The browser saves the whole file into save_dir() and it is read from
  // there; when that cannot be done (no connected session, the save refused, failed, stalled or
  // of the wrong size) the page's slices are read instead. Either way all or nothing comes back,
  // and nothing of a failed save is left in the folder.
  awaitable<std::string> download(std::string path);
  // Where this account's browser saves whole files for download() (inside its profile folder).
  std::filesystem::path save_dir() const;
  // The page helper's reply, or the failure's text as a JSON string.
  awaitable<Json> cancel(std::string session_id);

 protected:
  // Seams over the browser and the DevTools session; tests replace them with a scripted page.
  virtual awaitable<void> _browser_start(std::optional<ProxyRecord> proxy, bool visible);
  virtual std::optional<int> _browser_port() const;
  virtual bool _browser_reachable() const;
  virtual awaitable<void> _attach();  // session = a fresh connected session on the work tab
  virtual bool _session_alive() const;
  virtual awaitable<Json> _session_send(std::string method, Json params);
  virtual awaitable<Json> _session_eval(std::string expr, double timeout);
  virtual awaitable<void> _session_close();
  virtual awaitable<void> _set_visible(bool visible);
  // Switches the VPN extension on in the browser on `port`; returns (state, location in use).
  virtual awaitable<std::pair<std::string, std::string>> _vpn_ensure(int port);
  // Reference packing (tests replace it to avoid real files). The packing runs on the pool and
  // may still be queued there when a cancelled task has already moved on and the client has been
  // deleted, so it is handed over as a callable that refers to nothing of the client.
  using PackFn = std::function<Packed(const std::vector<TaskRef>&)>;
  virtual PackFn _packer() const;
  virtual awaitable<void> _browser_stop();
  // The browser's own download of an open file handle; nothing when it failed (the reason is
  // logged). Rethrows only a cancellation.
  awaitable<std::optional<std::string>> _save_whole(std::string handle, long long size);
  awaitable<void> _save_setup();
  // Wall clock in seconds since the epoch, and the pause used for every fixed wait.
  virtual double _now() const;
  virtual awaitable<void> _sleep(double seconds);

 private:
  struct Saves;
  std::shared_ptr<Saves> saves_;
};

}  // namespace zrstudio::engine::muse
