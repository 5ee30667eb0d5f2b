// kvtdecode: lists a job stream written by the job-control module kvtjc.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"
#include "modules/kvtdecode/listing.h"
#include "modules/kvtdecode/stream_reader.h"

namespace {

// The same status covers a damaged, empty or text-only stream, a file that cannot be opened or
// read, a listing that cannot be written and any uncaught exception.
constexpr int kExitDamaged = 1;

constexpr const char* kUsage =
    "usage: kvtdecode [--json] FILE\n"
    "       kvtdecode -h | --help | --version\n"
    "\n"
    "Lists the job stream in FILE (- for standard input), as the job-control module kvtjc\n"
    "writes it: settings openings, sheets, pages with their size and SHA-256, blank pages and\n"
    "job-language lines, each with the byte offset where it starts.\n"
    "\n"
    "  --json   one JSON object per line instead, for each event the listing shows:\n"
    "           \"event\" is command, open, sheet, page, close or end (the summary), and\n"
    "           \"offset\" the byte where it starts (for end: the stream's size); the other\n"
    "           keys of each event are in kvtdecode(1). A page's digest is \"sha256\":\"HEX\".\n"
    "\n"
    "Exit status: 0 when the stream is sound; 1 when it is damaged, no job stream (empty, or\n"
    "text lines alone) or cannot be read (the error output names the byte offset where it\n"
    "broke, or why the file cannot be opened); 2 on a usage error.\n";

// Wraps an istream as the reader's byte source and counts every byte handed out, so that Decode
// can tell an empty input apart and give the stream's size to Finish.
class StreamSource final : public kvt::decode::ByteSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  // At end of input, read sets eof and fail but not bad, so a short final chunk returns true with
  // done below count; only a bad stream reports a read error.
  bool Read(unsigned char* into, std::size_t count, std::size_t* done) override {
    in_.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
    *done = static_cast<std::size_t>(in_.gcount());
    total_ += *done;
    return !in_.bad();
  }
  std::uint64_t Total() const { return total_; }

 private:
  std::istream& in_;
  std::uint64_t total_ = 0;
};

// Why `path` cannot be opened for reading, as one line that says what to do.
std::string WhyNotOpened(const std::string& path, int openErrno) {
  // The error_code overload does not throw, and a missing path shows as not_found. The checks look
  // at the path's current state first and fall back to the open's errno only after that.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return path + ": no such file; check the name";
  }
  if (status.type() == std::filesystem::file_type::directory) {
    return path + " is a folder; name a job stream file in it";
  }
  if (openErrno == EACCES || openErrno == EPERM) {
    return path + ": permission denied; make it readable for you (chmod u+r) or run as its owner";
  }
  // An open that left errno at 0 is reported as an unknown error.
  const std::string reason =
      openErrno != 0 ? std::generic_category().message(openErrno) : std::string("unknown error");
  return path + ": cannot be opened (" + reason + ")";
}

int Decode(int argc, char** argv) {
  bool json = false;
  // The handler returns the value of the assignment, which is true.
  const std::vector<kvt::cli::OptionSpec> specs = {
      {"json", 0, false, [&](std::string_view) { return json = true; }},
  };
  std::vector<std::string> files;
  // When StartProgram yields a code (help, version or a usage error), the program ends with it.
  if (const auto done = kvt::cli::StartProgram("kvtdecode", kUsage, KVT_VERSION,
                                               {argv + 1, argv + argc}, specs, &files)) {
    return *done;
  }
  if (files.size() != 1) return kvt::cli::UsageError("kvtdecode", "give exactly one FILE");

  std::ifstream file;
  std::istream* in = &std::cin;
  // "-" keeps standard input.
  if (files[0] != "-") {
    // A folder opens on Linux and only fails when read; name it before that.
    std::error_code ec;
    if (std::filesystem::is_directory(files[0], ec)) {
      std::fprintf(stderr, "kvtdecode: %s\n", WhyNotOpened(files[0], 0).c_str());
      return kExitDamaged;
    }
    // errno is cleared so that a stale value from earlier calls is not blamed on this open.
    errno = 0;
    file.open(files[0], std::ios::binary);
    if (!file) {
      const int openErrno = errno;
      std::fprintf(stderr, "kvtdecode: cannot open %s\n",
                   WhyNotOpened(files[0], openErrno).c_str());
      return kExitDamaged;
    }
    in = &file;
  }
  std::ios::sync_with_stdio(false);
  StreamSource source(*in);
  const auto listing =
      kvt::decode::MakeListing(json ? kvt::decode::ListingKind::Json
                                    : kvt::decode::ListingKind::Readable,
                               std::cout);
  const std::optional<kvt::decode::ReadError> error = kvt::decode::ReadJobStream(source, *listing);
  // An empty input is reported as empty whatever the reader returned.
  if (source.Total() == 0) {
    std::fprintf(stderr, "kvtdecode: %s: no job stream (it is empty); give the file the job wrote\n",
                 files[0].c_str());
    return kExitDamaged;
  }
  if (error) {
    // Standard output is flushed before each message on the error output, so the partial listing
    // comes out ahead of the message; both streams are separate once sync_with_stdio is off.
    std::cout.flush();
    std::fprintf(stderr, "kvtdecode: %s: damaged at byte %llu: %s\n", files[0].c_str(),
                 static_cast<unsigned long long>(error->offset), error->reason.c_str());
    return kExitDamaged;
  }
  // Only text lines and no settings opening means this is not a job stream.
  if (listing->Openings() == 0) {
    std::cout.flush();
    std::fprintf(stderr,
                 "kvtdecode: %s: no job stream (text lines alone, no record of the job-control "
                 "module); give the file the job wrote\n",
                 files[0].c_str());
    return kExitDamaged;
  }
  // The summary is printed only for a sound stream with at least one opening; its offset is the
  // total byte count read.
  listing->Finish(source.Total());
  // A failed write anywhere in the listing leaves cout in a failed state, which is checked here
  // after the final flush.
  if (!std::cout) {
    std::fprintf(stderr, "kvtdecode: cannot write the listing\n");
    return kExitDamaged;
  }
  return 0;
}

}  // namespace

// Any exception that escapes Decode is reported on one line and ends the program with status 1.
int main(int argc, char** argv) {
  try {
    return Decode(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kvtdecode: %s\n", error.what());
    return kExitDamaged;
  }
}
