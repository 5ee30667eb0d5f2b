// The named options of `kvtsubmit --make-settings`.
#include "frontend/settings_options.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace kvt::frontend {

// Kept by hand in the order and with the ranges of Options(), so a new option needs its line here
// as well as its entry there.
const char* const kSettingsOptionsUsage =
    "Settings options (with --make-settings, every other body byte is zero; with a job, they\n"
    "make its first settings piece, or change those fields of the settings piece given, the\n"
    "options winning over the piece):\n"
    "  -n, --copies N          copies, -32768 to 32767 (default 1)\n"
    "  --collate               ask the despooler to collate the copies\n"
    "  --no-collate            set the no-collate bit: copies are left to the printer\n"
    "  --pages-per-sheet N     1, 2 or 4 pages on a sheet (default 1)\n"
    "  --arranged N            2 pages per sheet, arranged in order N (0 to 3)\n"
    "  --double-sheet          double sheets: twice the pages on a sheet\n"
    "  --reverse               print the sheets in reverse order\n"
    "  --link PATH             a linked file for the pages (sets the link bit)\n"
    "  --link-first-page-only  only the first page uses the linked file\n"
    "  --duplex-word N         the duplex word\n"
    "  --form-output N         the form-output word (2: output into a form file; default 0)\n"
    "  --form-value N          the value handed to the form module (32-bit)\n"
    "  --model N               the model id (default 1, the sample driver's first model)\n"
    "  --paper N               the paper code\n"
    "  --second-paper N        the second paper code\n"
    "  --body-word OFFSET=N    any other 16-bit body word (OFFSET from the body's start)\n"
    "  --body-dword OFFSET=N   any other 32-bit body word\n"
    "Numbers are decimal, or hexadecimal with 0x.\n";

namespace {

bool ParseInteger(std::string_view text, long long minimum, long long maximum, long long* value) {
  return cli::ParseInteger(text, minimum, maximum, value);
}

// "OFFSET=VALUE" into a body word of `width` bytes.
bool ParseBodyValue(std::string_view text, std::size_t width, BodyValue* value) {
  // The first '=' splits the text, so in "8=0x10" the offset is 8 and the word is 0x10.
  const std::size_t equals = text.find('=');
  long long offset = 0;
  long long number = 0;
  // The ll suffix keeps 0xFFFFFFFF a long long, so a 32-bit word's whole range passes.
  const long long maximum = width == 2 ? 0xFFFF : 0xFFFFFFFFll;
  // The offset may go up to kSettingsBodySize - width, so the whole word lies inside the body: a
  // 4-byte word may start no later than 4 bytes before its end. A missing '=' or either half out
  // of range refuses the option and leaves *value as it was.
  if (equals == std::string_view::npos ||
      !ParseInteger(text.substr(0, equals), 0, kSettingsBodySize - width, &offset) ||
      !ParseInteger(text.substr(equals + 1), 0, maximum, &number)) {
    return false;
  }
  *value = BodyValue{static_cast<std::size_t>(offset), width, static_cast<std::uint32_t>(number)};
  return true;
}

// name keeps its leading "--", which AddSettingsOptions strips for the spec and keeps for the
// record in *given; takesValue decides whether that record carries "=VALUE".
struct Option {
  std::string_view name;
  bool takesValue;
  char shortName = 0;
  // Puts the value (empty for a flag) into the body; false when it is not valid.
  std::function<bool(std::string_view, SettingsBody&)> apply;
};

// The closure captures its bounds and member pointer by value, so it outlives this call. A value
// is stored only once it is inside the bounds: --copies 40000 is refused, and --copies -1 stores
// -1.
template <typename Field>
Option Number(std::string_view name, long long minimum, long long maximum, Field SettingsBody::*field,
              char shortName = 0) {
  return {name, true, shortName, [=](std::string_view text, SettingsBody& body) {
            long long value = 0;
            if (!ParseInteger(text, minimum, maximum, &value)) return false;
            body.*field = static_cast<Field>(value);
            return true;
          }};
}

// A flag can only set its field; one read true from a piece stays true.
Option Flag(std::string_view name, bool SettingsBody::*field) {
  return {name, false, 0, [=](std::string_view, SettingsBody& body) {
            body.*field = true;
            return true;
          }};
}

// Built once on first use and never changed after, so the references that AddSettingsOptions
// captures to its elements stay valid for the whole run.
const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      Number("--copies", -32768, 32767, &SettingsBody::copies, 'n'),  // -n as print commands have it
      Flag("--collate", &SettingsBody::collate),
      Flag("--no-collate", &SettingsBody::noCollate),
      {"--pages-per-sheet", true, 0,
       [](std::string_view text, SettingsBody& body) {
         long long value = 0;
         // 3 lies inside 1 to 4 but is refused, as the body has no 3-page layout.
         if (!ParseInteger(text, 1, 4, &value) || value == 3) return false;
         body.pagesPerSheet = static_cast<std::uint16_t>(value);
         return true;
       }},
      {"--arranged", true, 0,
       [](std::string_view text, SettingsBody& body) {
         long long value = 0;
         if (!ParseInteger(text, 0, 3, &value)) return false;
         // Given after --pages-per-sheet 4 (or followed by it), the 4 stays and
         // SettingsBodyProblem refuses the body.
         if (body.pagesPerSheet == 1) body.pagesPerSheet = 2;  // 4 is refused with a reason
         body.arrangement = static_cast<std::uint16_t>(value);
         return true;
       }},
      Flag("--double-sheet", &SettingsBody::doubleSheet),
      Flag("--reverse", &SettingsBody::reverseOrder),
      {"--link", true, 0,
       [](std::string_view text, SettingsBody& body) {
         // An empty path is refused, which keeps the link bit from being set with no file to link.
         if (text.empty()) return false;
         body.linkEnabled = true;
         body.linkPath = text;
         return true;
       }},
      Flag("--link-first-page-only", &SettingsBody::linkFirstPageOnly),
      Number("--duplex-word", 0, 0xFFFF, &SettingsBody::duplexWord),
      Number("--form-output", 0, 0xFFFF, &SettingsBody::formOutput),
      Number("--form-value", 0, 0xFFFFFFFFll, &SettingsBody::formValue),
      Number("--model", 0, 0xFFFF, &SettingsBody::modelId),
      Number("--paper", 0, 0xFFFF, &SettingsBody::paperCode),
      Number("--second-paper", 0, 0xFFFF, &SettingsBody::secondPaperCode),
      {"--body-word", true, 0,
       [](std::string_view text, SettingsBody& body) {
         // Kept in the order given and written in that order, so a later word at the same offset
         // wins.
         BodyValue value;
         if (!ParseBodyValue(text, 2, &value)) return false;
         body.values.push_back(value);
         return true;
       }},
      {"--body-dword", true, 0,
       [](std::string_view text, SettingsBody& body) {
         BodyValue value;
         if (!ParseBodyValue(text, 4, &value)) return false;
         body.values.push_back(value);
         return true;
       }},
  };
  return options;
}

}  // namespace

