/*
 * Builds the command line for a status script and runs it through RunCommandChecked. execArgs
 * resolves the script under scriptsPath against the working directory, read afresh at each call.
 * RunScript runs it with sh, stderr merged and kScriptTimeout. It strips every CR LF pair from the
 * output and treats output left empty as unavailable.
 */
#include "system_status/common/scripts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "system_status/common/command_runner.h"

namespace system_status::common {

apperrors::Result<std::vector<std::string>> execArgs(std::string_view name,
                                                     const std::vector<std::string>& extra) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return apperrors::Status::Internal("getwd: " + ec.message());
  std::filesystem::path script =
      (cwd / scriptsPath / std::filesystem::path(std::string(name))).lexically_normal();
  std::vector<std::string> args;
  args.push_back(script.string());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

apperrors::Result<std::string> RunScript(std::string_view name,
                                         const std::vector<std::string>& extra) {
  ASSIGN_OR_RETURN(std::vector<std::string> args, execArgs(name, extra));
  Command command;
  command.program = "sh";
  command.args = std::move(args);
  command.timeout = kScriptTimeout;
  command.merge_stderr = true;
  ASSIGN_OR_RETURN(CommandResult result, RunCommandChecked(command));
  std::string out;
  out.reserve(result.output.size());
  const std::string& raw = result.output;
  for (size_t i = 0; i < raw.size(); ++i) {
    // The whole pair is dropped, not just the CR. For example, "a\r\nb\n\r" becomes "ab\n\r".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      ++i;  // the pair goes; a lone line feed stays
      continue;
    }
    out += raw[i];
  }
  // Output made only of CR LF pairs counts as empty too.
  if (out.empty()) return apperrors::Status::Unavailable("Not Available");
  return out;
}

}  // namespace system_status::common
