// Figures for the notebook's SQLite mirror: how long the main thread is blocked by
// one debounced snapshot save, and by the start-up load, as the notebook grows.
//
//   build-*/bench/vellumark_storage_bench
//
// Each saved state holds N notes of about 1.2 KB (the size of a typical rehearsal
// note with its references, tags and sync metadata) and a dozen tags.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "storage/sqlite.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Thirty short words that sentence() draws from at random to make each note's text.
const char* kWords[] = {"cue",   "light", "stage", "left",  "right", "fade",  "prop",   "chair",
                        "door",  "sound", "music", "scene", "enter", "exit",  "table",  "glass",
                        "spot",  "wash",  "blue",  "later", "Romeo", "check", "timing", "faster",
                        "quiet", "cross", "under", "again", "top",   "hold"};

// Appends whole random words, space-separated, until the length reaches min_chars, so the result
// can overshoot by at most one word and its space (seven characters here); a min_chars of 0 gives
// an empty string.
std::string sentence(std::mt19937& rng, size_t min_chars) {
  std::string out;
  while (out.size() < min_chars) {
    if (!out.empty()) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// Every field is derived from the one offset so timestamps vary between notes; for example, offset
// 30 gives day 3, hour 6, minute 30 and second 30 (210 % 60).
std::string iso_time(int64_t offset) {
  char text[32];
  snprintf(text, sizeof text, "2026-12-%02dT%02d:%02d:%02d.000Z", int(1 + offset % 28), int(offset % 24),
           int(offset % 60), int((offset * 7) % 60));
  return text;
}

// rawText and body hold the same 330-plus character sentence, so the text is stored twice per
// note; scenes cycle through 1 to 24, pages through 1 to 140, and lighting is marked done on every
// third index.
json make_note(std::mt19937& rng, int index) {
  std::string raw = sentence(rng, 330);
  int scene = 1 + index % 24;
  int page = 1 + index % 140;
  json note = {
      {"id", std::to_string(1734300000000LL + index) + "-" + std::to_string(rng() % 0xffffff)},
      {"rawText", raw},
      {"body", raw},
      {"createdAt", iso_time(index)},
      {"localUpdatedAt", iso_time(index + 1)},
      {"submitter", "Stage Management"},
      {"sceneRefs", json::array({{{"key", "scene-" + std::to_string(scene)},
                                  {"label", "Scene " + std::to_string(scene)}}})},
      {"pageRefs", json::array({{{"key", "page-" + std::to_string(page)},
                                 {"label", "Page " + std::to_string(page)},
                                 {"value", std::to_string(page)}}})},
      {"tagIds", json::array({"lighting", "sound"})},
      {"manualTagIds", json::array({"lighting"})},
      {"suppressedTagIds", json::array()},
      {"completion",
       {{"lighting", {{"done", index % 3 == 0}, {"at", iso_time(index + 2)}, {"by", "member-7"}}},
        {"sound", {{"done", false}}}}},
      {"active", true},
      {"sync", {{"serverVersion", index % 9}, {"syncedAt", iso_time(index + 3)}, {"status", "synced"}}},
      {"processing", {{"status", "done"}}},
  };
  return note;
}

// Builds the whole state as one compact JSON string: N notes, the 12 tags below and fixed
// settings.
std::string make_state(int notes) {
  // A fixed seed makes the state for a given N the same on every run, so figures from different
  // runs can be compared.
  std::mt19937 rng(20261216);
  json state = {{"notes", json::array()}, {"tags", json::array()}, {"pendingNotePushIds", json::array()}};
  for (int i = 0; i < notes; ++i) state["notes"].push_back(make_note(rng, i));
  for (const char* tag : {"lighting", "sound", "props", "costumes", "set", "video", "stage-management",
                          "music", "choreography", "hair-makeup", "wardrobe", "directing"})
    state["tags"].push_back({{"id", tag}, {"name", tag}, {"aliases", json::array()}, {"color", "#4a7bd1"}});
  state["settings"] = {{"viewMode", "submitter"}, {"displayName", "Stage Manager"}};
  return state.dump();
}

// Names the folder after the process id and clears it on construction and destruction, so each
// benchmark starts without rows left behind.
struct Folder {
  fs::path documents;
  Folder() {
    documents = fs::temp_directory_path() / ("vellumark-storage-bench-" + std::to_string(::getpid()));
    fs::remove_all(documents);
  }
  ~Folder() { fs::remove_all(documents); }
};

void BM_SaveLocalState(benchmark::State& bench) {
  int notes = static_cast<int>(bench.range(0));
  std::string state = make_state(notes);
  Folder folder;
  // The first save creates every row; the timed ones replace them, as the notebook does.
  if (!vm::save_local_state_to_sqlite(folder.documents, "Bench Company", state))
    bench.SkipWithError("save failed");
  // Only the loop body is timed; building the state and the first save stay outside it.
  for (auto _ : bench) {
    auto result = vm::save_local_state_to_sqlite(folder.documents, "Bench Company", state);
    if (!result) bench.SkipWithError(result.error().c_str());
  }
  // Reports the mean serialised size of one note, for example total JSON bytes divided by 1000 for
  // the smallest run.
  bench.counters["note_bytes"] = double(state.size()) / notes;
  // Throughput is counted over the whole JSON string once per iteration.
  bench.SetBytesProcessed(int64_t(bench.iterations()) * int64_t(state.size()));
}

void BM_LoadLocalState(benchmark::State& bench) {
  int notes = static_cast<int>(bench.range(0));
  std::string state = make_state(notes);
  Folder folder;
  if (!vm::save_local_state_to_sqlite(folder.documents, "Bench Company", state))
    bench.SkipWithError("save failed");
  // Each timed load reads back the rows from the single untimed save above.
  for (auto _ : bench) {
    auto result = vm::load_local_state_from_sqlite(folder.documents, "Bench Company");
    if (!result) bench.SkipWithError(result.error().c_str());
    // Keeps the loaded result alive so the call is not optimised away.
    benchmark::DoNotOptimize(result);
  }
  bench.SetBytesProcessed(int64_t(bench.iterations()) * int64_t(state.size()));
}

// Real time rather than processor time is measured, since a blocked main thread also waits on the
// disk.
BENCHMARK(BM_SaveLocalState)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadLocalState)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
