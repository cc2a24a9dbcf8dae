// The hosting side of the event service: HostEvent and the end of hosting
// of events not dated today. The program runs in a zone six hours behind
// UTC (set before any test starts a thread), so that the machine's local
// day and the UTC day differ.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "models/events.h"
#include "models/time.h"
#include "repos/db/events_db.h"
#include "repos/db/testing/repo_test.h"
#include "services/event_service.h"

namespace services {
namespace {

constexpr int32_t kLocalOffset = -6 * 3600;

class SixHoursBehindUtc : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "XST6", 1);
    ::tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new SixHoursBehindUtc);

// A local time of the test's zone.
models::Time Local(int day, int hour, int minute = 0, int second = 0) {
  return models::Time::FromCivil(models::CivilTime{2026, 3, day, hour, minute, second},
                                 kLocalOffset);
}

class HostingTest : public repos::db::testing::RepoTest {
 protected:
  void Store(const std::string& guid, const models::Time& date, bool hosted, int64_t team = 12) {
    models::FootballEvent e;
    e.guid = guid;
    e.team_id = team;
    e.date = date;
    e.hosted = hosted;
    ASSERT_TRUE(events_.SaveEvent(e).ok()) << guid;
  }
  bool Hosted(const std::string& guid) {
    auto e = events_.FindEvent(guid);
    EXPECT_TRUE(e.ok()) << guid;
    return e.ok() && e->hosted;
  }
  double Revision(const std::string& guid) {
    auto e = events_.FindEvent(guid);
    return e.ok() ? e->revision : -1;
  }

  repos::db::EventsDb events_{Context()};
};

TEST_F(HostingTest, OnlyEventsOfTheLocalDayStayHosted) {
  // 21:00 on the 9th here is 03:00 on the 10th in UTC.
  const auto now = Local(9, 21).ToSystemClock();
  const struct {
    const char* guid;
    models::Time date;
    bool hosted;
    int64_t team;
    bool want_hosted;
  } kCases[] = {
      {"yesterday-20h", Local(8, 20), true, 12, false},
      {"today-08h", Local(9, 8), true, 12, true},  // the 9th in UTC too, before 14:00
      {"today-00h", Local(9, 0), true, 12, true},
      {"today-23h59m59", Local(9, 23, 59, 59), true, 12, true},  // the 10th in UTC
      {"tomorrow-00h", Local(10, 0), true, 12, false},
      {"yesterday-23h59m59", Local(8, 23, 59, 59), true, 12, false},
      {"other-team-last-week", Local(2, 12), true, 99, false},
      {"never-dated", models::Time(), true, 12, false},
      {"unhosted-old", Local(1, 12), false, 12, false},
  };
  revision_ = 3;
  for (const auto& c : kCases) Store(c.guid, c.date, c.hosted, c.team);
  EventService{}.TurnOffOldHostedEventsAt(now);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.guid);
    EXPECT_EQ(c.want_hosted, Hosted(c.guid));
  }
  // The events left alone keep their revision.
  EXPECT_EQ(3, Revision("today-08h"));
  EXPECT_EQ(3, Revision("unhosted-old"));
}

TEST_F(HostingTest, HostEventSetsTheFlagOfAStoredEventOnly) {
  Store("e1", Local(9, 8), false);
  const EventService service;
  ASSERT_TRUE(service.HostEvent("e1", true).ok());
  EXPECT_TRUE(Hosted("e1"));
  ASSERT_TRUE(service.HostEvent("e1", false).ok());
  EXPECT_FALSE(Hosted("e1"));
  EXPECT_FALSE(service.HostEvent("missing", true).ok());
  EXPECT_EQ(1u, Raw(repos::db::kEventsCollection, {}).size());
}

}  // namespace
}  // namespace services
