// The device registry on a clock the test moves, with this machine's
// record and the last reachability answer given by the test.
#include "services/device_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace services {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Different from the heartbeat camera ids the tests use, so this machine's entry is never replaced
// by mistake.
constexpr int64_t kOwnCamera = 501;
// 12:00:00 on 1 March 2024 at UTC-5, the host's local zone.
const models::Time kStart = models::Time::FromUnix(1709312400, 0, -5 * 3600);

class DeviceRegistryTest : public ::testing::Test {
 protected:
  // registry_ is declared last, so the fields its lambdas read exist before it; because the
  // lambdas capture this, later changes to now_, own_, last_connected_ and signed_in_team_ reach
  // the registry.
  DeviceRegistryTest() : registry_([this] { return now_; }, Sources()) {}

  DeviceRegistry::Sources Sources() {
    DeviceRegistry::Sources s;
    s.current_device = [this] { return own_; };
    s.last_connected_at = [this] { return last_connected_; };
    s.clear_last_connected_at = [this] { last_connected_.reset(); };
    s.signed_in_team = [this] { return signed_in_team_; };
    return s;
  }

  // The default team 7 matches signed_in_team_ and this machine's team.
  static models::Device Heartbeat(int64_t camera_id, std::string name, int64_t team_id = 7) {
    models::Device d;
    d.camera_id = camera_id;
    d.name = std::move(name);
    d.team_id = team_id;
    d.mode = "Client";
    return d;
  }

  // The listed entry of `camera_id`; none when it is not listed.
  std::optional<models::Device> Listed(int64_t camera_id,
                                       const models::Time& client_time = models::Time()) {
    // Each call goes through Get, so it also runs expiry and refreshes this machine's entry.
    const models::Devices all = registry_.Get(client_time);
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const models::Device& d) { return d.camera_id == camera_id; });
    if (it == all.end()) return std::nullopt;
    return *it;
  }

  // The shift goes through ShiftTime, so now_ keeps kStart's zone.
  void Advance(std::chrono::seconds by) { now_ = ShiftTime(now_, by); }

  models::Time now_ = kStart;
  models::Device own_ = [] {
    models::Device d;
    d.camera_id = kOwnCamera;
    d.name = "Lorvanta Host";
    d.version = "18.0.0.3175";
    d.type = "Free Space: 12.50 GB";
    d.ip_address = "192.168.88.5";
    d.team_id = 7;
    d.mode = "Host";
    d.wifi = "N/A";
    d.event_name = "None Selected";
    return d;
  }();
  std::optional<models::Time> last_connected_;
  int64_t signed_in_team_ = 7;
  DeviceRegistry registry_;
};

