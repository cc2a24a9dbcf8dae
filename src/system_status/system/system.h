// The system probe: operating system, machine name, processor and memory,
// as the deployed script "system.sh" reports them.
// Stateless; safe for concurrent use (each call runs its own sh).
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/fields.h"

namespace system_status::system {

struct SystemStatus {
  std::string OS;
  std::string Name;
  std::string CPU;  // without the brand marks, then " @ " and the speed
  std::string RAM;

  LV_VISIT_FIELDS(SystemStatus, s, v) {
    v(models::FieldInfo{"OS", "os", "-"}, s.OS);
    v(models::FieldInfo{"Name", "name", "-"}, s.Name);
    v(models::FieldInfo{"CPU", "cpu", "-"}, s.CPU);
    v(models::FieldInfo{"RAM", "ram", "-"}, s.RAM);
  }
};

// Runs "system.sh" and returns its answer with surrounding white space
// removed. Fails with the script run's error or the decoding error.
apperrors::Result<SystemStatus> GetSystemStatus();

}  // namespace system_status::system
