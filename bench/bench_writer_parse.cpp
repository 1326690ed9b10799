// Reading chat answers must stay linear in the answer's length, also on hostile answers full of
// fences and braces. Bytes per second should be about the same at 5 KB, 100 KB and 1 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "zrstudio/writer/writer.h"

using namespace zrstudio;

namespace {

// A well-formed answer: prose, then a json block of scenes with Vietnamese text, then prose.
std::string good_answer(std::size_t bytes) {
  std::string s = "Đây là kịch bản của bạn:\n```json\n{\"title\": \"Phim\", \"scenes\": [";
  const std::string scene =
      "{\"scene\": 1, \"visual\": \"Một cô gái tóc dài đứng bên cửa sổ\", \"prompt\": \"Cận cảnh, ánh "
      "sáng chiều vàng, máy đẩy chậm vào khuôn mặt, âm thanh mưa nhẹ\"},\n";
  while (s.size() + scene.size() + 32 < bytes) s += scene;
  s += "{\"scene\": 2, \"prompt\": \"hết\"}]}\n```\nChúc bạn quay vui!";
  return s;
}

// Hostile answers: fences whose braces never close before a fence, and commas before brackets
// everywhere, so that every reading is tried and fails.
std::string hostile_fences(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "```json {{ } x ";
  return s;
}
std::string hostile_commas(std::size_t bytes) {
  std::string s = "{";
  while (s.size() < bytes) s += "[,  ,], ";
  return s + "}";
}

void run(benchmark::State& st, std::string (*make)(std::size_t)) {
  const std::string answer = make(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(writer::parse_reply(answer));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(answer.size()));
}

void BM_parse_reply_good(benchmark::State& st) { run(st, good_answer); }
void BM_parse_reply_hostile_fences(benchmark::State& st) { run(st, hostile_fences); }
void BM_parse_reply_hostile_commas(benchmark::State& st) { run(st, hostile_commas); }

}  // namespace

BENCHMARK(BM_parse_reply_good)->Arg(5 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_reply_hostile_fences)->Arg(5 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_reply_hostile_commas)->Arg(5 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