TEST_F(DeviceRegistryTest, DevicesExpireAfterSixHours) {
  // The boundary cases: 6 hours exactly is still listed because expiry needs strictly more.
  const struct {
    const char* name;
    std::chrono::seconds heard_ago;
    bool listed;
  } kCases[] = {
      {"5 h 59 min ago", hours(5) + minutes(59), true},
      {"exactly 6 h ago", hours(6), true},
      {"6 h 1 s ago", hours(6) + seconds(1), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    now_ = kStart;
    registry_.AddUpdate(Heartbeat(3, "Cam"));
    Advance(c.heard_ago);
    EXPECT_EQ(c.listed, Listed(3).has_value());
    // Empties the entries between cases, so each case starts from a single heartbeat.
    registry_.Clear();
  }
  // Once removed, a device stays removed when the clock is read later.
  now_ = kStart;
  registry_.AddUpdate(Heartbeat(3, "Cam"));
  Advance(hours(7));
  EXPECT_FALSE(Listed(3).has_value());
  // The entry was erased, so winding the clock back cannot bring it back.
  now_ = kStart;
  EXPECT_FALSE(Listed(3).has_value());
}

TEST_F(DeviceRegistryTest, ALaterHeartbeatOfTheSameCameraReplacesTheEntry) {
  const models::Device first = registry_.AddUpdate(Heartbeat(3, "Cam"));
  EXPECT_EQ(kStart, first.connected_at);
  Advance(seconds(2));
  models::Device later = Heartbeat(3, "Cam renamed");
  later.on_record_screen = true;
  // The stamp of the later heartbeat is 2 seconds after kStart and replaces the first one.
  registry_.AddUpdate(later);

  const models::Devices all = registry_.Get(models::Time());
  EXPECT_EQ(1, std::count_if(all.begin(), all.end(),
                             [](const models::Device& d) { return d.camera_id == 3; }));
  auto listed = Listed(3);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ("Cam renamed", listed->name);
  EXPECT_TRUE(listed->on_record_screen);
  EXPECT_EQ(ShiftTime(kStart, seconds(2)), listed->connected_at);
}

TEST_F(DeviceRegistryTest, ConnectionTimesFollowTheClientsClock) {
  registry_.AddUpdate(Heartbeat(3, "Cam"));
  // Gives this machine's entry a connection time as well, so both listed entries get shifted.
  last_connected_ = kStart;
  // The client's clock, in UTC, is 3 minutes ahead of the host's.
  const models::Time client_time = ShiftTime(now_, minutes(3)).InUtc();
  // The offset is the difference between the two instants, so the client's UTC zone does not carry
  // into the shifted times.
  const models::Devices shifted = registry_.Get(client_time);
  ASSERT_EQ(2u, shifted.size());
  for (const models::Device& d : shifted) {
    SCOPED_TRACE(d.camera_id);
    ASSERT_TRUE(d.connected_at.has_value());
    EXPECT_EQ(ShiftTime(kStart, minutes(3)), *d.connected_at) << "moved, in the host's zone";
  }
  // Without a client time, and afterwards, the stored times are listed.
  EXPECT_EQ(kStart, Listed(3)->connected_at);
  // The default client time is zero, which gives no shift, and the earlier shifted call left the
  // stored times unchanged.
  EXPECT_EQ(kStart, Listed(kOwnCamera)->connected_at);
  // A client years ahead still gets a time (far in its future), not a fault.
  const models::Time far = models::Time::FromCivil({9999, 12, 31, 23, 59, 59, 0});
  EXPECT_TRUE(Listed(3, far)->connected_at->After(kStart));
}

TEST_F(DeviceRegistryTest, ThisMachineIsAlwaysListed) {
  auto own = Listed(kOwnCamera);
  ASSERT_TRUE(own.has_value());
  // Before any reachability answer the listed entry equals the source record, with no connection
  // time.
  EXPECT_EQ(own_, *own) << "connected_at stays null before a reachability answer";

  // One second before kStart, so the value can only come from the reachability source.
  last_connected_ = ShiftTime(kStart, seconds(-1));
  EXPECT_EQ(last_connected_, Listed(kOwnCamera)->connected_at);

  // Its own heartbeat is recorded like any other; the list then refreshes
  // the machine's fields but keeps what only the heartbeat carries.
  models::Device heartbeat = Heartbeat(kOwnCamera, "stale name");
  heartbeat.on_record_screen = true;
  heartbeat.user_mode = "coach";
  heartbeat.angle_id = 17;
  heartbeat.wifi = "old network";
  // Stored with fields that only a heartbeat carries, plus a name and wifi that the next Get
  // overwrites.
  registry_.AddUpdate(heartbeat);
  // Changed after the heartbeat, to show that Get reads the source each time it lists.
  own_.wifi = "Sideline";
  own = Listed(kOwnCamera);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ("Lorvanta Host", own->name);
  EXPECT_EQ("Host", own->mode);
  EXPECT_EQ("Sideline", own->wifi);
  EXPECT_TRUE(own->on_record_screen);
  EXPECT_EQ("coach", own->user_mode);
  EXPECT_EQ(17, own->angle_id);
  EXPECT_EQ(last_connected_, own->connected_at);

  // Clear also resets last_connected_ through the clearing source, so the entry listed afterward
  // again has no connection time.
  registry_.Clear();
  EXPECT_FALSE(last_connected_.has_value()) << "Clear forgets the last reachability answer";
  const models::Devices after_clear = registry_.Get(models::Time());
  ASSERT_EQ(1u, after_clear.size());
  EXPECT_EQ(own_, after_clear[0]);
}

TEST_F(DeviceRegistryTest, SignInDropsOtherTeamsDevices) {
  registry_.AddUpdate(Heartbeat(3, "team 5 cam", 5));
  registry_.AddUpdate(Heartbeat(4, "team 7 cam", 7));
  registry_.AddUpdate(Heartbeat(6, "team 5 desk", 5));
  // Only team 7 is signed in, so both team 5 entries go and the team 7 camera stays.
  registry_.ClearInvalidTeam();
  EXPECT_FALSE(Listed(3).has_value());
  EXPECT_FALSE(Listed(6).has_value());
  EXPECT_TRUE(Listed(4).has_value());
}

}  // namespace
}  // namespace services
