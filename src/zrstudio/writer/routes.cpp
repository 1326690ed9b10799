// The writing assistant's routes: the quick writing action, which holds its request until Muse
// has answered (the server sets no time limit on a request being handled), and the film jobs.
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/writer/ask.h"
#include "zrstudio/writer/film.h"
#include "zrstudio/writer/writer.h"

namespace zrstudio::writer {

namespace {

using api::Reply;
using api::Request;

// Runs the whole quick writing action inside one request: it refuses a blank idea, picks the
// account, awaits Muse's answer, then turns that into a record and answers with it. The checks
// come first, so a blank idea never costs a chat.
boost::asio::awaitable<Reply> generate(Request& req) {
  const WriteIn w = req.body_as<WriteIn>();
  if (text::strip(w.idea).empty()) throw api::HttpRefusal(400, "Nhập ý tưởng hoặc sản phẩm trước");
  const std::string acc = _pick_account(w.account_id);
  auto ask = _ask(acc, build_request(w), std::nullopt);
  auto [sid, answer] = co_await std::move(ask);
  ojson record;
  // Unreadable JSON and a record that normalize rejects end in the same 400. The first 8
  // characters of the session id go into the message so the user can find the conversation.
  try {
    const std::optional<ojson> data = parse_reply(answer);
    if (!data) throw ReplyFormatError("không đọc được JSON");
    record = normalize(*data, w.mode);
  } catch (const ReplyFormatError& e) {
    throw api::HttpRefusal(400, std::string("Muse trả lời không đúng định dạng (") + e.what() +
                                    "). Bấm viết lại, hoặc mở hội thoại " + text::first_chars(sid, 8) +
                                    " trong All Media để xem.");
  }
  // The log line names the title when there is a non-empty one, else the number of prompts: a
  // record with five prompts gives "5 prompt".
  std::string done;
  if (auto t = record.find("title"); t != record.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
    done = t->get<std::string>();
  } else {
    auto p = record.find("prompts");
    done = std::to_string(p == record.end() ? 0 : p->size()) + " prompt";
  }
  db::log("[Viết kịch bản] ✅ Xong: " + done);
  ojson out = ojson::object();
  out["ok"] = true;
  out["session_id"] = sid;
  out["account_id"] = acc;
  // Copied last, so a record key equal to one set above would replace its value.
  for (auto it = record.begin(); it != record.end(); ++it) out[it.key()] = it.value();
  co_return Reply(out);
}

boost::asio::awaitable<Reply> film(Request& req) {
  const FilmIn f = req.body_as<FilmIn>();
  if (text::strip(f.idea).empty()) throw api::HttpRefusal(400, "Nhập ý tưởng phim trước");
  const std::string acc = _pick_account(f.account_id);
  // No co_await stands between this count and start_film_job; a suspension there would let another
  // request start a job on the same stale count.
  const FilmJobsRunning running = film_jobs_running(acc);
  if (running.of_account > 0)
    throw api::HttpRefusal(409, "Tài khoản này đang viết một kịch bản phim — chờ xong rồi hãy viết tiếp");
  if (running.total >= FILM_JOBS_AT_ONCE)
    throw api::HttpRefusal(409, "Đang viết " + std::to_string(running.total) +
                                    " kịch bản phim cùng lúc — chờ một kịch bản xong rồi thử lại");
  const std::string id = start_film_job(f, acc);
  co_return Reply(api::ok({{"job", id}}));
}

boost::asio::awaitable<Reply> film_status(Request& req) {
  auto rec = film_job(req.param("jid"));
  if (!rec) throw api::HttpRefusal(404, "Không tìm thấy phiên viết phim (app vừa khởi động lại?)");
  co_return Reply(*rec);
}

}  // namespace

void register_writer(api::App& app) {
  app.post("/api/writer/generate", generate).body<WriteIn>();
  app.post("/api/writer/film", film).body<FilmIn>();
  app.get("/api/writer/film/{jid}", film_status);
}

}  // namespace zrstudio::writer
