// Text helpers run over outside text (prompts, replies, file names) that can be long; they must
// stay linear. Throughput figures for a 1 MiB Vietnamese text and a 10 000-name natural sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"

using namespace zrstudio;

namespace {

// Appends whole copies of unit until the text reaches bytes, so it never ends inside a multi-byte
// character and overshoots by less than one unit.
std::string vietnamese(std::size_t bytes) {
  const std::string unit = "Một chú MÈO đang chạy trên cỏ,\tĐường về nhà!  ";
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

// Takes a plain function pointer, so only helpers that map a string_view to a string fit. The
// input is built once, outside the timed loop, and the throughput counts its real size, not the
// requested one.
void run_text(benchmark::State& st, std::string (*fn)(std::string_view)) {
  const std::string s = vietnamese(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(fn(s));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_lower(benchmark::State& st) { run_text(st, text::lower); }
void BM_strip_marks(benchmark::State& st) { run_text(st, text::strip_marks); }
void BM_nfc(benchmark::State& st) { run_text(st, text::nfc); }
void BM_collapse_space(benchmark::State& st) { run_text(st, text::collapse_space); }
void BM_repair_utf8(benchmark::State& st) { run_text(st, text::repair_utf8); }
void BM_first_chars(benchmark::State& st) {
  const std::string s = vietnamese(static_cast<std::size_t>(st.range(0)));
  // The limit is half the byte length, although the text mixes one-byte and multi-byte characters.
  // This second argument is what keeps the case out of run_text.
  for (auto _ : st) benchmark::DoNotOptimize(text::first_chars(s, s.size() / 2));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_natural_sort(benchmark::State& st) {
  std::vector<std::string> names;
  // 7919 and 10007 share no factor, so the numbers stay distinct while i is below 10007, yet
  // arrive scattered: i = 0, 1, 2 gives 0, 7919, 5831.
  for (int i = 0; i < st.range(0); ++i)
    names.push_back("Cảnh " + std::to_string((i * 7919) % 10007) + "_v" + std::to_string(i % 13) + ".PNG");
  for (auto _ : st) {
    auto v = names;
    // Each key is built once per name and paired with the name's index, so the comparator only
    // compares and the sorted pairs still lead back to the names. Copying the names and building
    // the keys both count in the timing.
    std::vector<std::pair<std::vector<text::NaturalPiece>, std::size_t>> keyed;
    keyed.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) keyed.emplace_back(text::natural_key(v[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return text::natural_compare(a.first, b.first) < 0;
    });
    benchmark::DoNotOptimize(keyed);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_repr(benchmark::State& st) {
  double x = 1734350000.123456;
  for (auto _ : st) {
    benchmark::DoNotOptimize(numbers::repr(x));
    // Changing x gives each pass a new value to format. Near 1.7e9 neighbouring doubles are about
    // 2.4e-7 apart, so a step of 0.001 is not lost to rounding.
    x += 0.001;
  }
}

void BM_parse_real(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(numbers::try_parse_real(" 1_800.25 "));
}

}  // namespace

BENCHMARK(BM_lower)->Arg(1 << 20);
BENCHMARK(BM_strip_marks)->Arg(1 << 20);
BENCHMARK(BM_nfc)->Arg(1 << 20);
BENCHMARK(BM_collapse_space)->Arg(1 << 20);
BENCHMARK(BM_repair_utf8)->Arg(1 << 20);
BENCHMARK(BM_first_chars)->Arg(1 << 20);
BENCHMARK(BM_natural_sort)->Arg(10000);
BENCHMARK(BM_repr);
BENCHMARK(BM_parse_real);
BENCHMARK_MAIN();
