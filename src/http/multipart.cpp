// multipart/form-data bodies, read in pieces; large file parts go to temporary files.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/parse.h"
#include "http/tokens.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

// Buffers input from a ReadFunc it holds by reference, so the function must outlive it. Unread
// bytes run from pos_ to the end of buf_. Fill may move or reallocate the buffer, so a view from
// Avail must be fetched again after it; Consume just advances pos_.
class Stream {
 public:
  explicit Stream(const ReadFunc& read) : read_(read) {}

  // Appends more input; false at the end.
  base::Result<bool> Fill() {
    if (eof_) return false;
    // Consumed bytes are dropped once they make up about half the buffer, so small steps do not
    // shift the remainder every time.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = read_(buf_.data() + old, kChunk);
    if (!n) {
      buf_.resize(old);
      return base::Err(n.error());
    }
    buf_.resize(old + *n);
    // The end is remembered, so later calls return false without calling read_ again.
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

  std::string_view Avail() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) { pos_ += n; }

  // One line including its "\n"; "" at the end of input (the rest, if any,
  // without newline, is returned as the last line).
  base::Result<std::string> ReadLine(size_t max) {
    for (;;) {
      std::string_view a = Avail();
      size_t nl = a.find('\n');
      if (nl != std::string_view::npos) {
        if (nl + 1 > max) return base::Err("bufio: buffer full");
        std::string line(a.substr(0, nl + 1));
        Consume(nl + 1);
        return line;
      }
      // Stops input without a newline from growing the buffer without bound; it is checked before
      // each Fill.
      if (a.size() > max) return base::Err("bufio: buffer full");
      auto more = Fill();
      if (!more) return base::Err(more.error());
      // A real line holds at least its "\n", so an empty result can mean nothing but the end of
      // input.
      if (!*more) {
        std::string line(Avail());
        Consume(line.size());
        return line;
      }
    }
  }

 private:
  static constexpr size_t kChunk = 64 << 10;
  const ReadFunc& read_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

std::string_view SkipLwsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Where the bytes of one part go.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

// Collects a non-file value in memory. The budget is the caller's variable and shrinks across all
// value parts; a piece larger than what is left is refused whole.
class ValueSink : public PartSink {
 public:
  explicit ValueSink(uint64_t& budget) : budget_(budget) {}
  base::Status Write(std::string_view data) override {
    if (data.size() > budget_) return base::Err("multipart: message too large");
    budget_ -= data.size();
    value_.append(data);
    return {};
  }
  std::string value_;

 private:
  uint64_t& budget_;
};

// Keeps a file part in memory while the shared budget lasts, then sends all of it to a temporary
// file. Once fd_ is open, later pieces go to the file even if they would fit in memory. It refers
// to the UploadedFile in place, so the form's file list must not grow while the sink is in use.
class FileSink : public PartSink {
 public:
  FileSink(UploadedFile& file, uint64_t& budget) : file_(file), budget_(budget) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Write(std::string_view data) override {
    file_.size += data.size();
    if (fd_ < 0 && data.size() <= budget_) {
      budget_ -= data.size();
      file_.data.append(data);
      return {};
    }
    if (fd_ < 0) {
      // Over the memory budget: this part moves to a temporary file.
      auto tmp = CreateTempFile("ferrix-multipart-");
      if (!tmp) return base::Err(tmp.error());
      fd_ = tmp->first;
      // Recorded before anything is written, so that RemoveFiles can find the file if a write
      // below fails.
      file_.path = tmp->second;
      // The held bytes leave memory, so their share goes back for later parts. With a budget of
      // 100 and 60 bytes held, 40 remain; a piece of 50 does not fit, the budget returns to 100,
      // and the file receives the 60 and then the 50.
      budget_ += file_.data.size();
      std::string held = std::move(file_.data);
      file_.data.clear();
      if (auto st = WriteAllFd(fd_, held); !st) return st;
    }
    return WriteAllFd(fd_, data);
  }
  base::Status Close() {
    if (fd_ < 0) return {};
    // fd_ is reset before closing, so the destructor does not close the descriptor a second time,
    // even when close reports an error.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Err("close {}: {}", file_.path, std::strerror(errno));
    return {};
  }

 private:
  UploadedFile& file_;
  uint64_t& budget_;
  int fd_ = -1;
};

class MultipartReader {
 public:
  MultipartReader(const ReadFunc& read, std::string_view boundary, const MultipartLimits& limits)
      : in_(read), limits_(limits), dash_boundary_("--" + std::string(boundary)) {}

