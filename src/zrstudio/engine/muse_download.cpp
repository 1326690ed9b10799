// The Muse client of one account: downloads of result files, saved whole by the browser or read
// in slices through the page (see muse.cpp for what is trusted of the page's answers).
#include "zrstudio/engine/muse.h"
#include "zrstudio/engine/muse_internal.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace zrstudio::engine::muse {

// ---------------------------------------------------------------------------------------
// Downloads

std::filesystem::path MuseClient::save_dir() const {
  std::error_code ec;
  auto dir = std::filesystem::absolute(chrome->dir, ec);
  return (ec ? chrome->dir : dir) / "zr-saves";
}

awaitable<void> MuseClient::_save_setup() {
  namespace fs = std::filesystem;
  auto S = saves_;
  S->dir = save_dir();
  if (S->session.lock() != session) {
    S->session = session;
    ++S->gen;
    // Saves of a former session get no more events: they end at their time limits. Its folder
    // setting went with it.
    S->in_flight = 0;
    S->name_of.clear();
    S->foreign.clear();
    std::weak_ptr<Saves> weak = S;
    session->on("Browser.downloadWillBegin", [weak](const Json& p) {
      auto S = weak.lock();
      const std::string guid = field_str(p, "guid");
      if (!S || guid.empty()) return;
      auto it = S->by_name.find(field_str(p, "suggestedFilename"));
      if (it == S->by_name.end() || !it->second->guid.empty()) {
        S->foreign[guid] = field_str(p, "suggestedFilename");
        return;
      }
      it->second->guid = guid;
      it->second->state = "inProgress";
      S->name_of[guid] = it->first;
      it->second->wake.cancel();
    });
    session->on("Browser.downloadProgress", [weak](const Json& p) {
      auto S = weak.lock();
      if (!S) return;
      const std::string guid = field_str(p, "guid");
      const std::string state = field_str(p, "state");
      if (auto f = S->foreign.find(guid); f != S->foreign.end()) {
        if (state == "completed") S->hand_over(guid, f->second);
        if (state != "inProgress") S->foreign.erase(f);
        return;
      }
      auto n = S->name_of.find(guid);
      if (n == S->name_of.end()) return;
      auto it = S->by_name.find(n->second);
      if (it == S->by_name.end()) return;
      it->second->state = state;
      if (auto r = as_int(field(p, "receivedBytes"))) it->second->received = *r;
      it->second->wake.cancel();
    });
  }
  std::error_code ec;
  fs::create_directories(S->dir, ec);
  if (ec) throw std::runtime_error("cannot make " + S->dir.string() + ": " + ec.message());
  if (!S->swept) {
    // Left by a run that ended mid-save: old enough that no save of now can own it.
    S->swept = true;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::directory_iterator(S->dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (it->is_regular_file(e2) && it->last_write_time(e2) < old) fs::remove(it->path(), e2);
    }
  }
  // The browser saves every download into the folder only while saves are in flight; the
  // last one to end gives the browser its own way back.
  if (S->in_flight++ > 0) co_return;
  Json params = Json::object();
  params["behavior"] = "allowAndName";
  params["downloadPath"] = S->dir.string();
  params["eventsEnabled"] = true;
  std::exception_ptr failure;
  try {
    auto op = session->send("Browser.setDownloadBehavior", std::move(params), JS_RAW_CLOSE);
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    --S->in_flight;
    std::rethrow_exception(failure);
  }
}

namespace {

// A closing word to the browser after a save: awaited with its failure ignored, or left to run on
// its own when the save was cancelled, so a cancelled caller does not wait for the browser.
awaitable<void> tell_browser(const boost::asio::any_io_executor& ex, awaitable<Json> op, bool cancelled) {
  if (cancelled) {
    async::spawn_detached(ex, std::move(op), "a closing word to the browser");
    co_return;
  }
  try {
    co_await std::move(op);
  } catch (const std::exception&) {
  }
}

}  // namespace

