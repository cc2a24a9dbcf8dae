// The multipart form reader on bodies as senders write them, split at every
// position, and on bodies that are malformed, cut short or past a limit.
#include "multipart/form.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace multipart {
namespace {

// The boundary that Body() writes and that every Parser and ReadForm call here is given, so
// helper-built bodies match what the reader looks for.
constexpr char kBoundary[] = "----form-b0undary";

// Joins parts the way a sender writes them: the first delimiter lacks the leading CRLF only when
// the preamble is empty, each later one follows a CRLF, and the closing delimiter gets two dashes
// before the epilogue; Body({"P"}) with boundary B gives "--B\r\nP\r\n--B--".
std::string Body(const std::vector<std::string>& parts, const std::string& preamble = "",
                 const std::string& epilogue = "") {
  std::string body = preamble;
  for (const std::string& part : parts) {
    body += (body.empty() ? "--" : "\r\n--") + std::string(kBoundary) + "\r\n" + part;
  }
  return body + "\r\n--" + kBoundary + "--" + epilogue;
}

// A named part with no filename, which ReadForm keeps as a value; the empty line ends the header
// block.
std::string ValuePart(const std::string& name, const std::string& value) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

// A named part with a filename and a Content-Type, which ReadForm spools to a file.
std::string FilePartText(const std::string& name, const std::string& filename,
                         const std::string& content) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content;
}

// What a sink saw, as one text: "B[headers]", "D<data>" merged per part, "E".
class RecordingSink final : public PartSink {
 public:
  // Records every header as name=value; and opens the "D<" that PartData fills, so one part reads
  // B[...]D<...>E.
  apperrors::Status BeginPart(const PartHeaders& headers) override {
    log += "B[";
    for (const auto& [name, value] : headers.all()) log += name + "=" + value + ";";
    log += "]D<";
    return apperrors::Status::Ok();
  }
  // Data from several calls runs together, so a body fed in any pieces gives the same record; an
  // empty call is marked, so a parser handing out empty pieces fails the comparison.
  apperrors::Status PartData(std::string_view data) override {
    if (data.empty()) log += "(empty data)";
    log.append(data);
    return apperrors::Status::Ok();
  }
  apperrors::Status EndPart() override {
    log += ">E";
    return apperrors::Status::Ok();
  }
  // The record, compared whole against each case's expected text.
  std::string log;
};

// The sink's record up to where parsing stopped, and the first failing status, or Ok after Finish.
struct Outcome {
  std::string log;
  apperrors::Status status;
};

// Feeds body split at each offset in cuts, which must not fall and must not pass body.size(); cuts
// {3, 7} feed [0,3), [3,7) and [7,end), and Finish runs only if every Feed succeeded. A cut at 0
// or at the end feeds an empty piece.
Outcome ParseInPieces(const std::string& body, const std::vector<size_t>& cuts,
                      const FormLimits& limits = {}) {
  RecordingSink sink;
  Parser parser(kBoundary, sink, limits);
  size_t from = 0;
  apperrors::Status status;
  for (size_t cut : cuts) {
    status = parser.Feed(std::string_view(body).substr(from, cut - from));
    from = cut;
    if (!status.ok()) return {sink.log, status};
  }
  status = parser.Feed(std::string_view(body).substr(from));
  if (status.ok()) status = parser.Finish();
  return {sink.log, status};
}

// Each case gives the boundary FormBoundary must return, or nullopt for a refusal with
// kInvalidArgument: names match in any case, quotes are removed, and 70 characters is the most
// accepted while 71 is refused, as are a trailing blank, empty, a semicolon, a missing or repeated
// boundary, another type and an unclosed quote.
TEST(FormBoundaryTest, TakesOnlyFormDataWithAWellFormedBoundary) {
  const struct {
    std::string content_type;
    std::optional<std::string> want;
  } kCases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data;boundary=------------------------d74496d66958873e",
       "------------------------d74496d66958873e"},
      {"multipart/form-data; charset=utf-8; boundary=x", "x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data; boundary=\"ends in a blank \"", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"semi;colon\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content_type);
    apperrors::Result<std::string> boundary = FormBoundary(c.content_type);
    // ASSERT, so that a refused result is never dereferenced; the message shows why a wanted
    // boundary was refused.
    ASSERT_EQ(c.want.has_value(), boundary.ok()) << boundary.status().message();
    if (c.want) {
      EXPECT_EQ(*c.want, *boundary);
    } else {
      EXPECT_EQ(apperrors::Code::kInvalidArgument, boundary.status().code());
    }
  }
}

