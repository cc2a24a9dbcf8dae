/*
 * Builds a RequestForm from a request. The query's parameters are copied first; then the multipart
 * body is read, either from memory or from the file the body was spooled to, and its file parts
 * are spooled to a folder. A body that fails to read is kept as a status. Value then falls back to
 * the query alone, and File returns that status.
 */
#include "routes/request_form.h"

#include <utility>

#include "setup/environment/environment.h"

namespace routes {
namespace {

apperrors::Result<multipart::Form> ReadBodyForm(const net::Request& r,
                                                const multipart::FormLimits& limits) {
  ASSIGN_OR_RETURN(const std::string boundary,
                   multipart::FormBoundary(r.headers.Get("Content-Type")));
  // An empty body_file means the body is held in r.body; otherwise the body was spooled to that
  // path and is read back from the file.
  if (r.body_file.empty()) {
    multipart::StringReader body(r.body);
    return multipart::ReadForm(body, boundary, limits);
  }
  ASSIGN_OR_RETURN(multipart::FileReader body, multipart::FileReader::Open(r.body_file));
  return multipart::ReadForm(body, boundary, limits);
}

}  // namespace

RequestForm RequestForm::Parse(const net::Request& r, const multipart::FormLimits& limits) {
  RequestForm form;
  form.query_ = r.QueryParams();
  // File parts go to the service's own spool folder, which the next start
  // empties of what a killed process left.
  multipart::FormLimits spooled = limits;
  // A spool_dir the caller set is kept; only an empty one is replaced by the service folder.
  if (spooled.spool_dir.empty()) spooled.spool_dir = setup::environment::SpoolFolder();
  apperrors::Result<multipart::Form> body = ReadBodyForm(r, spooled);
  if (body.ok()) {
    form.body_ = std::move(body).value();
  } else {
    // body_ is left as constructed, and this status is what File answers with for every name.
    form.body_status_ = body.status();
  }
  return form;
}

std::string RequestForm::Value(std::string_view name) const {
  // A body value wins over a query value of the same name. Query pairs are scanned in order, so
  // the first pair with the name is the one returned.
  if (const std::string* value = body_.Value(name); value != nullptr) return *value;
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return "";
}

apperrors::Result<const multipart::FilePart*> RequestForm::File(std::string_view name) const {
  // A body that failed to parse answers every file lookup with its parse error rather than
  // NotFound.
  if (!body_status_.ok()) return body_status_;
  const multipart::FilePart* file = body_.File(name);
  if (file == nullptr) {
    return apperrors::Status::NotFound("multipart: the form has no file \"" + std::string(name) +
                                       "\"");
  }
  return file;
}

}  // namespace routes
