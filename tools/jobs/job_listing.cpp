// kvtq's table and JSON lines (see job_listing.h).
#include "tools/jobs/job_listing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "modules/kvtdecode/json_text.h"
#include "platform/clock.h"

namespace kvt::tools {
namespace {

// The Z suffix marks this text as UTC. LocalClock passes true instead and keeps only the time of
// day.
std::string UtcText(std::int64_t seconds) {
  const plat::SystemTime time = plat::ToSystemTime(seconds, false);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{time.year},
                unsigned{time.month}, unsigned{time.day}, unsigned{time.hour},
                unsigned{time.minute}, unsigned{time.second});
  return text;
}

std::string LocalClock(std::int64_t seconds) {
  const plat::SystemTime time = plat::ToSystemTime(seconds, true);
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{time.hour}, unsigned{time.minute},
                unsigned{time.second});
  return text;
}

// A text for one terminal cell: control characters shown as '?'.
std::string Shown(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // Bytes 0x80 and above pass unchanged; only control bytes and DEL become '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

// "waiting (2)": a waiting job with its place in the queue.
std::string StateText(const JobStatus& job) {
  std::string text = JobStateName(job.state);
  // A queuePlace of 0 shows the state name alone.
  if (job.queuePlace != 0) text += " (" + std::to_string(job.queuePlace) + ")";
  return text;
}

}  // namespace

// Column widths are the longest cell of each column in bytes, header included. Every cell but the
// last is padded to its width plus two spaces, so lines carry no trailing spaces.
std::string JobTable(const std::vector<JobStatus>& jobs) {
  if (jobs.empty()) return "no jobs\n";
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "STATE", "USER", "STARTED", "PAGES", "PRINTED", "COPIES", "DOCUMENT",
                  "DESTINATION"});
  for (const JobStatus& job : jobs) {
    rows.push_back({job.id, StateText(job), Shown(job.user), LocalClock(job.started),
                    std::to_string(job.pagesIndexed), std::to_string(job.pagesPrinted),
                    std::to_string(job.copiesDone) + "/" + std::to_string(job.copies),
                    Shown(job.document), Shown(job.destination)});
  }
  // Sized from the header: each row has the same nine cells.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string table;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Example: width 3 (an id "J12" under "ID") pads "ID" with 3 spaces and "J12" with 2.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    table += line + "\n";
  }
  return table;
}

// One JSON object on one line. Text goes through JsonString rather than Shown, and started is UTC
// here, while the table shows local time.
std::string JobJson(const JobStatus& job) {
  using decode::JsonString;
  return "{\"id\":" + JsonString(job.id) + ",\"state\":" + JsonString(JobStateName(job.state)) +
         ",\"user\":" + JsonString(job.user) + ",\"document\":" + JsonString(job.document) +
         ",\"destination\":" + JsonString(job.destination) +
         ",\"started\":" + JsonString(UtcText(job.started)) +
         ",\"pages_indexed\":" + std::to_string(job.pagesIndexed) +
         ",\"pages_printed\":" + std::to_string(job.pagesPrinted) +
         ",\"copies_done\":" + std::to_string(job.copiesDone) +
         ",\"copies\":" + std::to_string(job.copies) +
         ",\"queue_place\":" + std::to_string(job.queuePlace) + "}";
}

// Returns the first match, as a pointer into jobs that stays valid while the vector is unchanged.
// Lengths are compared first, and toupper gets unsigned char values.
const JobStatus* FindJob(const std::vector<JobStatus>& jobs, std::string_view id) {
  for (const JobStatus& job : jobs) {
    if (job.id.size() == id.size() &&
        std::equal(id.begin(), id.end(), job.id.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        })) {
      return &job;
    }
  }
  return nullptr;
}

}  // namespace kvt::tools
