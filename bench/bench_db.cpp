// Cost of the data store's bulk paths: inserting a project's tasks in one db::many batch, and
// listing them back decoded with db::task_row.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "zrstudio/db.h"

namespace fs = std::filesystem;
namespace db = zrstudio::db;

namespace {

// Both benchmarks use this as batch size and item count, and the read benchmark also expects it as
// its checksum.
constexpr int TASKS = 10000;

// mkdtemp writes the final name into tmpl, hence the mutable data(). The library may call a
// benchmark function several times while choosing an iteration count, so each call opens its own
// store and removes the folder afterwards.
fs::path open_temp() {
  std::string tmpl = (fs::temp_directory_path() / "zr-bench-db-XXXXXX").string();
  fs::path dir(::mkdtemp(tmpl.data()));
  db::init(dir / "studio.db");
  return dir;
}

// The ten values follow the column order of INSERT, so the two must change together. seq starts at
// 1, and refs is JSON text holding exactly one entry, which the read benchmark relies on.
std::vector<db::Args> task_rows(const std::string& project) {
  std::vector<db::Args> rows;
  rows.reserve(TASKS);
  for (int i = 0; i < TASKS; ++i)
    rows.push_back({db::new_id(), project, i + 1, "image", "Một cô gái đi dạo trên phố cổ Hội An, ảnh số " + std::to_string(i),
                    "9:16", R"([{"path": "/home/u/refs/a.png", "role": "ref", "label": ""}])", "queued", 1.0, 1.0});
  return rows;
}

const char* INSERT =
    "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, created_at, updated_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?)";

void BM_InsertTasksMany(benchmark::State& state) {
  fs::path dir = open_temp();
  for (auto _ : state) {
    // Making the project and its rows is left out of the timing. Every pass gets a new project,
    // but the table keeps growing within one call.
    state.PauseTiming();
    std::string project = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {project, "bench", 1.0});
    auto rows = task_rows(project);
    state.ResumeTiming();
    db::many(INSERT, rows);
  }
  state.SetItemsProcessed(state.iterations() * TASKS);
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertTasksMany)->Unit(benchmark::kMillisecond);

void BM_ReadTasksTaskRow(benchmark::State& state) {
  fs::path dir = open_temp();
  std::string project = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {project, "bench", 1.0});
  db::many(INSERT, task_rows(project));
  for (auto _ : state) {
    auto rows = db::q("SELECT * FROM tasks WHERE project_id=? ORDER BY seq", {project});
    size_t n = 0;
    // Using refs makes the decoded value count for something and doubles as a check: one entry per
    // row over 10000 rows must sum to 10000.
    for (const auto& r : rows) n += db::task_row(r)["refs"].size();
    benchmark::DoNotOptimize(n);
    if (n != TASKS) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * TASKS);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadTasksTaskRow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
