/*
 * Reads multipart/form-data bodies incrementally. ParseMediaType and FormBoundary read header
 * values. Parser keeps unread bytes in buffer_ with a start_ offset, moves through preamble,
 * delimiter, header and body states, and hands each part to a PartSink as BeginPart, PartData and
 * EndPart. FormBuilder is the sink ReadForm uses: it keeps named values in memory, writes file
 * parts to temporary files made with mkostemp, and moves them into a Form, whose destructor
 * unlinks them. ReadForm pulls 64 KiB chunks from a Reader, feeds them to the parser and calls
 * Finish before taking the Form.
 */
#include "multipart/form.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace multipart {
namespace {

using apperrors::Status;

// Blanks and tabs allowed between a boundary and its line end: a sender
// needs at most a few, so more are refused rather than buffered.
constexpr size_t kMaxTransportPadding = 256;
// The size of each Read request ReadForm makes; one heap buffer of this size is reused for the
// whole body.
constexpr size_t kReadChunk = 64 * 1024;
// RFC 2046 caps a boundary at 70 characters; FormBoundary refuses longer ones.
constexpr size_t kMaxBoundary = 70;

// ASCII-only lower-casing that ignores the locale, so header names and parameter names fold the
// same way everywhere.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = Lower(c);
  return lower;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A token character of RFC 9110 (visible, no separator).
bool IsTokenChar(char c) {
  // Controls, space and DEL are refused; bytes above 127 fail too, as negative values when char is
  // signed and through c >= 127 when it is unsigned.
  if (c <= ' ' || c >= 127) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

// A character of RFC 2046's bchars.
bool IsBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the string's terminating NUL, so the c != '\0' test keeps the zero byte
  // out.
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

Status Malformed(std::string what) { return Status::InvalidArgument("multipart: " + what); }

// A configured folder wins; an unset or empty TMPDIR falls back to /tmp.
std::string SpoolFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

// ---- Headers

std::string PartHeaders::Get(std::string_view name) const {
  // Returns a copy of the first field whose name matches without regard to case.
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

std::string MediaType::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    // Compares exactly; ParseMediaType lower-cases the keys, so callers pass lower-case names.
    if (key == name) return value;
  }
  return "";
}

bool MediaType::HasParam(std::string_view name) const {
  for (const auto& param : params) {
    if (param.first == name) return true;
  }
  return false;
}

// For example, `Form-Data; name="a\"b"; filename=x.txt` gives the type "form-data" and the params
// name=a"b and filename=x.txt, in that order.
apperrors::Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType media;
  const size_t semicolon = value.find(';');
  const std::string_view type = Trim(value.substr(0, semicolon));
  if (type.empty()) return Malformed("a header value without a type");
  for (char c : type) {
    if (!IsTokenChar(c) && c != '/') return Malformed("a malformed type in a header value");
  }
  media.type = LowerCase(type);
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
  while (true) {
    while (!rest.empty() && (IsBlank(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t key_end = 0;
    while (key_end < rest.size() && IsTokenChar(rest[key_end])) ++key_end;
    // The key needs at least one token character followed directly by '='; "a; b" and "a; b =c"
    // both fail here.
    if (key_end == 0 || key_end == rest.size() || rest[key_end] != '=') {
      return Malformed("a header parameter without a value");
    }
    std::string key = LowerCase(rest.substr(0, key_end));
    rest.remove_prefix(key_end + 1);
    std::string param_value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash takes the next byte literally; a backslash as the last byte is kept as is,
        // and the loop then ends without a closing quote.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          param_value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          param_value.push_back(rest[i]);
        }
      }
      if (!closed) return Malformed("an unclosed quote in a header parameter");
      // Steps past the closing quote.
      rest.remove_prefix(i + 1);
    } else {
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      // An unquoted value needs at least one token character, so "name=;" fails.
      if (end == 0) return Malformed("a header parameter without a value");
      param_value = std::string(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    // After a value, only blanks may come before the next ';', so `name=a b` fails.
    if (!rest.empty() && rest.front() != ';') {
      return Malformed("text after a header parameter's value");
    }
    // The check runs after lower-casing, so "Name" and "name" count as the same parameter.
    if (media.HasParam(key)) return Malformed("a header parameter given twice");
    media.params.emplace_back(std::move(key), std::move(param_value));
  }
  return media;
}

apperrors::Result<std::string> FormBoundary(std::string_view content_type) {
  ASSIGN_OR_RETURN(const MediaType media, ParseMediaType(content_type));
  if (media.type != "multipart/form-data") {
    return Malformed("the request is not a multipart/form-data submission");
  }
  std::string boundary = media.Param("boundary");
  // A boundary may not end in a blank; the rule of 1 to 70 characters comes from RFC 2046.
  if (boundary.empty() || boundary.size() > kMaxBoundary || boundary.back() == ' ') {
    return Malformed("the form's boundary is missing or malformed");
  }
  for (char c : boundary) {
    if (!IsBoundaryChar(c)) return Malformed("the form's boundary is missing or malformed");
  }
  return boundary;
}

// ---- The push parser

Parser::Parser(std::string boundary, PartSink& sink, const FormLimits& limits)
    : delimiter_("\r\n--" + boundary),
      sink_(sink),
      max_parts_(limits.max_parts),
      max_header_bytes_(limits.max_header_bytes),
      // The first delimiter may open the body, with no line end before it.
      buffer_("\r\n") {}

// Failure is sticky: later Feed and Finish calls return failure_. Clearing the buffer frees what
// was held.
apperrors::Status Parser::Fail(apperrors::Status failure) {
  state_ = State::kFailed;
  failure_ = std::move(failure);
  buffer_.clear();
  start_ = 0;
  return failure_;
}

apperrors::Status Parser::Feed(std::string_view data) {
  if (state_ == State::kFailed) return failure_;
  // Bytes after the closing delimiter are epilogue and are dropped unread.
  if (state_ == State::kEpilogue) return Status::Ok();
  buffer_.append(data);
  return Run();
}

apperrors::Status Parser::Finish() {
  if (state_ == State::kFailed) return failure_;
  if (state_ == State::kEpilogue) return Status::Ok();
  return Fail(Malformed("the form ends before its closing boundary"));
}

// Each step either moves state_ on or sets need_more; the loop stops at the first request for more
// bytes, so each Feed advances as far as the buffered bytes allow.
apperrors::Status Parser::Run() {
  bool need_more = false;
  while (!need_more) {
    Status step;
    switch (state_) {
      case State::kPreamble:
      case State::kBody:
        step = ScanForDelimiter(&need_more);
        break;
      case State::kAfterDelimiter:
        step = AfterDelimiter(&need_more);
        break;
      case State::kHeaders:
        step = HeaderLines(&need_more);
        break;
      case State::kEpilogue:
        buffer_.clear();
        start_ = 0;
        return Status::Ok();
      case State::kFailed:
        return failure_;
    }
    if (!step.ok()) return Fail(std::move(step));
  }
  // Taken bytes leave the buffer once per piece, not once per step.
  buffer_.erase(0, start_);
  start_ = 0;
  return Status::Ok();
}

apperrors::Status Parser::ScanForDelimiter(bool* need_more) {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  const size_t at = rest.find(delimiter_);
  if (at == std::string_view::npos) {
    // The last bytes may begin a delimiter that the next piece completes.
    const size_t keep = std::min(rest.size(), delimiter_.size() - 1);
    const size_t taken = rest.size() - keep;
    // The taken > 0 guard keeps PartData from ever being called with empty data; in the preamble,
    // bytes are only dropped.
    if (taken > 0 && state_ == State::kBody) RETURN_IF_ERROR(sink_.PartData(rest.substr(0, taken)));
    start_ += taken;
    *need_more = true;
    return Status::Ok();
  }
  if (at > 0 && state_ == State::kBody) RETURN_IF_ERROR(sink_.PartData(rest.substr(0, at)));
  // start_ stops at the delimiter itself, which AfterDelimiter expects to find at the start of
  // rest.
  start_ += at;
  state_ = State::kAfterDelimiter;
  return Status::Ok();
}

apperrors::Status Parser::AfterDelimiter(bool* need_more) {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  const std::string_view after = rest.substr(delimiter_.size());
  // Two bytes past the delimiter are needed to tell a closing "--" from padding or a line end.
  if (after.size() < 2) {
    *need_more = true;
    return Status::Ok();
  }
  if (after[0] == '-' && after[1] == '-') {
    if (in_part_) RETURN_IF_ERROR(sink_.EndPart());
    in_part_ = false;
    state_ = State::kEpilogue;
    // Marks the whole buffer as taken; Run then clears it in the kEpilogue state.
    start_ = buffer_.size();
    return Status::Ok();
  }
  size_t blanks = 0;
  while (blanks < after.size() && IsBlank(after[blanks])) ++blanks;
  if (blanks > kMaxTransportPadding) return Malformed("a boundary line too long");
  // Padding or a lone CR at the buffer's end could still become a valid line end, so more bytes
  // are awaited.
  if (blanks == after.size() || (after[blanks] == '\r' && blanks + 1 == after.size())) {
    *need_more = true;
    return Status::Ok();
  }
  if (after[blanks] != '\r' || after[blanks + 1] != '\n') {
    // The boundary's text inside a part's data, not a delimiter: its first
    // byte is data and the search goes on after it.
    if (in_part_) RETURN_IF_ERROR(sink_.PartData(rest.substr(0, 1)));
    start_ += 1;
    // Scanning resumes one byte later, so the same false match is not found again.
    state_ = in_part_ ? State::kBody : State::kPreamble;
    return Status::Ok();
  }
  if (in_part_) RETURN_IF_ERROR(sink_.EndPart());
  in_part_ = false;
  // For example, "\r\n--xb0und  \r\n" skips 10 + 2 + 2 = 14 bytes.
  start_ += delimiter_.size() + blanks + 2;
  // Each opening delimiter counts as a part before its headers are read: with max_parts 8, the
  // ninth fails.
  if (++parts_ > max_parts_) {
    return Malformed("more than " + std::to_string(max_parts_) + " parts in the form");
  }
  fields_.clear();
  header_bytes_ = 0;
  state_ = State::kHeaders;
  return Status::Ok();
}

apperrors::Status Parser::HeaderLines(bool* need_more) {
  const auto too_long = [this] {
    return Malformed("a part's header block is longer than " + std::to_string(max_header_bytes_) +
                     " bytes");
  };
  while (true) {
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    const size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      // The unfinished line counts too, so a header line with no end is refused once it passes the
      // limit instead of growing without bound.
      if (header_bytes_ + rest.size() > max_header_bytes_) return too_long();
      *need_more = true;
      return Status::Ok();
    }
    // CRLFs count, including the one of the empty line that ends the block.
    header_bytes_ += end + 2;
    if (header_bytes_ > max_header_bytes_) return too_long();
    const std::string_view line = rest.substr(0, end);
    start_ += end + 2;
    if (line.empty()) {
      // fields_ is cleared after the move so that the next block starts from an empty vector.
      RETURN_IF_ERROR(sink_.BeginPart(PartHeaders(std::move(fields_))));
      fields_.clear();
      in_part_ = true;
      state_ = State::kBody;
      return Status::Ok();
    }
    if (IsBlank(line.front())) {
      // A folded line continues the field before it.
      if (fields_.empty()) return Malformed("a part's header block opens with a folded line");
      fields_.back().second += " ";
      fields_.back().second += Trim(line);
      continue;
    }
    const size_t colon = line.find(':');
    // A colon at index 0 would give an empty field name.
    if (colon == std::string_view::npos || colon == 0) {
      return Malformed("a malformed header line in a part");
    }
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return Malformed("a malformed header name in a part");
    }
    // The name keeps its case; Get folds case when looking it up.
    fields_.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
}

// ---- Forms

Form::Form(Form&& other) noexcept
    : values_(std::move(other.values_)), files_(std::move(other.files_)) {
  // Clearing the source leaves its destructor no paths to unlink, so files now owned here survive.
  other.values_.clear();
  other.files_.clear();
}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    // This form's own files are removed before it takes over the other's.
    RemoveFiles();
    values_ = std::move(other.values_);
    files_ = std::move(other.files_);
    other.values_.clear();
    other.files_.clear();
  }
  return *this;
}

