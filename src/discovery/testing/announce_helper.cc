// Test helper: one announcing machine. Announces every `period_ms` on the
// real discovery port and broadcast address until killed; run inside a
// test's network namespace only. Usage: announce_helper PORT PERIOD_MS
#include <chrono>
#include <cstdlib>
#include <thread>

#include "discovery/discovery.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  discovery::DiscoveryOptions options;
  options.announce_period = std::chrono::milliseconds(std::atoi(argv[2]));
  auto announcer = discovery::InitializeServer(
      std::atoi(argv[1]), [] { return true; }, options);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
