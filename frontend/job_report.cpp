// The exit status and the lines for a job's result (see job_report.h).
#include "frontend/job_report.h"

#include <string>

#include "common/error_notice.h"
#include "frontend/exit_codes.h"
#include "platform/file_dialog.h"

namespace kvt::frontend {
namespace {

// "notice 504 (a spool file), notice 507 (...)", and "and N more" past the listed ones.
std::string NoticeList(const JobResult& result) {
  // Joins the codes stored in result.notices with ", ". noticeCount may be larger than that stored
  // list, and the difference is added at the end: two stored codes with a noticeCount of 5 give
  // "notice A (...), notice B (...) and 3 more".
  std::string text;
  for (const std::uint16_t code : result.notices) {
    if (!text.empty()) text += ", ";
    text += "notice " + std::to_string(code) + " (" + NoticeWords(code) + ")";
  }
  // The remainder is named only when the count is larger than the listed codes, so the subtraction
  // below never goes below zero.
  if (result.noticeCount > result.notices.size()) {
    text += " and " + std::to_string(result.noticeCount - result.notices.size()) + " more";
  }
  return text;
}

// The bracketed list is added only when codes were stored; a result with a nonzero noticeCount but
// an empty list keeps its line unchanged.
std::string WithNotices(const std::string& line, const JobResult& result) {
  if (result.notices.empty()) return line;
  return line + " [" + NoticeList(result) + "]";
}

}  // namespace

// Any code other than the five named constants falls to the default, which sends the user to the
// driver's message program.
const char* NoticeWords(std::uint16_t code) {
  switch (code) {
    case kNoticeModuleOrMemory: return "a driver module is missing, or memory ran short";
    case kNoticeSpoolFile: return "a spool file could not be written or read";
    case kNoticeReplay: return "the replay of a page or a module failed";
    case kNoticeOutputTarget: return "the output target or a despooler call failed";
    case kNoticeFormLayout: return "the form layout was refused";
    default: return "see the driver's message program";
  }
}

// Every case returns from inside the switch, so each outcome gives exactly one exit status and its
// own lines.
JobReport ReportJob(const JobResult& result, plat::Interruption interruption, bool hadPages,
                    const std::string& output) {
  JobReport report;
  switch (result.outcome) {
    case JobOutcome::Finished:
      report.exitStatus = kExitPrinted;
      if (result.interruptedAfterPrinting) {
        report.lines.push_back("interrupted after the job had printed in full; nothing was "
                               "cancelled");
      }
      // A finished job keeps kExitPrinted even with notices, no pages or kept pieces; these only
      // add warning lines, so a script that reads the exit status still sees success.
      if (result.noticeCount > 0) {
        report.lines.push_back("warning: the job printed, but raised " + NoticeList(result) +
                               "; the system log has them (journalctl -t " +
                               std::string(kMessageLogTag) + ")");
      }
      if (!hadPages) {
        report.lines.push_back("warning: the job had settings but no page; nothing was printed");
      }
      if (!result.piecesKept.empty()) {
        report.lines.push_back("warning: the job printed, but " + result.piecesKept);
      }
      return report;
    case JobOutcome::Interrupted:
      // When the interruption maps to status 0, kExitInterrupted replaces it, so an interrupted
      // job never exits as if it succeeded.
      report.exitStatus = plat::InterruptionExitStatus(interruption);
      if (report.exitStatus == 0) report.exitStatus = kExitInterrupted;
      report.lines.push_back(result.reason);
      return report;
    case JobOutcome::Cancelled:
      report.exitStatus = kExitCancelled;
      report.lines.push_back("job cancelled: " + result.reason);
      return report;
    case JobOutcome::Failed:
      report.exitStatus = kExitFailed;
      // The destination is named only when the output itself failed and the caller gave a name for
      // it. std::string around the literal gives both branches of the conditional the same type.
      report.lines.push_back(WithNotices(
          (result.outputFailed && !output.empty() ? "job failed writing to " + output + ": "
                                                  : std::string("job failed: ")) +
              result.reason,
          result));
      return report;
    case JobOutcome::Captured:
      report.exitStatus = kExitFailed;
      report.lines.push_back(result.reason + " (print it with kvtsubmit --from-capture FILE)");
      return report;
    case JobOutcome::LetGoEarly:
      report.exitStatus = kExitFailed;
      // This line leaves out result.reason; it sends the user to the system log tag instead.
      report.lines.push_back(
          "the replay server gave the job up before its end; its error notice went to the "
          "system log under the tag " + std::string(kMessageLogTag) + " (journalctl -t " +
          kMessageLogTag + ")");
      return report;
    case JobOutcome::NoOutputFile:
      report.exitStatus = kExitFailed;
      // The hint about KVT_SAVE_DIALOG_ANSWER and --output is added only when no desktop save
      // dialog is available.
      report.lines.push_back(plat::SaveDialogOnDesktop()
                                 ? result.reason
                                 : result.reason + "; without a desktop, name the file in "
                                                   "KVT_SAVE_DIALOG_ANSWER or use --output FILE");
      return report;
    // Any outcome not handled above, Aborted among them, counts as a failure and shows only its
    // reason.
    default:
      report.exitStatus = kExitFailed;
      report.lines.push_back(result.reason);
      return report;
  }
}

}  // namespace kvt::frontend