awaitable<std::optional<std::string>> MuseClient::_save_whole(std::string handle, long long size) {
  namespace fs = std::filesystem;
  auto S = saves_;
  auto ses = session;
  auto ex = co_await boost::asio::this_coro::executor;
  const fs::path dir = save_dir();
  const std::string name = "zr-" + std::to_string(++S->seq) + ".bin";
  auto e = std::make_shared<SaveEntry>(ex);
  std::optional<std::string> out;
  std::exception_ptr failure;
  long long counted_in = 0;  // the session generation the save was counted in flight in
  try {
    co_await _save_setup();
    counted_in = S->gen;
    S->by_name[name] = e;
    Json params = Json::object();
    params["expression"] = "window.__zr.rawSave(" + handle + ", " + lit(Json(name)) + ")";
    params["returnByValue"] = true;
    params["userGesture"] = true;
    auto op = ses->send("Runtime.evaluate", std::move(params), JS_RAW_CLOSE);
    Json r = co_await std::move(op);
    if (field(r, "exceptionDetails").is_object()) throw std::runtime_error("the page refused the save");
    // Waits for the next event of this save, a second at most, until `limit`; false when the
    // limit passed. A lost connection brings no more events: it ends the save at once.
    auto wait_event = [&](std::chrono::steady_clock::time_point limit) -> awaitable<bool> {
      e->wake.expires_at(std::min(limit, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
      boost::system::error_code ec;
      co_await e->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) async::throw_cancelled();
      if (!ses->alive()) throw std::runtime_error("the browser connection was lost");
      co_return std::chrono::steady_clock::now() < limit;
    };
    auto secs = [](double s) {
      return std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    };
    auto limit = secs(SAVE_BEGIN_TIMEOUT);
    while (e->guid.empty()) {
      auto w = wait_event(limit);
      if (!co_await std::move(w)) throw std::runtime_error("the browser did not begin the save");
    }
    long long seen = e->received;
    limit = secs(SAVE_IDLE_TIMEOUT);
    while (e->state == "inProgress") {
      auto w = wait_event(limit);
      const bool in_time = co_await std::move(w);
      if (e->received != seen) {
        seen = e->received;
        limit = secs(SAVE_IDLE_TIMEOUT);
      } else if (!in_time) {
        throw std::runtime_error("the save stalled");
      }
    }
    if (e->state != "completed") throw std::runtime_error("the save ended " + e->state);
    const fs::path file = dir / e->guid;
    auto read = async::offload([file, size]() -> std::string {
      std::error_code ec;
      const auto n = fs::file_size(file, ec);
      if (ec || static_cast<long long>(n) != size)
        throw std::runtime_error("the saved file has " + (ec ? ec.message() : std::to_string(n) + " bytes"));
      std::string data = whole_buffer(static_cast<std::size_t>(size));
      std::FILE* f = std::fopen(file.c_str(), "rb");
      if (!f) throw std::runtime_error("cannot read the saved file");
      const std::size_t got = std::fread(data.data(), 1, data.size(), f);
      const bool more = std::fgetc(f) != EOF;
      std::fclose(f);
      if (got != data.size() || more) throw std::runtime_error("the saved file changed while read");
      return data;
    });
    out = co_await std::move(read);
  } catch (...) {
    failure = std::current_exception();
  }
  S->by_name.erase(name);
  if (!e->guid.empty()) S->name_of.erase(e->guid);
  // A save that did not complete is cancelled for good: an interrupted one would otherwise be
  // resumed by the browser and written into the folder again. The browser stops writing before
  // the file is removed below; a cancelled caller does not wait for that.
  const bool cancelled = failure && async::is_cancellation(failure);
  const bool unfinished = !e->guid.empty() && e->state != "completed";
  if (unfinished && ses && ses->alive()) {
    Json p = Json::object();
    p["guid"] = e->guid;
    co_await tell_browser(ex, ses->send("Browser.cancelDownload", std::move(p), JS_RAW_CLOSE), cancelled);
  }
  if (!e->guid.empty()) {
    std::error_code ec;
    fs::remove(dir / e->guid, ec);
    fs::remove(dir / (e->guid + ".crdownload"), ec);
  }
  if (counted_in && counted_in == S->gen && --S->in_flight == 0 && ses && ses->alive()) {
    Json p = Json::object();
    p["behavior"] = "default";
    co_await tell_browser(ex, ses->send("Browser.setDownloadBehavior", std::move(p), JS_RAW_CLOSE), cancelled);
  }
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    std::string why = "?";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& x) {
      why = x.what();
    } catch (...) {
    }
    log("[Muse] Trình duyệt không lưu được file (" + why + ") → tải từng phần");
    co_return std::nullopt;
  }
  co_return out;
}

