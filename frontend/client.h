// The front-end client: plays the driver front end's part of the replay server's protocol for
// one job, on top of the bridge's operations.
//
// One job, in order: a server is started when none runs (server_start.h); the job is recorded
// (BridgeRecordJob); the job's finished-opening event, piece channel, piece event and channel
// mutex are created and the record path is written at the start of the channel; the job id is
// announced in the server's announcement area; the pieces are copied into the spool folder under names
// of the client's own and listed in batches behind the record path, END after the last; the
// client paces on the finished-opening event and takes "ERROR" at the start of the channel as
// the server letting the job go.
//
// "ERROR" alone does not tell a normal end from a failure; the server's outcome record beside it
// does (kvt/job_outcome.h), and only a record that says printed makes a job printed: "ERROR"
// without a record is a failure. Before END the client lists a check piece, an empty settings
// piece in a batch of its own, which changes nothing in an opened job; the worker takes that
// batch only after it has dealt with every piece before it. END follows once it has been
// taken, so "ERROR" before END (with or without a record) is a job given up before its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvt::frontend {

enum class PieceTag { StartSettings, ReplaceSettings, Page, Abort };

// "SD", "RD", "EP", "AD".
const char* TagText(PieceTag tag);
std::optional<PieceTag> TagFromText(const std::string& text);

// A page piece starts with room for the page header that the despooler writes there.
inline constexpr std::size_t kPageHeaderRoom = 372;

struct PieceFile {
  PieceTag tag;
  std::string path;  // the user's file; empty for an abort piece without content
  // The file holds the page data alone; the copy in the spool folder gets the header room first.
  bool rawPage = false;
};

struct Progress {
  std::size_t delivered;  // pieces the server has taken from the channel so far
  std::size_t total;
};

struct JobRequest {
  std::string printerName;
  std::string documentName;
  std::string output;       // a file path (made absolute by the caller), a port, "FILE:" or empty
  std::string fourthText;
  // Created (0700) when missing; refused unless it is a real folder of this user that nobody
  // else may write to.
  std::string spoolFolder;
  std::string iniPath;      // when set, written into every settings piece sent (file byte 72)
  std::uint32_t optionWord = 0;
  std::uint32_t launchWord = 0;  // as recorded; bit 0 has BridgeRecordJob start a server too
  // Start a missing server, also one that ends (being idle) before the job is announced.
  bool startServer = true;
  std::vector<PieceFile> pieces;
  // The piece files are removed once the job has printed, and kept on any other outcome. Page
  // pieces are linked into the spool folder where they may be (a file of the user's own with no
  // other name, on the spool folder's file system: no copy, and the despooler writes each
  // page's header into its room there), other pieces are copied.
  bool consumePieces = false;
  std::size_t batchSize = 8;  // pieces listed per batch at most
  std::function<void(const Progress&)> onProgress;  // called on the client's thread
  // Called once with the job's id when the server has been told of the job (the id that kvtq
  // lists and kvtcancel takes), on the client's thread.
  std::function<void(const std::string& jobId)> onAnnounced;
  // Polled while the job runs; once it answers true, the job is cancelled through the server
  // (as kvtcancel does; before END also through the protocol, an abort piece and END), the
  // client waits briefly for the server to let it go, and its files in the spool folder are
  // removed. A job that had printed in full by then stays printed.
  std::function<bool()> interrupted;
};

enum class JobOutcome {
  Finished,        // let go after every piece and END were handed over
  BadRequest,      // a piece file, the spool folder or a text could not be used
  NotRecorded,     // BridgeRecordJob failed (record file, server start)
  NoOutputFile,    // the print-to-file port got no file name (a cancelled dialog)
  NoServer,        // no server to announce the job to
  ObjectsFailed,   // the job's kernel objects could not be created
  Aborted,         // an abort piece was sent and the server let the job go
  LetGoEarly,      // the server let the job go before its end (a failure; see its notice)
  ServerVanished,  // the server went away without letting the job go
  Interrupted,     // `interrupted` answered true; the job was aborted
  Failed,          // the server's outcome: the job failed (`reason` says why)
  Cancelled,       // the server's outcome: cancelled by someone else (the spooler, say)
  Captured,        // the server's outcome: the capture switch diverted the job; nothing printed
};

struct JobResult {
  JobOutcome outcome = JobOutcome::Finished;
  std::string reason;  // one line, empty when finished
  std::string jobId;
  // From the server's outcome record: the notices raised during the job (also one that still
  // printed) and the page the job failed at (0: none or unknown).
  std::vector<std::uint16_t> notices;
  std::uint32_t noticeCount = 0;
  std::uint32_t failedPage = 0;
  bool outputFailed = false;  // the output refused a write or its close
  // `interrupted` answered true only after the job had printed in full: it stands as printed.
  bool interruptedAfterPrinting = false;
  // With consumePieces, after a printed job: which pieces could not be removed, why, and what
  // to do, in words for one line (empty when every one went).
  std::string piecesKept;
  bool Ok() const { return outcome == JobOutcome::Finished; }
};

// Makes the spool folder (0700) when it is missing, and refuses one that is not a real folder of
// this user that nobody else may write to: the job record and the pieces wait there until the
// server takes them. BadRequest with the reason when it cannot be used.
JobResult CheckSpoolFolder(const std::string& folder);

// Runs one job to its end. Never throws.
JobResult SubmitJob(const JobRequest& request);

// A fresh job id: at most 11 characters from [0-9A-Z], not in use by a live job on this
// machine when it was made.
std::string NewJobId();

// How long the client waits without any sign of the server before it gives the job up.
void SetServerSilenceLimitMsForTesting(std::uint32_t milliseconds);

}  // namespace kvt::frontend