Form::~Form() { RemoveFiles(); }

// unlink failures are ignored; the list is emptied either way.
void Form::RemoveFiles() {
  for (const FilePart& file : files_) ::unlink(file.path.c_str());
  files_.clear();
}

// A linear search that returns the first exact-case match, in arrival order.
const std::string* Form::Value(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return &value;
  }
  return nullptr;
}

const FilePart* Form::File(std::string_view name) const {
  for (const FilePart& file : files_) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Builds a Form from the parser's parts: values in memory, files spooled.
class FormBuilder final : public PartSink {
 public:
  // limits_ is kept by reference, so the limits must outlive the builder.
  explicit FormBuilder(const FormLimits& limits)
      : limits_(limits), spool_dir_(SpoolFolder(limits.spool_dir)) {}
  // Removes the spool file of a part still open, as when parsing fails in the middle of a file.
  ~FormBuilder() override { DropSpool(); }
  FormBuilder(const FormBuilder&) = delete;
  FormBuilder& operator=(const FormBuilder&) = delete;

  apperrors::Status BeginPart(const PartHeaders& headers) override {
    // Each part starts as skipped with fresh buffers, so a part that fails a test below carries
    // nothing over.
    kind_ = Kind::kSkipped;
    value_.clear();
    file_ = FilePart();
    apperrors::Result<MediaType> disposition = ParseMediaType(headers.Get("Content-Disposition"));
    // Parts that are not named form fields carry nothing a form reader
    // takes; they are read past.
    if (!disposition.ok() || disposition->type != "form-data") return Status::Ok();
    std::string name = disposition->Param("name");
    if (name.empty()) return Status::Ok();
    std::string filename = disposition->Param("filename");
    // An absent or empty filename makes a value part, so `filename=""` is read as a value.
    if (filename.empty()) {
      kind_ = Kind::kValue;
      value_name_ = std::move(name);
      return Status::Ok();
    }
    std::string path = spool_dir_ + "/lv-form-XXXXXX";
    // mkostemp replaces the XXXXXX suffix in place; O_CLOEXEC keeps the descriptor from passing to
    // programs started through exec.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      return Status::Internal("multipart: cannot create a spool file in " + spool_dir_ + ": " +
                              std::strerror(errno));
    }
    // spool_fd_ is set only once the file exists, so DropSpool never touches a path that was not
    // created.
    spool_fd_ = fd;
    file_.name = std::move(name);
    file_.filename = std::move(filename);
    file_.content_type = headers.Get("Content-Type");
    file_.path = std::move(path);
    kind_ = Kind::kFile;
    return Status::Ok();
  }

  apperrors::Status PartData(std::string_view data) override {
    switch (kind_) {
      case Kind::kSkipped:
        return Status::Ok();
      case Kind::kValue:
        // value_bytes_ is never reset between parts, so the limit bounds all values together: with
        // 512, values of 300 and 300 bytes fail on the second.
        if (value_bytes_ + data.size() > limits_.max_value_bytes) {
          return Malformed("the form's values are longer than " +
                           std::to_string(limits_.max_value_bytes) + " bytes");
        }
        value_bytes_ += data.size();
        value_.append(data);
        return Status::Ok();
      case Kind::kFile:
        // file_.size starts at zero for each file, since BeginPart resets file_, so this limit
        // applies to each file separately.
        if (file_.size + data.size() > limits_.max_file_bytes) {
          return Malformed("a file of the form is longer than " +
                           std::to_string(limits_.max_file_bytes) + " bytes");
        }
        RETURN_IF_ERROR(WriteSpool(data));
        file_.size += data.size();
        return Status::Ok();
    }
    return Status::Ok();
  }

  apperrors::Status EndPart() override {
    if (kind_ == Kind::kValue)
      form_.values_.emplace_back(std::move(value_name_), std::move(value_));
    if (kind_ == Kind::kFile) {
      // spool_fd_ goes to -1 before close, so DropSpool neither closes it again nor unlinks a file
      // handed to form_.
      const int fd = spool_fd_;
      spool_fd_ = -1;
      if (::close(fd) != 0) {
        const Status failure = Status::Internal("multipart: cannot close the spool file " +
                                                file_.path + ": " + std::strerror(errno));
        ::unlink(file_.path.c_str());
        return failure;
      }
      // From here form_ owns the file, and its destructor unlinks it.
      form_.files_.push_back(std::move(file_));
    }
    kind_ = Kind::kSkipped;
    return Status::Ok();
  }

  // Meant for use after Parser::Finish succeeds; the builder's form is left empty, so the files
  // pass to the caller.
  Form Take() { return std::move(form_); }

 private:
  enum class Kind { kSkipped, kValue, kFile };

  // Loops until every byte is written, retrying on EINTR; a write that returns 0 is treated as a
  // failure, so the loop cannot spin.
  apperrors::Status WriteSpool(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(spool_fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return Status::Internal("multipart: cannot write the spool file " + file_.path + ": " +
                                std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

  // The file of a part under way, when the form is given up.
  void DropSpool() {
    if (spool_fd_ < 0) return;
    ::close(spool_fd_);
    spool_fd_ = -1;
    ::unlink(file_.path.c_str());
  }

  const FormLimits& limits_;
  const std::string spool_dir_;
  Form form_;
  Kind kind_ = Kind::kSkipped;
  std::string value_name_;
  std::string value_;
  size_t value_bytes_ = 0;
  FilePart file_;
  // -1 whenever no spool file is open.
  int spool_fd_ = -1;
};

// On any early return, the builder's destructor removes an unfinished spool file and form_'s
// destructor removes the finished ones. The parser is declared after the builder, so it is
// destroyed first, before the sink it refers to.
apperrors::Result<Form> ReadForm(Reader& body, std::string_view boundary,
                                 const FormLimits& limits) {
  FormBuilder builder(limits);
  Parser parser(std::string(boundary), builder, limits);
  auto chunk = std::make_unique<char[]>(kReadChunk);
  while (true) {
    ASSIGN_OR_RETURN(const size_t n, body.Read(chunk.get(), kReadChunk));
    // A read of zero bytes marks the end of the body.
    if (n == 0) break;
    RETURN_IF_ERROR(parser.Feed(std::string_view(chunk.get(), n)));
  }
  // Finish refuses a body that ended before its closing delimiter.
  RETURN_IF_ERROR(parser.Finish());
  return builder.Take();
}

}  // namespace multipart
