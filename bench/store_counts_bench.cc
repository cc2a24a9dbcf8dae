// The per-event counts and the plays-after-revision read of the plays
// repository, for one event of 2,000 plays with 2 images and 2 videos
// each, beside the bare database round trip of the same query (libmongoc
// straight to the server, documents only iterated) and the store's access
// function (conversion to documents, no records).
// Needs a database server: LV_BENCH_MONGODB_URI (or LV_TEST_MONGODB_URI).
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "logging/log.h"
#include "repos/db/plays_db.h"

namespace {

constexpr int kPlays = 2000;
constexpr int64_t kTeam = 1;
constexpr char kEvent[] = "bench-event";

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
  }
  ~BareClient() {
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
};

BareClient& Bare() {
  static BareClient* const bare = new BareClient();
  return *bare;
}

void Fill() {
  ::db::CreateIndex("plays", {"guid"}, true);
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

void BM_Counts_Repository(benchmark::State& state) {
  repos::db::PlaysDb plays(Context());
  for (auto _ : state) {
    auto counts = plays.GetSyncedUnSyncedCounts(kTeam);
    if (!counts.ok() || (*counts)->size() != 1 || (**counts)[0].total_plays != kPlays) {
      state.SkipWithError("unexpected counts");
      return;
    }
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_Counts_Repository)->Unit(benchmark::kMillisecond);

void BM_Counts_AccessFunction(benchmark::State& state) {
  const std::vector<bsondoc::Document> pipeline = repos::db::SyncedUnSyncedCountsPipeline(kTeam);
  for (auto _ : state) {
    std::vector<bsondoc::Document> docs;
    if (!::db::Pipe("plays", pipeline, &docs).ok()) {
      state.SkipWithError("pipe failed");
      return;
    }
    benchmark::DoNotOptimize(docs);
  }
}
BENCHMARK(BM_Counts_AccessFunction)->Unit(benchmark::kMillisecond);

void BM_Counts_BareRoundTrip(benchmark::State& state) {
  bson_t* pipeline = FromJson(kCountsPipelineJson);
  for (auto _ : state) {
    int n = BareClient::Drain(
        mongoc_collection_aggregate(Bare().plays, MONGOC_QUERY_NONE, pipeline, nullptr, nullptr));
    if (n != 1) {
      state.SkipWithError("unexpected bare counts");
      break;
    }
  }
  bson_destroy(pipeline);
}
BENCHMARK(BM_Counts_BareRoundTrip)->Unit(benchmark::kMillisecond);

void BM_AfterRevision_Repository(benchmark::State& state) {
  repos::db::PlaysDb plays(Context());
  for (auto _ : state) {
    auto read = plays.GetPlaysForEvent(kEvent, 1);
    if (!read.ok() || read->size() != kPlays) {
      state.SkipWithError("unexpected plays");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_AfterRevision_Repository)->Unit(benchmark::kMillisecond);

void BM_AfterRevision_AccessFunction(benchmark::State& state) {
  const bsondoc::Document selector{
      {"football_event_guid", bsondoc::Value(kEvent)},
      {"revision", bsondoc::Document{{"$gte", bsondoc::Value(int64_t{1})}}}};
  for (auto _ : state) {
    std::vector<bsondoc::Document> docs;
    if (!::db::FindAndSort("plays", selector, &docs, {"play_number", "tempcreatedat"}).ok()) {
      state.SkipWithError("find failed");
      return;
    }
    benchmark::DoNotOptimize(docs);
  }
}
BENCHMARK(BM_AfterRevision_AccessFunction)->Unit(benchmark::kMillisecond);

void BM_AfterRevision_BareRoundTrip(benchmark::State& state) {
  bson_t* filter = FromJson(kAfterRevisionFilterJson);
  bson_t* opts = FromJson(kAfterRevisionOptsJson);
  for (auto _ : state) {
    int n =
        BareClient::Drain(mongoc_collection_find_with_opts(Bare().plays, filter, opts, nullptr));
    if (n != kPlays) {
      state.SkipWithError("unexpected bare plays");
      break;
    }
  }
  bson_destroy(filter);
  bson_destroy(opts);
}
BENCHMARK(BM_AfterRevision_BareRoundTrip)->Unit(benchmark::kMillisecond);

// Prints, per query, the time per call of each layer beside the bare round
// trip's.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      ms_per_call_[r.benchmark_name()] =
          r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1.0 : 1e-6);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nTime per call, one event of %d plays with 2 images and 2 videos each:\n",
                kPlays);
    for (const char* query : {"Counts", "AfterRevision"}) {
      const std::string base = std::string("BM_") + query + "_";
      auto at = [&](const char* layer) {
        auto it = ms_per_call_.find(base + layer);
        return it == ms_per_call_.end() ? -1.0 : it->second;
      };
      std::printf(
          "  %-14s repository %8.2f ms   access function %8.2f ms   bare round trip %8.2f ms\n",
          query, at("Repository"), at("AccessFunction"), at("BareRoundTrip"));
    }
  }

 private:
  std::map<std::string, double> ms_per_call_;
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