  // Wraps RunInto so that any error, at whatever part, first removes the temporary files made so
  // far.
  base::Result<MultipartForm> Run() {
    MultipartForm form;
    auto st = RunInto(form);
    if (!st) {
      form.RemoveFiles();
      return base::Err(st.error());
    }
    return form;
  }

 private:
  static constexpr size_t kMaxLine = 16 << 10;

  base::Status RunInto(MultipartForm& form) {
    // Both budgets live outside the loop because they cover the whole form, not one part.
    uint64_t value_budget = limits_.max_value_bytes;
    uint64_t memory_budget = limits_.max_memory;
    size_t parts = 0;
    for (;;) {
      auto more = NextPart();
      if (!more) return base::Err(more.error());
      if (!*more) return {};
      // Parts that are skipped below count too.
      if (++parts > limits_.max_parts) return base::Err("multipart: message too large");
      std::string disposition = HeaderValue("Content-Disposition");
      std::string name, filename;
      // A missing or malformed disposition is no error here; it leaves name empty, and the part is
      // skipped.
      if (auto mt = ParseMediaType(disposition); mt && mt->type == "form-data") {
        name = mt->Param("name");
        filename = BaseName(mt->Param("filename"));
      }
      if (name.empty()) {
        // The body still has to be read through, since NextPart expects the input to stand at a
        // boundary line.
        NullSink skip;
        if (auto s = CopyBody(skip); !s) return s;
        continue;
      }
      if (filename.empty()) {
        ValueSink sink(value_budget);
        if (auto s = CopyBody(sink); !s) return s;
        form.values.emplace_back(std::move(name), std::move(sink.value_));
        continue;
      }
      // The entry is added before its body is copied, so a failure halfway leaves the path in the
      // form for Run to clean up.
      form.files.emplace_back(std::move(name), UploadedFile{});
      UploadedFile& file = form.files.back().second;
      file.filename = std::move(filename);
      file.content_type = HeaderValue("Content-Type");
      FileSink sink(file, memory_budget);
      if (auto s = CopyBody(sink); !s) return s;
      // Closed explicitly because the destructor would drop an error from close.
      if (auto s = sink.Close(); !s) return s;
    }
  }

  struct NullSink : PartSink {
    base::Status Write(std::string_view) override { return {}; }
  };

  // Keeps the last path element: "a/b//" gives "b" and "//" gives "/". Backslashes are not
  // separators here.
  static std::string BaseName(std::string_view name) {
    if (name.empty()) return "";
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return "/";
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }

  // The first header of that name wins; a missing one gives "".
  std::string HeaderValue(std::string_view key) const {
    for (const auto& [k, v] : headers_) {
      if (EqualsIgnoreCase(k, key)) return v;
    }
    return "";
  }

  bool IsBoundaryLine(std::string_view line) {
    if (line.substr(0, dash_boundary_.size()) != dash_boundary_) return false;
    std::string_view rest = SkipLwsp(line.substr(dash_boundary_.size()));
    // The first boundary may use a bare "\n"; the whole body then does.
    if (parts_read_ == 0 && rest == "\n") {
      // Changes what CopyBody searches for and what later boundary lines must end with, so it has
      // to happen before the first body is read.
      nl_ = "\n";
      return true;
    }
    return rest == nl_;
  }

  bool IsFinalLine(std::string_view line) const {
    std::string dd = dash_boundary_ + "--";
    if (line.substr(0, dd.size()) != dd) return false;
    std::string_view rest = SkipLwsp(line.substr(dd.size()));
    // The input may end right after the closing "--", with no line break.
    return rest.empty() || rest == nl_;
  }

  // Moves to the next part and reads its headers; false after the final boundary.
  base::Result<bool> NextPart() {
    if (done_) return false;
    for (;;) {
      auto line = in_.ReadLine(kMaxLine);
      if (!line) return base::Err("multipart: NextPart: {}", line.error().message);
      // Input that stops before the final boundary is an error, even when complete parts were
      // read.
      if (line->empty()) return base::Err("multipart: NextPart: EOF");
      if (IsBoundaryLine(*line)) {
        ++parts_read_;
        auto st = ReadHeaders();
        if (!st) return base::Err("multipart: NextPart: {}", st.error().message);
        return true;
      }
      // A final line may also come first; the form is then empty.
      if (IsFinalLine(*line)) {
        done_ = true;
        return false;
      }
      if (parts_read_ == 0) continue;  // preamble
      // After a part, CopyBody has stopped at something that starts like a boundary. A line such
      // as the boundary followed by a blank and more text ends up here.
      return base::Err("multipart: unexpected line in Next(): {}", GoQuote(*line));
    }
  }

