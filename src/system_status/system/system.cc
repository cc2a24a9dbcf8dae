/*
 * Collects the machine's operating system, name, processor and memory by running system.sh through
 * common::SHExec into a raw record, then tidies it for display. DecodeJson requires a JSON object
 * and reads the keys os, name, cpu, speed and ram in that order, stopping at the first failure.
 * GetSystemStatus trims the texts and merges processor and speed.
 */
#include "system_status/system/system.h"

#include <regex>

#include "system_status/common/script_json.h"

namespace system_status::system {
namespace {

// What the script prints.
struct shSystemStatus {
  std::string OS, Name, CPU, Speed, RAM;
};

apperrors::Status DecodeJson(const nlohmann::json& j, shSystemStatus& r) {
  RETURN_IF_ERROR(common::ExpectObject(j, "the system status"));
  RETURN_IF_ERROR(common::DecodeField(j, "os", r.OS));
  RETURN_IF_ERROR(common::DecodeField(j, "name", r.Name));
  RETURN_IF_ERROR(common::DecodeField(j, "cpu", r.CPU));
  RETURN_IF_ERROR(common::DecodeField(j, "speed", r.Speed));
  return common::DecodeField(j, "ram", r.RAM);
}

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

apperrors::Result<shSystemStatus> systemStatus() {
  shSystemStatus r;
  RETURN_IF_ERROR(common::SHExec("system.sh", r));
  return r;
}

}  // namespace

apperrors::Result<SystemStatus> GetSystemStatus() {
  ASSIGN_OR_RETURN(shSystemStatus sh, systemStatus());
  // Built on the first call and then reused; it matches "Intel Core" with optional "(R)" and
  // "(TM)" marks.
  static const std::regex* brand = new std::regex(R"(Intel(\(R\))? Core(\(TM\))?)");
  SystemStatus s;
  s.Name = TrimSpace(sh.Name);
  s.OS = TrimSpace(sh.OS);
  s.RAM = TrimSpace(sh.RAM);
  // For CPU "Intel(R) Core(TM) i5-7200U" and speed "2.50GHz", the marks are removed, trimming
  // drops the leading blank, and the result is "i5-7200U @ 2.50GHz".
  s.CPU = TrimSpace(std::regex_replace(sh.CPU, *brand, "")) + " @ " + sh.Speed;
  return s;
}

}  // namespace system_status::system