// Type and parameter names come back lower-cased, quoted values lose their quotes and backslash
// escapes, blanks around ';' and empty ';;' items are skipped, and an absent parameter reads as an
// empty string.
TEST(ParseMediaTypeTest, ReadsTypeAndParameters) {
  auto media =
      ParseMediaType(R"(Form-Data; name="file"; filename="C:\\up\"date\".bin" ; Size=12;; x=y)");
  ASSERT_TRUE(media.ok()) << media.status().message();
  EXPECT_EQ("form-data", media->type);
  EXPECT_EQ("file", media->Param("name"));
  EXPECT_EQ(R"(C:\up"date".bin)", media->Param("filename"));
  EXPECT_EQ("12", media->Param("size"));
  EXPECT_EQ("y", media->Param("x"));
  EXPECT_EQ("", media->Param("absent"));
  // Each text lacks a type, a parameter name, a value or a closing quote, or has an unquoted
  // blank.
  for (const char* bad : {"", " ; name=x", "form-data; name", "form-data; name=", "form-data; =x",
                          "form-data; name=\"x", "form-data; name=x y", "a b; name=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMediaType(bad).ok());
  }
}

// Every body is parsed whole, in two pieces split at every position, and one
// byte at a time: the parts must come out the same each time.
TEST(ParserTest, PiecesOfAnySizeGiveTheSameParts) {
  const std::string b = kBoundary;
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } kCases[] = {
      {"two parts", Body({ValuePart("a", "1"), FilePartText("f", "x.bin", "bytes")}),
       "B[Content-Disposition=form-data; name=\"a\";]D<1>E"
       "B[Content-Disposition=form-data; name=\"f\"; filename=\"x.bin\";"
       "Content-Type=application/octet-stream;]D<bytes>E"},
      {"preamble and epilogue", Body({ValuePart("a", "1")}, "ignored\r\n", "\r\nignored too"),
       "B[Content-Disposition=form-data; name=\"a\";]D<1>E"},
      {"no parts", "--" + b + "--", ""},
      {"an empty part and no headers", Body({"\r\n"}), "B[]D<>E"},
      {"blanks after a boundary", "--" + b + " \t\r\nX: 1\r\n\r\nv\r\n--" + b + "--\r\n",
       "B[X=1;]D<v>E"},
      {"line ends and dashes in the data",
       Body({ValuePart("a", "\r\n--\r\n-" + b + "\r\n--" + b.substr(0, 5) + "\r\n")}),
       "B[Content-Disposition=form-data; name=\"a\";]D<\r\n--\r\n-" + b + "\r\n--" +
           b.substr(0, 5) + "\r\n>E"},
      {"the boundary's text inside the data",
       Body({ValuePart("a", "x\r\n--" + b + "tail\r\n--" + b + "-single")}),
       "B[Content-Disposition=form-data; name=\"a\";]D<x\r\n--" + b + "tail\r\n--" + b +
           "-single>E"},
      {"folded header", Body({"X-Long: one\r\n  two\r\n\tthree\r\n\r\nv"}),
       "B[X-Long=one two three;]D<v>E"},
      {"binary data", Body({ValuePart("a", std::string("\0\xff\r\r\n\n", 6))}),
       "B[Content-Disposition=form-data; name=\"a\";]D<" + std::string("\0\xff\r\r\n\n", 6) + ">E"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The whole body in one Feed must already give the expected record before the splits are
    // tried.
    Outcome whole = ParseInPieces(c.body, {});
    ASSERT_TRUE(whole.status.ok()) << whole.status.message();
    EXPECT_EQ(c.want, whole.log);
    // cut runs from 0 to size inclusive, so empty first and last pieces are fed too, and splits
    // land inside delimiters, CRLFs and closing dashes.
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      Outcome two = ParseInPieces(c.body, {cut});
      ASSERT_TRUE(two.status.ok()) << "cut at " << cut << ": " << two.status.message();
      ASSERT_EQ(c.want, two.log) << "cut at " << cut;
    }
    // Cuts 1 to size-1 feed one byte per call.
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < c.body.size(); ++i) every_byte.push_back(i);
    Outcome bytes = ParseInPieces(c.body, every_byte);
    ASSERT_TRUE(bytes.status.ok()) << bytes.status.message();
    EXPECT_EQ(c.want, bytes.log);
  }
}

