// Test helper: a database document as canonical extended JSON text, so
// that tests compare stored forms as readable golden texts.
#pragma once

#include <string>

#include "bsondoc/value.h"

namespace models::testing {

std::string ExtJson(const bsondoc::Document& doc);
std::string ExtJson(const bsondoc::Value& value);

}  // namespace models::testing
