// The totals of an event's download or export that the "download" and
// "export" push messages carry. A plain value: not synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "models/fields.h"

namespace services {

// Untagged: its JSON keys are the field names.
struct DownloadTotals {
  std::string event_guid;
  int64_t total = 0;       // videos of the event's plays that are not deleted
  int64_t downloaded = 0;  // of those, present (and, while exporting, exported)

  LV_VISIT_FIELDS(DownloadTotals, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"EventGuid", "EventGuid", "eventguid"}, s.event_guid);
    v(FieldInfo{"Total", "Total", "total"}, s.total);
    v(FieldInfo{"Downloaded", "Downloaded", "downloaded"}, s.downloaded);
  }
  friend bool operator==(const DownloadTotals&, const DownloadTotals&) = default;
};

}  // namespace services