// Every case must fail with kInvalidArgument and a message holding want_text, under limits of 2
// parts and 64 header bytes, both fed whole and split after the first byte.
TEST(ParserTest, RefusesMalformedCutAndOversizedBodies) {
  const std::string b = kBoundary;
  const std::string good = Body({ValuePart("a", "1")});
  FormLimits small;
  small.max_parts = 2;
  small.max_header_bytes = 64;
  const struct {
    const char* name;
    std::string body;
    std::string want_text;
  } kCases[] = {
      {"empty body", "", "ends before its closing boundary"},
      {"no delimiter", "just text", "ends before its closing boundary"},
      {"cut in a part's data", good.substr(0, good.size() / 2), "ends before its closing boundary"},
      {"cut before the closing dashes", good.substr(0, good.size() - 2),
       "ends before its closing boundary"},
      {"cut in the headers", "--" + b + "\r\nX: 1", "ends before its closing boundary"},
      {"header line without a colon", Body({"no colon\r\n\r\nv"}), "malformed header line"},
      {"header name with a blank", Body({"Bad Name: v\r\n\r\nv"}), "malformed header name"},
      {"folded first line", Body({" folded\r\n\r\nv"}), "opens with a folded line"},
      {"header block too long", Body({"X: " + std::string(80, 'h') + "\r\n\r\nv"}),
       "longer than 64 bytes"},
      {"header block too long without a line end", "--" + b + "\r\n" + std::string(100, 'h'),
       "longer than 64 bytes"},
      {"too many parts", Body({"\r\n", "\r\n", "\r\n"}), "more than 2 parts"},
      {"boundary line too long", "--" + b + std::string(300, ' ') + "\r\n\r\n", "too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, std::vector<size_t>{1}}) {
      // Bodies under 2 bytes run whole only: for the empty body, substr(1) would throw
      // std::out_of_range.
      if (!cuts.empty() && c.body.size() < 2) continue;
      Outcome outcome = ParseInPieces(c.body, cuts, small);
      ASSERT_FALSE(outcome.status.ok());
      EXPECT_EQ(apperrors::Code::kInvalidArgument, outcome.status.code());
      EXPECT_NE(std::string::npos, outcome.status.message().find(c.want_text))
          << outcome.status.message();
    }
  }
}

// Once the sink's PartData fails, that same status comes back from this Feed, from later Feeds and
// from Finish, and the sink gets no more data.
TEST(ParserTest, ASinkFailureStopsTheParser) {
  class FailingSink final : public PartSink {
   public:
    apperrors::Status BeginPart(const PartHeaders&) override { return apperrors::Status::Ok(); }
    apperrors::Status PartData(std::string_view) override {
      ++data_calls;
      return apperrors::Status::Unavailable("disk full");
    }
    apperrors::Status EndPart() override { return apperrors::Status::Ok(); }
    int data_calls = 0;
  } sink;
  Parser parser(kBoundary, sink);
  const std::string body = Body({ValuePart("a", "1"), ValuePart("b", "2")});
  // The body has two parts, yet data_calls stays 1: parsing stops at the first failure.
  EXPECT_EQ(apperrors::Status::Unavailable("disk full"), parser.Feed(body));
  EXPECT_EQ(apperrors::Status::Unavailable("disk full"), parser.Feed("more"));
  EXPECT_EQ(apperrors::Status::Unavailable("disk full"), parser.Finish());
  EXPECT_EQ(1, sink.data_calls);
}

