// The store's reads beside the bare database round trip of the same query
// (libmongoc straight to the server, documents only iterated) and the
// store's access function (documents built, no records):
//   - the per-event counts and the plays-after-revision read of the plays
//     repository, for one event of 2,000 plays with 2 images and 2 videos
//     each;
//   - a key/value lookup of the desktop client's storage among 10,000
//     entries;
//   - the store's writes per second (one play-sized insert per call) from
//     one writer and from 8 at once, which an embedded server that commits
//     before it answers serves with group commits.
// The database gets the indexes the service ensures at start-up.
// Needs a database server: LV_BENCH_MONGODB_URI (or LV_TEST_MONGODB_URI);
// bench/store/run starts the file-backed one a user runs.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "logging/log.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/plays_db.h"
#include "setup/db_setup.h"

namespace {

constexpr int kPlays = 2000;
constexpr int64_t kTeam = 1;
constexpr char kEvent[] = "bench-event";
constexpr int kEntries = 10000;

std::string g_uri;
std::string g_database;

// The same queries as the repository sends, as libmongoc takes them.
constexpr char kCountsPipelineJson[] = R"({"pipeline": [
  {"$match": {"team_id": 1, "deleted": false}},
  {"$project": {"football_event_guid": 1, "synced": 1,
    "imagesSynced": {"$cond": [{"$eq": [{"$size": {"$ifNull": ["$images", []]}}, 0]},
                               {"$literal": [true]}, "$images.synced"]},
    "videosSynced": {"$cond": [{"$eq": [{"$size": {"$ifNull": ["$videos", []]}}, 0]},
                               {"$literal": [true]}, "$videos.synced"]}}},
  {"$unwind": "$imagesSynced"},
  {"$unwind": "$videosSynced"},
  {"$group": {"_id": "$_id", "football_event_guid": {"$first": "$football_event_guid"},
    "synced": {"$first": "$synced"},
    "hasUnSyncedImages": {"$max": {"$eq": ["$imagesSynced", false]}},
    "hasUnSyncedVideos": {"$max": {"$eq": ["$videosSynced", false]}}}},
  {"$group": {"_id": "$football_event_guid",
    "unSyncedPlays": {"$sum": {"$cond": [{"$or": [{"$eq": ["$synced", false]},
      {"$eq": ["$hasUnSyncedImages", true]}, {"$eq": ["$hasUnSyncedVideos", true]}]}, 1, 0]}},
    "totalPlays": {"$sum": 1}}},
  {"$project": {"football_event_guid": "$_id", "total_plays": "$totalPlays",
    "synced_plays": {"$subtract": ["$totalPlays", "$unSyncedPlays"]},
    "unsynced_plays": "$unSyncedPlays"}}]})";
constexpr char kAfterRevisionFilterJson[] =
    R"({"football_event_guid": "bench-event", "revision": {"$gte": 1}})";
constexpr char kAfterRevisionOptsJson[] = R"({"sort": {"play_number": 1, "tempcreatedat": 1}})";

repos::db::RepoContext Context() {
  return repos::db::RepoContext{.current_revision = [] { return 5.0; },
                                .signed_in_team_id = [] { return kTeam; }};
}

bson_t* FromJson(const char* json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
  if (b == nullptr) {
    std::fprintf(stderr, "bad JSON: %s\n", error.message);
    std::exit(1);
  }
  return b;
}

// One libmongoc client for the bare round trips, made once.
struct BareClient {
  BareClient() {
    client = mongoc_client_new(g_uri.c_str());
    plays = mongoc_client_get_collection(client, g_database.c_str(), "plays");
    local_storage = mongoc_client_get_collection(client, g_database.c_str(), "local_storage");
  }
  ~BareClient() {
    mongoc_collection_destroy(local_storage);
    mongoc_collection_destroy(plays);
    mongoc_client_destroy(client);
  }
  // Runs the cursor to its end; returns the number of documents.
  static int Drain(mongoc_cursor_t* cursor) {
    const bson_t* doc;
    int n = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++n;
    bson_error_t error;
    if (mongoc_cursor_error(cursor, &error)) {
      std::fprintf(stderr, "cursor: %s\n", error.message);
      std::exit(1);
    }
    mongoc_cursor_destroy(cursor);
    return n;
  }
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* plays = nullptr;
  mongoc_collection_t* local_storage = nullptr;
};

BareClient& Bare() {
  static BareClient* const bare = new BareClient();
  return *bare;
}

std::string EntryName(int i) { return "entry." + std::to_string(i); }

