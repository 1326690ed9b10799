// The writing messages sent to Muse's chat: prompt lists, short-video scripts, film outlines and
// film scene batches. Every text here is sent as is; the chat is asked for JSON only.
#include <algorithm>
#include <string>

#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"
#include "zrstudio/writer/writer.h"

namespace zrstudio::writer {

namespace {

// Starts by closing a code fence: every builder below ends its sample with the ```json block still
// open and appends this text last. A sample that closed its own fence would leave a stray one
// here.
constexpr std::string_view ANSWER_TAIL =
    "\n```\nĐây là yêu cầu VIẾT CHỮ: không tạo ảnh, không tạo video, không hỏi lại.";

// An absent member, or one that is not a string, reads as empty text, so an incomplete record
// leaves a gap in the message instead of raising an exception.
std::string text_of(const ojson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Adds the orientation word to the ratios that have one here. A ratio outside the list, even an
// empty one, goes into the message unchanged.
std::string ratio_words(std::string_view ratio) {
  if (ratio == "9:16") return "9:16 dọc";
  if (ratio == "16:9") return "16:9 ngang";
  if (ratio == "1:1") return "1:1 vuông";
  if (ratio == "4:3") return "4:3";
  if (ratio == "3:4") return "3:4 dọc";
  return std::string(ratio);
}

// Template for fill_rules, which needs both {sound} and {chars} present, in that order. {sound}
// sits just before a full stop and {chars} at the end of a bullet, so either can be filled with
// nothing and the text still reads properly.
const std::string_view COMMON_RULES =
    "QUY TẮC VIẾT PROMPT (rất quan trọng):\n"
    "- Mỗi prompt là MỘT đoạn văn duy nhất bằng tiếng Việt, KHÔNG xuống dòng, dài khoảng 60–120 chữ, "
    "tự đủ nghĩa (đọc riêng vẫn hiểu).\n"
    "- Nêu đủ: chủ thể (ngoại hình, tuổi, trang phục, đặc điểm dễ nhận ra), hành động cụ thể, bối cảnh, "
    "góc máy và chuyển động máy (cận cảnh, trung cảnh, toàn cảnh, máy đẩy vào, lia, cầm tay…), ánh sáng, "
    "màu sắc, phong cách hình ảnh{sound}.\n"
    "- Nhân vật xuất hiện ở nhiều cảnh: LẶP LẠI NGUYÊN VĂN cùng một câu mô tả ngoại hình + trang phục ở "
    "mọi prompt để AI giữ nhất quán.{chars}\n"
    "- Không dùng logo, nhãn hiệu thật, người nổi tiếng, chữ viết dài trên hình.\n"
    "- Tránh từ chung chung (\"đẹp\", \"ấn tượng\"); thay bằng chi tiết nhìn thấy được.";

// Opens with a comma because it continues the list of things a prompt must state.
const std::string_view SOUND_CLAUSE =
    ", âm thanh nền; lời thoại (nếu có) ghi dạng: Tên/nhân vật nói bằng tiếng Việt: \"câu ngắn ≤ 20 chữ\"";

std::string fill_rules(std::string_view sound, std::string_view chars) {
  // Fill {chars} after {sound}: the sound text never holds "{chars}", but a character's note
  // could hold "{sound}", and a value is inserted as it is.
  std::string s(COMMON_RULES);
  // Both positions are taken from the untouched template, before anything is inserted, so
  // field-like text inside a character's note is never taken for a field.
  auto at_sound = s.find("{sound}");
  auto at_chars = s.find("{chars}");
  // Replace the later field first so the earlier position stays valid.
  s.replace(at_chars, 7, chars);
  // The 7 here and in the replacement above is the length of "{sound}" and of "{chars}"; renaming
  // a field means changing its number too.
  s.replace(at_sound, 7, sound);
  return s;
}

// Returns before the saved characters are fetched when no name was chosen.
std::string _char_rule(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return _char_rule(names, characters::all_characters());
}

// Walks the saved characters, not the chosen names, so entries follow the saved order, a name
// chosen twice is listed once, and a name with no exact match is dropped. With "Lan" and "Minh"
// chosen and only Lan saved, with the note "tóc dài", the list reads "Lan" (tóc dài), the name in
// quotes. The result brings its own leading line break and bullet; with no match it is empty, so
// no bare bullet appears.
std::string _char_rule(const std::vector<std::string>& names,
                       const std::vector<characters::Character>& saved) {
  if (names.empty()) return {};
  std::string entries;
  for (const auto& c : saved) {
    const std::string name = text_of(c, "name");
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (!entries.empty()) entries += ", ";
    entries += "\"" + name + "\"";
    const std::string note = text_of(c, "note");
    // Stripping only decides whether there is a note to show; the note itself is inserted with its
    // spaces intact.
    if (!text::strip(note).empty()) entries += " (" + note + ")";
  }
  if (entries.empty()) return {};
  return "\n- Nhân vật có sẵn (app sẽ tự gửi kèm ảnh khi prompt nhắc ĐÚNG TÊN): " + entries +
         ". Khi nhân vật này xuất hiện, viết đúng tên đó trong prompt (vd: \"Lan mặc áo dài trắng…\"), "
         "không đổi tên.";
}

// Fetches the saved characters only when the request names some. The empty list passed otherwise
// changes nothing, as _char_rule gives no text without names.
std::string build_request(const WriteIn& w) {
  if (w.characters.empty()) return build_request(w, {});
  return build_request(w, characters::all_characters());
}

// Mode "prompts" asks for a list of variants; any other mode falls through to the script message.
// The sample keys in each must stay in step with normalize, which reads the answer by those names.
std::string build_request(const WriteIn& w, const std::vector<characters::Character>& saved) {
  // Zero means the default of 5; other values are held to 1–12, so -3 becomes 1 and 50 becomes 12.
  int64_t c = w.count == 0 ? 5 : w.count;
  const std::string n = std::to_string(std::clamp<int64_t>(c, 1, 12));
  const std::string ratio = ratio_words(w.ratio);
  // A script is always for video, so it gets the sound clause whatever the kind; for other modes
  // the kind decides.
  const bool sound = w.kind == "video" || w.mode == "script";
  const std::string rules = fill_rules(sound ? SOUND_CLAUSE : "", _char_rule(w.characters, saved));

  // The idea line is written even when empty; the optional lines below appear only if text is left
  // after stripping.
  std::string info = "Ý tưởng / sản phẩm: " + text::strip(w.idea);
  if (auto g = text::strip(w.genre); !g.empty()) info += "\nThể loại: " + g;
  if (auto s = text::strip(w.style); !s.empty()) info += "\nPhong cách hình ảnh: " + s;
  if (auto e = text::strip(w.extra); !e.empty()) info += "\nYêu cầu thêm: " + e;

  std::string m;
  if (w.mode == "prompts") {
    m = "Bạn là chuyên gia viết prompt cho AI tạo ";
    m += w.kind == "video" ? "video (mỗi video ~10 giây)" : "ảnh";
    m += ", tỷ lệ " + ratio + ".\nHãy viết " + n +
         " prompt KHÁC NHAU cho ý tưởng dưới đây — mỗi prompt một biến thể rõ rệt (góc máy, bối cảnh, "
         "hành động, ánh sáng hoặc cách thể hiện khác nhau), đều bám sát ý tưởng.\n\n";
    m += info + "\n\n" + rules;
    // normalize drops entries without a prompt and refuses the answer if none remain.
    m += "\n\nCHỈ trả về JSON hợp lệ đặt trong khối ```json, không giải thích gì thêm, đúng mẫu:\n"
         "```json\n"
         "{\"prompts\": [{\"title\": \"tên ngắn của biến thể\", \"prompt\": \"…\"}]}";
    m += ANSWER_TAIL;
    return m;
  }
  m = "Bạn là biên kịch video ngắn cho ";
  m += w.platform.empty() ? std::string("TikTok") : w.platform;
  m += " và chuyên gia viết prompt cho AI tạo video.\nHãy viết kịch bản " + n +
       " cảnh, mỗi cảnh là MỘT clip độc lập dài 8–10 giây (AI tạo riêng từng clip rồi ghép lại), tỷ lệ " +
       ratio +
       ".\nCảnh 1 phải có hook gây chú ý trong 2 giây đầu; cảnh cuối có kêu gọi hành động nhẹ nhàng. ";
  m += w.dialogue ? "Có lời thoại tiếng Việt ngắn, tự nhiên (giọng người thật, không văn mẫu)."
                  : "Không có lời thoại; dùng âm thanh, nhạc nền và hành động để kể.";
  m += "\n\n" + info + "\n\n" + rules;
  m += "\n\nCHỈ trả về JSON hợp lệ đặt trong khối ```json, không giải thích gì thêm, đúng mẫu:\n"
       "```json\n"
       "{\"title\": \"tên kịch bản\", \"hook\": \"câu hook\", \"scenes\": [{\"scene\": 1, \"visual\": "
       "\"hình ảnh/hành động trong cảnh\", \"camera\": \"góc máy, chuyển động\", \"dialogue\": \"lời thoại "
       "(để trống nếu không có)\", \"prompt\": \"prompt đầy đủ cho AI tạo video cảnh này\"}], \"caption\": "
       "\"caption đăng bài\", \"hashtags\": [\"#...\"]}";
  m += ANSWER_TAIL;
  return m;
}

// ---- Film ------------------------------------------------------------------------------------

int film_scene_count(const FilmIn& f) {
  // Zero means 12 scenes; other values are held to 4–40, so 2 becomes 4 and 100 becomes 40.
  // Clamping in 64 bits first keeps the cast to int from overflowing.
  int64_t c = f.count == 0 ? 12 : f.count;
  return static_cast<int>(std::clamp<int64_t>(c, 4, 40));
}

// Places each story beat at a fraction of the way from scene 1 to scene n. For n = 12 the beats
// fall on scenes 1, 2, 4, 7, 9, 10 and 12. Short films share scenes between beats: n = 4 gives 1,
// 1, 2, 3, 3, 4, 4.
std::string _beats(int n) {
  static const std::pair<double, std::string_view> marks[] = {
      {0, "Mở đầu — câu hỏi kịch tính hiện ngay bằng hình ảnh"},
      {0.1, "Biến cố khởi đầu"},
      {0.25, "Quyết định bước vào cuộc"},
      {0.5, "Điểm giữa — thắng giả hoặc thua giả, đổi hướng"},
      {0.75, "Mất tất cả — điểm thấp nhất"},
      {0.85, "Cao trào"},
      {1, "Kết — trạng thái mới, câu kết đắt"},
  };
  std::string out;
  for (const auto& [p, name] : marks) {
    // Scaling by n - 1 and adding 1 below puts mark 0 on the first scene and mark 1 exactly on the
    // last.
    const double product = p * static_cast<double>(n - 1);
    // Halves go to the even number: for n = 12 the midpoint 5.5 becomes 6, scene 7; for n = 6 it
    // is 2.5, which becomes 2, scene 3.
    const int64_t s = 1 + numbers::round_half_even_int(product);
    if (!out.empty()) out += "; ";
    out += "cảnh " + std::to_string(s) + ": ";
    out += name;
  }
  return out;
}

std::string build_film_outline(const FilmIn& f) {
  if (f.characters.empty()) return build_film_outline(f, {});
  return build_film_outline(f, characters::all_characters());
}

std::string build_film_outline(const FilmIn& f, const std::vector<characters::Character>& saved) {
  const int n = film_scene_count(f);
  const std::string ns = std::to_string(n);
  // Counts 9 seconds a clip, the middle of the 8–10 asked for: 12 scenes are 108 seconds, shown as
  // 1.8.
  const std::string minutes = numbers::fixed(static_cast<double>(n * 9) / 60.0, 1);

  std::string info = "Ý tưởng: " + text::strip(f.idea);
  if (auto g = text::strip(f.genre); !g.empty())
    info += "\nThể loại phim: " + g + " — tôn trọng quy ước của thể loại này";
  if (auto s = text::strip(f.style); !s.empty()) info += "\nPhong cách hình ảnh: " + s;
  if (auto e = text::strip(f.extra); !e.empty()) info += "\nYêu cầu thêm: " + e;

  const std::string talk =
      f.dialogue ? "Có lời thoại tiếng Việt tự nhiên, ngắn (mỗi cảnh tối đa 2 câu, mỗi câu ≤ 15 chữ) — "
                   "lời thoại phải đẩy truyện hoặc lộ tính cách, không kể lể."
                 : "Không lời thoại: kể bằng hành động, nét mặt, âm thanh và nhạc.";

  std::string m = "Bạn là biên kịch phim ngắn chuyên nghiệp. Phim sẽ được AI tạo thành ";
  m += ns + " clip, mỗi clip 8–10 giây (tổng ~" + minutes + " phút), tỷ lệ " + ratio_words(f.ratio);
  m += ", rồi ghép lại.\nBƯỚC NÀY CHỈ VIẾT DÀN Ý + HỒ SƠ NHÂN VẬT / BỐI CẢNH (chưa viết prompt).\n\n";
  m += info;
  m += "\n\nCÁCH VIẾT (bắt buộc):\n1. Nghĩ TRƯỚC câu kết đắt giá (câu thoại hoặc hình ảnh cuối khiến người "
       "xem nhớ), rồi chọn một câu hỏi kịch tính chính mà cả phim trả lời. Cảnh 1 phải cho thấy câu hỏi đó "
       "bằng HÌNH ẢNH ngay 2 giây đầu.\n2. Cấu trúc 3 hồi, nhịp gợi ý: ";
  m += _beats(n);
  m += ".\n3. Giữa hai cảnh liền nhau chỉ nối bằng \"NHƯNG…\" (thêm trở ngại) hoặc \"VẬY NÊN…\" (hệ quả) — "
       "cấm kiểu \"và rồi / sau đó\". Mỗi cảnh phải làm tình thế thay đổi.\n4. Nhân vật chính có điều muốn "
       "(bên ngoài), điều thật sự cần (bên trong) và điểm yếu; cuối phim phải thay đổi hoặc trả giá. Mỗi nhân "
       "vật có 1 câu mô tả ngoại hình CỐ ĐỊNH (tuổi, dáng, tóc, mặt, trang phục, phụ kiện dễ nhận) 25–45 chữ — "
       "sẽ được lặp nguyên văn ở mọi cảnh. Tối đa 4 nhân vật, mỗi cảnh tối đa 3 người.\n5. Thứ gì được cài ở "
       "đầu (đồ vật, câu nói, chi tiết) phải được dùng lại ở cao trào hoặc kết.\n6. Mỗi cảnh = MỘT hành động "
       "chính quay được trong 8–10 giây ở MỘT bối cảnh; cả phim tối đa 5 bối cảnh, mỗi bối cảnh có 1 câu mô "
       "tả cố định.\n7. ";
  m += talk;
  m += "\n8. Không dùng người nổi tiếng, logo, nhãn hiệu thật, máu me ghê rợn hay nội dung người lớn.";
  // Comes after rule 8 as one more bullet, or adds nothing when no chosen character is saved.
  m += _char_rule(f.characters, saved);
  m += "\n\nCHỈ trả về JSON hợp lệ trong khối ```json, không giải thích, đúng mẫu (đủ ";
  m += ns;
  // _norm_outline reads these keys by name. It drops characters and locations without a name and
  // scenes without a summary, then numbers the remaining scenes from 1.
  m += " cảnh):\n```json\n{\"title\": \"tên phim\", \"logline\": \"1 câu tóm tắt\", \"question\": \"câu hỏi "
       "kịch tính chính\", \"theme\": \"thông điệp\", \"ending_line\": \"câu kết đắt\", \"style\": \"1 câu "
       "phong cách hình ảnh chung cho cả phim\", \"characters\": [{\"name\": \"tên\", \"role\": \"vai trò\", "
       "\"want\": \"muốn gì\", \"need\": \"cần gì\", \"flaw\": \"điểm yếu\", \"look\": \"mô tả ngoại hình + "
       "trang phục cố định\", \"voice\": \"giọng nói\"}], \"locations\": [{\"name\": \"tên bối cảnh\", "
       "\"look\": \"mô tả cố định\"}], \"scenes\": [{\"scene\": 1, \"act\": 1, \"beat\": \"nhịp\", "
       "\"location\": \"tên bối cảnh\", \"characters\": [\"tên\"], \"turn\": \"NHƯNG… / VẬY NÊN…\", "
       "\"summary\": \"chuyện xảy ra trong cảnh, 1–2 câu\"}]}";
  m += ANSWER_TAIL;
  return m;
}

// Repeats the full cast, locations and outline for every batch, since each request opens a new
// conversation that knows nothing of earlier ones. The batch pointers are dereferenced unchecked,
// so they must be non-null and stay valid during the call.
std::string build_film_batch(const FilmIn& f, const ojson& o, const std::vector<const ojson*>& batch) {
  // Joins one line per element of an outline list. A missing member, or one that is not a list,
  // gives empty text, leaving its heading with nothing below it.
  auto lines = [&](const char* key, auto&& line) {
    std::string out;
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
      if (!out.empty()) out += "\n";
      out += line(e);
    }
    return out;
  };
  const std::string chars = lines("characters", [](const ojson& c) {
    std::string l = "- " + text_of(c, "name") + ": " + text_of(c, "look");
    const std::string voice = text_of(c, "voice");
    if (!voice.empty()) l += " (giọng: " + voice + ")";
    return l;
  });
  const std::string locs = lines("locations", [](const ojson& l) {
    return "- " + text_of(l, "name") + ": " + text_of(l, "look");
  });
  // Each scene must be an object, as value() throws on anything else; _norm_outline produces only
  // such scenes. A line reads like "3. [location] summary".
  const std::string allsc = lines("scenes", [](const ojson& s) {
    return numbers::py_str(s.value("scene", ojson(0))) + ". [" + text_of(s, "location") + "] " +
           text_of(s, "summary");
  });
  // Uses the same scene numbers as the outline lines above, so the chat can find the scenes meant,
  // for example "7, 8, 9".
  std::string want;
  for (const ojson* s : batch) {
    if (!want.empty()) want += ", ";
    want += numbers::py_str(s->value("scene", ojson(0)));
  }
  // Ends the sentence on prompt order, after the background sound, hence the lower-case start and
  // no full stop.
  const std::string talk =
      f.dialogue ? "lời thoại ghi dạng: Tên nói bằng tiếng Việt, giọng …: \"câu ngắn\"" : "không lời thoại";

  std::string m = "Bạn là đạo diễn kiêm chuyên gia viết prompt cho AI tạo video. Đây là phim \"";
  m += text_of(o, "title") + "\" — " + text_of(o, "logline");
  m += "\nPhong cách chung: " + text_of(o, "style") + " Tỷ lệ " + ratio_words(f.ratio);
  m += ".\n\nNHÂN VẬT (mô tả cố định — chép NGUYÊN VĂN vào prompt mỗi khi nhân vật xuất hiện):\n" + chars;
  m += "\n\nBỐI CẢNH (mô tả cố định — chép nguyên văn khi dùng):\n" + locs;
  m += "\n\nTOÀN BỘ DÀN Ý:\n" + allsc;
  m += "\n\nHãy viết prompt cho các cảnh: " + want;
  // Asks only for the camera, dialogue and prompt that _norm_outline leaves empty, plus the scene
  // number that tells which scene each answer belongs to.
  m += ".\nQUY TẮC PROMPT:\n- Mỗi prompt là MỘT đoạn tiếng Việt, không xuống dòng, 80–150 chữ, đọc riêng vẫn "
       "hiểu (AI tạo từng clip riêng, không nhớ cảnh trước).\n- Thứ tự: phong cách chung + tỷ lệ → bối cảnh "
       "(nguyên văn) + thời điểm trong ngày → nhân vật (tên + mô tả nguyên văn) → MỘT hành động chính diễn ra "
       "trong 8–10 giây → góc máy và chuyển động máy → ánh sáng, màu → âm thanh nền; ";
  m += talk;
  m += ".\n- Nối cảnh: trang phục, đạo cụ, vết thương, thời tiết, giờ trong ngày khớp cảnh liền trước; cảnh mở "
       "ra đúng trạng thái cảnh trước vừa kết thúc.\n- Cảm xúc phải thấy được trên nét mặt / cơ thể, không viết "
       "trừu tượng.\n- Không logo, nhãn hiệu thật, người nổi tiếng, chữ trên hình.\n\nCHỈ trả về JSON hợp lệ "
       "trong khối ```json, không giải thích, đúng mẫu:\n```json\n{\"scenes\": [{\"scene\": 1, \"camera\": "
       "\"góc máy, chuyển động\", \"dialogue\": \"lời thoại (trống nếu không có)\", \"prompt\": \"prompt đầy "
       "đủ\"}]}";
  m += ANSWER_TAIL;
  return m;
}

}  // namespace zrstudio::writer
