// Reading multipart/form-data bodies (RFC 7578, with the boundaries of
// RFC 2046) as a stream: a push parser that hands each part's headers and
// data to a sink as the bytes arrive, and ReadForm on top of it, which keeps
// the value parts in memory and spools every file part to a temporary file
// of its own, so that a file part is never held whole in memory. Every
// size is bounded (FormLimits); a body past a limit, malformed, or cut short
// before its closing delimiter is refused, and nothing it spooled is left.
// A Parser or a Form is used by one task at a time; the functions are safe
// for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperrors/status.h"
#include "multipart/reader.h"

namespace multipart {

struct FormLimits {
  // Parts of any kind: each costs its headers in memory, a file part a file.
  size_t max_parts = 1000;
  // One part's header block, line ends included.
  size_t max_header_bytes = 16 * 1024;
  // The value parts together, kept in memory: form values are short texts.
  size_t max_value_bytes = 1024 * 1024;
  // One file part; the server's upload limit bounds the whole body as well.
  uint64_t max_file_bytes = 8ULL * 1024 * 1024 * 1024;
  // Where file parts are spooled: the folder of $TMPDIR, else /tmp, when
  // empty.
  std::string spool_dir;
};

// ---- Headers

// The header fields of one part, in arrival order; names compare
// case-insensitively, folded lines are joined with one blank.
class PartHeaders {
 public:
  explicit PartHeaders(std::vector<std::pair<std::string, std::string>> fields = {})
      : fields_(std::move(fields)) {}
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A header value of the form `type; key=value; key="quoted value"`: the
// type in lower case and the parameters, names in lower case, values
// unquoted (backslash escapes resolved). Fails with InvalidArgument for a
// malformed value (an empty type, a parameter without "=", an unclosed
// quote, a repeated parameter).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of parameter `name` (lower case), or "" when absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};
apperrors::Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a Content-Type header value "multipart/form-data;
// boundary=...". Fails with InvalidArgument when the type is another, the
// parameter is missing, or the boundary is not 1 to 70 of the characters
// RFC 2046 allows (ending in one that is not a blank).
apperrors::Result<std::string> FormBoundary(std::string_view content_type);

// ---- The push parser

// What the parser hands its parts to, in order: BeginPart, PartData any
// number of times (never with empty data), EndPart. A failure returned by
// the sink stops the parser with that failure.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual apperrors::Status BeginPart(const PartHeaders& headers) = 0;
  virtual apperrors::Status PartData(std::string_view data) = 0;
  virtual apperrors::Status EndPart() = 0;
};

class Parser {
 public:
  // `boundary` as FormBoundary returns it; only max_parts and
  // max_header_bytes of `limits` apply here. The sink outlives the parser.
  Parser(std::string boundary, PartSink& sink, const FormLimits& limits = {});

  // Takes the next bytes of the body, in pieces of any size. The preamble
  // before the first delimiter and the epilogue after the closing one are
  // skipped. Fails (InvalidArgument for the body's faults) on a malformed
  // header block, a limit passed or the sink's failure; once failed it
  // keeps returning that failure and calls the sink no more.
  apperrors::Status Feed(std::string_view data);

  // The end of the body: fails unless the closing delimiter has come.
  apperrors::Status Finish();

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue, kFailed };

  // Runs the state machine over buffer_ as far as its bytes allow.
  apperrors::Status Run();
  apperrors::Status Fail(apperrors::Status failure);
  // Searches buffer_ for the delimiter; what comes before it is the
  // current part's data (or the preamble).
  apperrors::Status ScanForDelimiter(bool* need_more);
  apperrors::Status AfterDelimiter(bool* need_more);
  apperrors::Status HeaderLines(bool* need_more);

  const std::string delimiter_;  // CRLF "--" boundary
  PartSink& sink_;
  const size_t max_parts_;
  const size_t max_header_bytes_;
  State state_ = State::kPreamble;
  apperrors::Status failure_;
  std::string buffer_;  // bytes not yet taken
  size_t start_ = 0;    // buffer_'s bytes before it are taken
  bool in_part_ = false;
  size_t parts_ = 0;
  size_t header_bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;  // of the part's header block
};

// ---- Forms

// One file part of a form, spooled to `path` (removed with its Form).
struct FilePart {
  std::string name;          // the form field's name
  std::string filename;      // as the sender gave it; never a local path
  std::string content_type;  // the part's Content-Type, "" when absent
  std::string path;          // the spooled copy of its bytes
  uint64_t size = 0;
};

// A form read whole: its value parts and its file parts in arrival order.
// A part without a form-data name is skipped; one whose Content-Disposition
// carries a non-empty filename is a file part, any other a value.
// Move-only; the spooled files are removed when the Form is destroyed.
class Form {
 public:
  Form() = default;
  Form(Form&& other) noexcept;
  Form& operator=(Form&& other) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  ~Form();

  // The first value named `name`; null when there is none.
  const std::string* Value(std::string_view name) const;
  // The first file part named `name`; null when there is none.
  const FilePart* File(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }
  const std::vector<FilePart>& files() const { return files_; }

 private:
  friend class FormBuilder;
  void RemoveFiles();
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<FilePart> files_;
};

// Reads the whole body from `body` as a form with `boundary`. Fails with
// InvalidArgument when the body is malformed, cut short or past a limit,
// with the reader's failure when it cannot be read, and with Internal when
// a spool file cannot be made or written; nothing is left spooled then.
apperrors::Result<Form> ReadForm(Reader& body, std::string_view boundary,
                                 const FormLimits& limits = {});

}  // namespace multipart