// The closures hold body and given as pointers, so both must outlive the command-line parse.
void AddSettingsOptions(SettingsBody* body, std::vector<std::string>* given,
                        std::vector<cli::OptionSpec>* specs) {
  for (const Option& option : Options()) {
    specs->push_back({option.name.substr(2), option.shortName, option.takesValue,
                      [&option, body, given](std::string_view value) {
                        // Only an option whose value was accepted is recorded, so every entry of
                        // *given applies without failing.
                        if (!option.apply(value, *body)) return false;
                        // For example "--copies=3", or "--collate" for a flag.
                        given->push_back(std::string(option.name) +
                                         (option.takesValue ? "=" + std::string(value) : ""));
                        return true;
                      }});
  }
}

void ApplySettingsOptions(const std::vector<std::string>& given, SettingsBody* body) {
  // A layout the options give replaces the body's whole layout, arrangement included.
  for (const std::string& argument : given) {
    // Resetting first lets the options' layout stand alone: a piece with 4 pages per sheet given
    // --arranged 1 is lifted from 1 to 2 rather than left at 4 and refused, and a piece's
    // arrangement is dropped when --pages-per-sheet 4 is given.
    if (argument.starts_with("--pages-per-sheet=") || argument.starts_with("--arranged=")) {
      body->pagesPerSheet = 1;
      body->arrangement.reset();
      break;
    }
  }
  for (const std::string& argument : given) {
    const std::string_view text = argument;
    // Only the first '=' splits, so "--link=a=b" hands the value "a=b" on whole; a flag has no '='
    // and gets an empty value.
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    for (const Option& option : Options()) {
      if (option.name != name) continue;
      // The result is not checked: each entry was accepted when AddSettingsOptions recorded it.
      option.apply(equals == std::string_view::npos ? "" : text.substr(equals + 1), *body);
      break;
    }
  }
}

}  // namespace kvt::frontend