awaitable<std::string> MuseClient::download(std::string path) {
  Json h = co_await _js("window.__zr.rawOpen(" + lit(Json(path)) + ")", JS_RAW_OPEN);
  // The handle goes back into expressions as a bare number: nothing else is accepted.
  const Json& hid = field(h, "id");
  if (!(hid.is_number_integer() || hid.is_number_unsigned()))
    throw GenerationError("Muse trả về mã file không hợp lệ");
  const auto hnum = as_int(hid);
  if (!hnum) throw GenerationError("Muse trả về mã file không hợp lệ");
  const std::string handle = std::to_string(*hnum);
  const auto size_v = as_int(field(h, "size"));

  std::string buf;
  std::exception_ptr failure;
  try {
    if (!size_v || *size_v < 0) throw GenerationError("Muse trả về kích thước file không hợp lệ");
    const long long size = *size_v;
    // The browser's own save first: the slices below carry every byte through DevTools as
    // Base64 text, which the browser hands over at a few megabytes a second. Only a connected
    // session brings the save's events.
    if (SAVE_WHOLE && size > 0 && session && session->alive()) {
      auto save = _save_whole(handle, size);
      if (auto whole = co_await std::move(save)) buf = std::move(*whole);
    }
    for (long long off = static_cast<long long>(buf.size()); off < size; off += SLICE) {
      std::string expr =
          "window.__zr.rawSlice(" + handle + ", " + std::to_string(off) + ", " + std::to_string(SLICE) + ")";
      // The helper holding the handle was installed by rawOpen in this page: while the session
      // lasts a slice is asked for straight away, without evaluating the whole script again
      // (a page that lost the helper has lost the handle too, and the slice fails either way).
      // A session that has gone takes the full path, which reconnects and installs the helper.
      Json part;
      if (_session_alive()) {
        auto op = _session_eval(std::move(expr), JS_RAW_SLICE);
        part = co_await std::move(op);
      } else {
        auto op = _js(std::move(expr), JS_RAW_SLICE);
        part = co_await std::move(op);
      }
      if (!part.is_string()) throw GenerationError("Tải file bị thiếu dữ liệu");
      const std::string& b64 = part.get_ref<const std::string&>();
      // The size is only the page's word: a page that has nothing more to give before reaching
      // it ends the download now instead of being asked size/slice more times.
      if (b64.empty()) throw GenerationError("Tải file bị thiếu dữ liệu");
      const std::size_t at = buf.size();
      const std::size_t need = at + b64.size() / 4 * 3;
      if (need > buf.capacity()) {
        // Memory follows the bytes received: the buffer grows by doubling, never past the size
        // announced (plus the last slice's decoding slack), so a true size costs no extra copy
        // at the end and a false one reserves nothing it did not receive.
        const std::size_t cap = static_cast<std::size_t>(size) + 4;
        buf.reserve(std::max(need, std::min(cap, buf.capacity() * 2)));
      }
      buf.resize(need);
      std::size_t n = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(buf.data() + at), buf.size() - at,
                            b64.data(), b64.size(), nullptr, &n, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) != 0) {
        buf.resize(at);
        throw GenerationError("Tải file bị thiếu dữ liệu");
      }
      buf.resize(at + n);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The handle is closed however the read ended, a cancellation included.
  if (failure && async::is_cancellation(failure)) co_await async::shield();
  co_await _js("window.__zr.rawClose(" + handle + ")", JS_RAW_CLOSE);
  if (failure) std::rethrow_exception(failure);
  if (static_cast<long long>(buf.size()) != *size_v) throw GenerationError("Tải file bị thiếu dữ liệu");
  co_return std::move(buf);
}

}  // namespace zrstudio::engine::muse
