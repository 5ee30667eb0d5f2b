// The error notice: tells the user about a failed job by starting the driver family's message
// program (module code 39) with a numeric code. Nothing is waited for and nothing is reported
// back; a notice that cannot be given is dropped silently, and the caller goes on.
//
// The command line has six items separated by single spaces: the message program's path, the
// caller token, the product name, the code in decimal, "0" and the INI file's name. An item
// that holds a blank is put in double quotes so that it stays one argument.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt {

// What the message program expects as the second and third items.
inline constexpr const char* kNoticeCallerToken = "KVTPRNT";
inline constexpr const char* kNoticeProduct = "ORVEL/PrinterDriver";
inline constexpr std::uint16_t kMessageProgramCode = 39;
// The system log tag under which the message program this system ships (kvtmsg) logs notices.
inline constexpr const char* kMessageLogTag = "kvtmsg";
// The command line is built in a buffer of this size; a longer one is refused, never cut.
inline constexpr std::size_t kNoticeLineSize = 260;

// Codes raised by the system.
inline constexpr std::uint16_t kNoticeModuleOrMemory = 503;
inline constexpr std::uint16_t kNoticeSpoolFile = 504;
inline constexpr std::uint16_t kNoticeReplay = 505;
inline constexpr std::uint16_t kNoticeOutputTarget = 507;
inline constexpr std::uint16_t kNoticeFormLayout = 508;

// The two deliverables take the INI file's name differently: the replay server takes what
// follows the INI path's folder (module_directory.h); the despooler takes the name and extension
// from the platform's path split.
enum class NoticeForm { ReplayServer, Despooler };

// Builds the command line into `out` (`outSize` bytes, at most kNoticeLineSize used). False,
// with `out` left as it was, when the INI path is null, the message program is not named in
// the INI file, an item holds a double quote or a control character, the INI file's name is
// empty, or the line would not fit.
bool BuildNoticeCommandLine(NoticeForm form, const char* iniPath, std::uint16_t code, char* out,
                            std::size_t outSize);

// The replay server's notice: starts the message program as a new process.
void ErrorNotice(const char* iniPath, std::uint16_t code);

// The despooler's notice: starts it through the legacy program launch and answers with the
// launch's result (above 31 when started), or 0 when no command line could be built.
std::uint32_t DespoolerErrorNotice(const char* iniPath, std::uint16_t code);

}  // namespace kvt