void Fill() {
  // The indexes of a service's start-up.
  setup::SetupDb();
  repos::db::LocalStorageDb storage;
  for (int i = 0; i < kEntries; ++i) {
    auto s = storage.SetLocalStorage(EntryName(i), "value of " + EntryName(i));
    if (!s.ok()) {
      std::fprintf(stderr, "fill: %s\n", s.status().message().c_str());
      std::exit(1);
    }
  }
  repos::db::PlaysDb plays(Context());
  for (int i = 0; i < kPlays; ++i) {
    models::Play p;
    p.guid = "play-" + std::to_string(i);
    p.football_event_guid = kEvent;
    p.team_id = kTeam;
    p.play_number = i + 1;
    p.synced = i % 3 != 0;
    p.images.emplace();
    p.videos.emplace();
    for (int k = 0; k < 2; ++k) {
      models::Play_Image img;
      img.guid = p.guid + "-i" + std::to_string(k);
      img.play_guid = p.guid;
      img.camera_id = k + 1;
      img.filename = img.guid + ".jpg";
      img.synced = i % 5 != 0;
      p.images->push_back(img);
      models::Play_Video v;
      v.guid = p.guid + "-v" + std::to_string(k);
      v.play_guid = p.guid;
      v.camera_id = k + 1;
      models::VideoRendition r;
      r.guid = v.guid + "-r";
      r.file_path = r.guid + ".mp4";
      r.size = 1 << 20;
      v.renditions_attributes = {r};
      v.synced = i % 7 != 0;
      p.videos->push_back(v);
    }
    apperrors::Status s = plays.SavePlay(p);
    if (!s.ok()) {
      std::fprintf(stderr, "fill: %s\n", s.message().c_str());
      std::exit(1);
    }
  }
}

// Reads everything once, so that the file-backed server has written out
// what the fill stored before anything is timed.
void WarmUp() {
  repos::db::LocalStorageDb storage;
  for (int i = 0; i < kEntries; ++i) (void)storage.GetLocalStorage(EntryName(i));
  repos::db::PlaysDb plays(Context());
  for (int i = 0; i < 3; ++i) (void)plays.GetPlaysForEvent(kEvent, 1);
}

// One call of one layer of a query; false when its answer is not the one
// expected.
using Layer = std::function<bool()>;

// The three layers of one query.
struct Layers {
  Layer repository;
  Layer access_function;
  Layer bare_round_trip;
};

// Runs the layers of one query in turn, in an order rotated every
// iteration, and reports each layer's mean time per call as a counter
// ("repository", "access_function", "bare_round_trip", in ms): the server's
// drift over a run (its JIT, its collector, its file) then weighs on every
// layer alike, where runs one after another differed by a fifth.
void RunInterleaved(benchmark::State& state, const Layers& layers) {
  const Layer* order[] = {&layers.repository, &layers.access_function, &layers.bare_round_trip};
  double total_ms[3] = {0, 0, 0};
  int64_t n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int layer = static_cast<int>((n + k) % 3);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = (*order[layer])();
      total_ms[layer] +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (!ok) {
        state.SkipWithError("an unexpected answer");
        return;
      }
    }
    ++n;
  }
  if (n == 0) return;
  state.counters["repository"] = total_ms[0] / n;
  state.counters["access_function"] = total_ms[1] / n;
  state.counters["bare_round_trip"] = total_ms[2] / n;
}

Layers CountsLayers() {
  static const std::vector<bsondoc::Document> pipeline =
      repos::db::SyncedUnSyncedCountsPipeline(kTeam);
  static bson_t* const bare_pipeline = FromJson(kCountsPipelineJson);
  return Layers{
      .repository =
          [] {
            auto counts = repos::db::PlaysDb(Context()).GetSyncedUnSyncedCounts(kTeam);
            return counts.ok() && (*counts)->size() == 1 && (**counts)[0].total_plays == kPlays;
          },
      .access_function =
          [] {
            std::vector<bsondoc::Document> docs;
            return ::db::Pipe("plays", pipeline, &docs).ok() && docs.size() == 1;
          },
      .bare_round_trip =
          [] {
            return BareClient::Drain(mongoc_collection_aggregate(
                       Bare().plays, MONGOC_QUERY_NONE, bare_pipeline, nullptr, nullptr)) == 1;
          },
  };
}

Layers AfterRevisionLayers() {
  static const bsondoc::Document selector{
      {"football_event_guid", bsondoc::Value(kEvent)},
      {"revision", bsondoc::Document{{"$gte", bsondoc::Value(int64_t{1})}}}};
  static bson_t* const bare_filter = FromJson(kAfterRevisionFilterJson);
  static bson_t* const bare_opts = FromJson(kAfterRevisionOptsJson);
  return Layers{
      .repository =
          [] {
            auto read = repos::db::PlaysDb(Context()).GetPlaysForEvent(kEvent, 1);
            return read.ok() && read->size() == kPlays;
          },
      .access_function =
          [] {
            std::vector<bsondoc::Document> docs;
            return ::db::FindAndSort("plays", selector, &docs, {"play_number", "tempcreatedat"})
                       .ok() &&
                   docs.size() == kPlays;
          },
      .bare_round_trip =
          [] {
            return BareClient::Drain(mongoc_collection_find_with_opts(
                       Bare().plays, bare_filter, bare_opts, nullptr)) == kPlays;
          },
  };
}

// Looks the entries up in a fixed spread over all of them.
std::string NextEntry() {
  static int at = 0;
  at = (at + 7919) % kEntries;
  return EntryName(at);
}

