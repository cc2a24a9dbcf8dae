// Records of named settings: the service's own settings (`app_settings`)
// and the desktop client's key/value entries (`local_storage`).
// Records are plain values: not synchronised.
#pragma once

#include <string>
#include <string_view>

#include "models/fields.h"

namespace models {

// One of the service's own named settings (collection `app_settings`).
struct AppSetting {
  std::string name;
  std::string value;

  LV_VISIT_FIELDS(AppSetting, s, v) {
    v(FieldInfo{"Name", "Name", "name"}, s.name);
    v(FieldInfo{"Value", "Value", "value"}, s.value);
  }
  friend bool operator==(const AppSetting&, const AppSetting&) = default;
};

// The names of the settings the service itself writes.
inline constexpr std::string_view kHostGuidSetting = "hostGuid";
inline constexpr std::string_view kS3CredentialsSetting = "s3Credentials";

// One entry of the desktop client's key/value storage (`local_storage`).
struct LocalStorage {
  std::string name;
  std::string value;

  LV_VISIT_FIELDS(LocalStorage, s, v) {
    v(FieldInfo{"Name", "name", "name"}, s.name);
    v(FieldInfo{"Value", "value", "value"}, s.value);
  }
  friend bool operator==(const LocalStorage&, const LocalStorage&) = default;
};

}  // namespace models