  base::Status ReadHeaders() {
    headers_.clear();
    size_t total = 0;
    for (;;) {
      auto line = in_.ReadLine(kMaxLine);
      if (!line) return base::Err(line.error());
      if (line->empty()) return base::Err("unexpected EOF");
      // Line ends and the closing blank line count towards the limit, which starts afresh for each
      // part.
      total += line->size();
      if (total > limits_.max_header_bytes) return base::Err("message too large");
      std::string_view l = *line;
      if (l.back() == '\n') l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) return {};
      // A folded line continues the previous value: "A: b" followed by a tab and "c" gives "b c".
      // With no header before it, such a line falls through and fails the token check.
      if ((l[0] == ' ' || l[0] == '\t') && !headers_.empty()) {
        headers_.back().second += ' ';
        headers_.back().second += std::string(TrimAscii(l));
        continue;
      }
      size_t colon = l.find(':');
      std::string_view key = l.substr(0, colon);
      if (colon == std::string_view::npos || key.empty() ||
          !std::all_of(key.begin(), key.end(), [](char c) { return IsTokenChar(c); })) {
        return base::Err("malformed MIME header line: {}", l);
      }
      headers_.emplace_back(std::string(key), std::string(TrimAscii(l.substr(colon + 1))));
    }
  }

  // Copies the part's body to sink; leaves the input at its boundary line.
  base::Status CopyBody(PartSink& sink) {
    // The line break before a boundary belongs to the delimiter, so it is not written as part of
    // the body.
    const std::string delim = nl_ + dash_boundary_;
    for (;;) {
      std::string_view a = in_.Avail();
      size_t at = a.find(delim);
      if (at != std::string_view::npos) {
        // A boundary only when followed by "--", blanks or a line end.
        if (at + delim.size() + 2 > a.size()) {
          auto more = in_.Fill();
          if (!more) return base::Err(more.error());
          if (*more) continue;
          // The failed Fill may have moved the buffer, so the view is renewed. The offset at still
          // holds, as it counts from the first unread byte.
          a = in_.Avail();
        }
        std::string_view after = a.substr(at + delim.size());
        bool boundary = after.empty() || after.substr(0, 2) == "--" || after[0] == ' ' ||
                        after[0] == '\t' || after[0] == '\r' || after[0] == '\n';
        if (boundary) {
          if (auto s = sink.Write(a.substr(0, at)); !s) return s;
          // Consumes the line break but leaves the dashes, so that NextPart reads the boundary as
          // a whole line.
          in_.Consume(at + nl_.size());
          return {};
        }
        // The match was body text. Passing one byte beyond its start keeps find from returning the
        // same place, while a real delimiter further on is still found.
        if (auto s = sink.Write(a.substr(0, at + 1)); !s) return s;
        in_.Consume(at + 1);
        continue;
      }
      // Keep a tail that might be the start of the delimiter.
      if (a.size() > delim.size()) {
        // With a 5-byte delimiter and 12 bytes buffered, 7 are written and 5 kept, so a delimiter
        // split across two reads is still found and a large body never piles up in the buffer.
        size_t n = a.size() - delim.size();
        if (auto s = sink.Write(a.substr(0, n)); !s) return s;
        in_.Consume(n);
      }
      auto more = in_.Fill();
      if (!more) return base::Err(more.error());
      if (!*more) return base::Err("unexpected EOF");
    }
  }

  Stream in_;
  // A reference like the one in the stream: the caller's limits must outlive the reader.
  const MultipartLimits& limits_;
  std::string dash_boundary_;
  std::string nl_ = "\r\n";
  int parts_read_ = 0;
  bool done_ = false;
  Pairs headers_;
};

}  // namespace

// Clearing the path makes a second call harmless. Parts held in memory have no path and are passed
// over, and a failed unlink is ignored.
void MultipartForm::RemoveFiles() {
  for (auto& [name, file] : files) {
    if (!file.path.empty()) {
      ::unlink(file.path.c_str());
      file.path.clear();
    }
  }
}

base::Result<MultipartForm> ParseMultipart(const ReadFunc& read, std::string_view boundary,
                                           const MultipartLimits& limits) {
  // An empty boundary would turn any line starting with "--" into a candidate delimiter.
  if (boundary.empty()) return base::Err("no multipart boundary param in Content-Type");
  MultipartReader reader(read, boundary, limits);
  return reader.Run();
}

}  // namespace ferrix::http