// A folder of its own for the spooled files, so that a test sees every file
// the reader leaves behind.
class SpoolFolder {
 public:
  // mkdtemp rewrites the six X's in place, so name must be a writable array; the full folder path
  // is kept.
  SpoolFolder() {
    char name[] = "/tmp/lv-multipart-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  // remove_all deletes the folder and anything the reader left in it, so no test sees another's
  // files.
  ~SpoolFolder() { std::filesystem::remove_all(path); }
  // Full paths in the iterator's unspecified order; the tests only count them or check that there
  // are none.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      names.push_back(entry.path().string());
    }
    return names;
  }
  std::string path;
};

// Binary mode, so zero bytes and CR LF pairs in spooled data compare exactly.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Hands out the body in pieces of random sizes, then fails when told to.
class PieceReader final : public Reader {
 public:
  // fail_at is a byte offset: bytes before it are handed out, and every read from it on fails.
  PieceReader(std::string text, std::optional<size_t> fail_at = std::nullopt)
      : text_(std::move(text)), fail_at_(fail_at) {}
  // Each call returns 1 to 9000 bytes, capped by the buffer and by what remains, so ReadForm sees
  // uneven pieces; at the end it returns 0.
  apperrors::Result<size_t> Read(char* buffer, size_t size) override {
    if (fail_at_ && at_ >= *fail_at_) return apperrors::Status::Unavailable("connection reset");
    size_t n =
        std::min({size, text_.size() - at_, std::uniform_int_distribution<size_t>(1, 9000)(rng_)});
    // Stops a piece at fail_at, so the failure comes exactly there rather than after a piece that
    // crossed it.
    if (fail_at_) n = std::min(n, *fail_at_ - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::optional<size_t> fail_at_;
  size_t at_ = 0;
  // A fixed seed, so the piece sizes repeat from run to run.
  std::mt19937 rng_{7};
};

// The form has a file of 3 MiB plus 17 bytes, a part with no name and a part that is not form-data
// (both dropped), an empty filename that makes a value, and repeated names.
TEST(ReadFormTest, KeepsValuesAndSpoolsFilesUntilTheFormGoes) {
  SpoolFolder spool;
  FormLimits limits;
  limits.spool_dir = spool.path;
  std::string program(3 * 1024 * 1024 + 17, '\0');
  // i * 31 % 251 gives bytes 0 to 250 in a shifting pattern, e.g. 31 at i=1 and 28 at i=9, so any
  // dropped, moved or changed byte changes the file.
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 31 % 251);
  const std::string body = Body({
      ValuePart("new_version", "18.1"),
      FilePartText("file", "../../etc/lorvanta_headless", program),
      "Content-Disposition: form-data\r\n\r\nno name: skipped",
      "Content-Disposition: attachment; name=\"other\"\r\n\r\nnot form-data: skipped",
      "Content-Disposition: form-data; name=\"empty_file\"; filename=\"\"\r\n\r\na value",
      ValuePart("new_version", "second"),
      FilePartText("file", "second.bin", "second file"),
  });
  {
    PieceReader reader(body);
    apperrors::Result<Form> form = ReadForm(reader, kBoundary, limits);
    ASSERT_TRUE(form.ok()) << form.status().message();
    ASSERT_NE(nullptr, form->Value("new_version"));
    EXPECT_EQ("18.1", *form->Value("new_version")) << "the first of a name";
    ASSERT_NE(nullptr, form->Value("empty_file"));
    EXPECT_EQ("a value", *form->Value("empty_file")) << "an empty filename makes a value";
    EXPECT_EQ(nullptr, form->Value("other"));
    EXPECT_EQ(nullptr, form->Value("file"));
    // values() keeps both new_version parts while Value returns the first, so the count is three;
    // the dropped parts add none.
    EXPECT_EQ(3u, form->values().size());

    const FilePart* file = form->File("file");
    ASSERT_NE(nullptr, file);
    // The filename is kept as sent, path parts included; the bytes live at file->path inside the
    // spool folder.
    EXPECT_EQ("../../etc/lorvanta_headless", file->filename);
    EXPECT_EQ("application/octet-stream", file->content_type);
    EXPECT_EQ(program.size(), file->size);
    // rfind with position 0 returns 0 only when the path starts with the spool folder and a slash.
    EXPECT_EQ(0u, file->path.rfind(spool.path + "/", 0)) << file->path;
    EXPECT_TRUE(ReadWhole(file->path) == program);
    ASSERT_EQ(2u, form->files().size());
    EXPECT_EQ("second file", ReadWhole(form->files()[1].path));
    // One spooled file per file part and nothing else in the folder.
    EXPECT_EQ(2u, spool.Entries().size());

    // The moved-from form must not remove the files when it is destroyed; moved takes them and
    // removes them when the block ends.
    Form moved = std::move(*form);
    EXPECT_EQ(2u, spool.Entries().size()) << "a move keeps the files";
  }
  EXPECT_TRUE(spool.Entries().empty()) << "the form's files go with it";
}

// Every failure (a cut body, a failing reader, a limit passed, no spool file) must leave the
// folder empty, even after the first file has been spooled.
TEST(ReadFormTest, AFailedFormLeavesNothingSpooled) {
  SpoolFolder spool;
  const std::string body =
      Body({FilePartText("a", "a.bin", std::string(200000, 'a')),
            FilePartText("b", "b.bin", std::string(200000, 'b')), ValuePart("v", "value")});
  // 1000 bytes into the second file's data, after the whole first file has been read.
  const size_t in_second_file = body.find("bbbb") + 1000;
  FormLimits limits;
  limits.spool_dir = spool.path;
  FormLimits small_files = limits;
  // Below each file's 200000 bytes, so the first file already passes the limit.
  small_files.max_file_bytes = 150000;
  FormLimits small_values = limits;
  // Below the 5 bytes of "value".
  small_values.max_value_bytes = 4;
  FormLimits no_folder = limits;
  // A folder that does not exist, so creating the first spool file fails with kInternal.
  no_folder.spool_dir = spool.path + "/missing";
  const struct {
    const char* name;
    std::string body;
    std::optional<size_t> read_fails_at;
    // A reference: each case points at one of the FormLimits above, which outlive kCases.
    const FormLimits& limits;
    apperrors::Code want;
    std::string want_text;
  } kCases[] = {
      {"cut in the second file", body.substr(0, in_second_file), std::nullopt, limits,
       apperrors::Code::kInvalidArgument, "ends before its closing boundary"},
      {"reader fails in the second file", body, in_second_file, limits,
       apperrors::Code::kUnavailable, "connection reset"},
      {"a file past its limit", body, std::nullopt, small_files, apperrors::Code::kInvalidArgument,
       "longer than 150000 bytes"},
      {"values past their limit", body, std::nullopt, small_values,
       apperrors::Code::kInvalidArgument, "longer than 4 bytes"},
      {"no spool folder", body, std::nullopt, no_folder, apperrors::Code::kInternal,
       "cannot create a spool file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PieceReader reader(c.body, c.read_fails_at);
    apperrors::Result<Form> form = ReadForm(reader, kBoundary, c.limits);
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(c.want, form.status().code());
    EXPECT_NE(std::string::npos, form.status().message().find(c.want_text))
        << form.status().message();
    EXPECT_TRUE(spool.Entries().empty());
  }
}

// FileReader::Open on a body written to disk feeds ReadForm like any Reader, and opening a missing
// file gives kNotFound.
TEST(ReadFormTest, ReadsABodySpooledToAFile) {
  SpoolFolder spool;
  const std::string path = spool.path + "/body";
  // The temporary ofstream is flushed and closed at the end of the statement, before the file is
  // opened.
  std::ofstream(path, std::ios::binary) << Body({ValuePart("arch", "amd64")});
  apperrors::Result<FileReader> reader = FileReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  FormLimits limits;
  limits.spool_dir = spool.path;
  apperrors::Result<Form> form = ReadForm(*reader, kBoundary, limits);
  ASSERT_TRUE(form.ok()) << form.status().message();
  EXPECT_EQ("amd64", *form->Value("arch"));

  apperrors::Result<FileReader> missing = FileReader::Open(spool.path + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(apperrors::Code::kNotFound, missing.status().code());
}

}  // namespace
}  // namespace multipart