Layers KeyValueLayers() {
  static bson_t* const bare_opts = FromJson(R"({"limit": 1})");
  return Layers{
      .repository = [] { return repos::db::LocalStorageDb().GetLocalStorage(NextEntry()).ok(); },
      .access_function =
          [] {
            bsondoc::Document doc;
            return ::db::FindOne("local_storage", {{"name", NextEntry()}}, &doc).ok();
          },
      .bare_round_trip =
          [] {
            bson_t* filter = BCON_NEW("name", BCON_UTF8(NextEntry().c_str()));
            const int n = BareClient::Drain(
                mongoc_collection_find_with_opts(Bare().local_storage, filter, bare_opts, nullptr));
            bson_destroy(filter);
            return n == 1;
          },
  };
}

void BM_Counts(benchmark::State& state) { RunInterleaved(state, CountsLayers()); }
void BM_AfterRevision(benchmark::State& state) { RunInterleaved(state, AfterRevisionLayers()); }
void BM_KeyValue(benchmark::State& state) { RunInterleaved(state, KeyValueLayers()); }

// One new play-sized document per call, each answered by the server.
void BM_Write(benchmark::State& state) {
  const std::string prefix = "w" + std::to_string(state.thread_index()) + "-";
  int64_t n = 0;
  for (auto _ : state) {
    bsondoc::Document doc{{"guid", prefix + std::to_string(n++)},
                          {"team_id", kTeam},
                          {"football_event_guid", std::string(kEvent)},
                          {"title", std::string(200, 't')},
                          {"synced", false},
                          {"deleted", false}};
    if (apperrors::Status s = ::db::Upsert("bench_writes", std::nullopt, doc); !s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Repeated, the median reported: the machine's other work moves single runs
// by more than the differences measured.
BENCHMARK(BM_Counts)->UseRealTime()->MinTime(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AfterRevision)->UseRealTime()->MinTime(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_KeyValue)->UseRealTime()->MinTime(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Write)
    ->UseRealTime()
    ->MinTime(3)
    ->Threads(1)
    ->Threads(8)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Prints, per query, the median time per call of each layer beside the bare
// round trip's, and the repository's time as a multiple of it.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // The median once repeated; a single run stands in until then.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const std::string& name = r.run_name.function_name;
      if (name == "BM_Write") {
        auto it = r.counters.find("items_per_second");
        if (median && it != r.counters.end()) {
          writes_[r.threads] = static_cast<double>(it->second);
        }
        continue;
      }
      if (!median && (r.run_type == Run::RT_Aggregate || medians_.count(name))) continue;
      auto& row = rows_[name];
      for (const char* layer : {"repository", "access_function", "bare_round_trip"}) {
        auto it = r.counters.find(layer);
        row[layer] = it == r.counters.end() ? -1.0 : static_cast<double>(it->second);
      }
      if (median) medians_.insert(name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nTime per call (ms), median of 3 runs: one event of %d plays with 2 images and 2 videos "
        "each; a key/value lookup among %d entries\n",
        kPlays, kEntries);
    std::printf("  %-14s %12s %16s %16s %14s\n", "", "repository", "access function",
                "bare round trip", "repo / bare");
    for (const char* query : {"BM_Counts", "BM_AfterRevision", "BM_KeyValue"}) {
      auto it = rows_.find(query);
      if (it == rows_.end()) continue;  // filtered out
      auto& row = it->second;
      const double repo = row["repository"];
      const double bare = row["bare_round_trip"];
      std::printf("  %-14s %12.3f %16.3f %16.3f %14.2f\n", query + 3, repo, row["access_function"],
                  bare, bare > 0 ? repo / bare : -1.0);
    }
    if (!writes_.empty()) {
      std::printf(
          "\nStore writes per second (one play-sized insert per call), median of 3 runs:\n");
      for (const auto& [threads, rate] : writes_) {
        std::printf("  %d writer%s %10.0f\n", threads, threads == 1 ? " " : "s", rate);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> rows_;
  std::set<std::string> medians_;
  std::map<int, double> writes_;  // writers at once -> writes per second
};

}  // namespace

int main(int argc, char** argv) {
  const char* uri = std::getenv("LV_BENCH_MONGODB_URI");
  if (uri == nullptr) uri = std::getenv("LV_TEST_MONGODB_URI");
  if (uri == nullptr) {
    std::fprintf(stderr, "set LV_BENCH_MONGODB_URI to a database server (bench/store/run does)\n");
    return 2;
  }
  g_uri = uri;
  std::random_device rd;
  g_database = "bench_" + std::to_string(rd());
  logging::SetLevel(logging::Level::kWarning);
  mongoc_init();
  if (apperrors::Status s = ::db::InitializeSession({g_uri, g_database}); !s.ok()) {
    std::fprintf(stderr, "database: %s\n", s.message().c_str());
    return 2;
  }
  Fill();
  WarmUp();
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Drop the benchmark's database.
  mongoc_database_t* db = mongoc_client_get_database(Bare().client, g_database.c_str());
  bson_error_t error;
  mongoc_database_drop(db, &error);
  mongoc_database_destroy(db);
  ::db::CloseSession();
  return 0;
}
