// The antivirus status record. This platform has no antivirus probe: asking
// for one fails at once. Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "apperrors/status.h"
#include "models/fields.h"

namespace system_status::antivirus {

struct AntiVirusStatus {
  std::string Name;
  bool Enabled = false;

  template <class V>
  void VisitFields(V&& v) {
    Visit(*this, v);
  }
  template <class V>
  void VisitFields(V&& v) const {
    Visit(*this, v);
  }

 private:
  template <class Self, class V>
  static void Visit(Self& s, V& v) {
    v(models::FieldInfo{"Name", "name", "-"}, s.Name);
    v(models::FieldInfo{"Enabled", "enabled", "-"}, s.Enabled);
  }
};

// Always fails with "Not implemented on this arch".
apperrors::Result<std::vector<AntiVirusStatus>> GetAntiVirusStatus();

}  // namespace system_status::antivirus
