// Command lines as Linux programs read them.
#include "common/command_line.h"

#include <cstdio>

namespace kvt::cli {
namespace {

// Goes through `specs` in order and returns the first match; a spec with no long name never
// matches, so `--=x` (an empty name) becomes an unknown option.
const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, std::string_view name) {
  for (const OptionSpec& spec : specs) {
    if (!spec.longName.empty() && spec.longName == name) return &spec;
  }
  return nullptr;
}

// A spec whose short name is 0 is long only and is skipped.
const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char name) {
  for (const OptionSpec& spec : specs) {
    if (spec.shortName != 0 && spec.shortName == name) return &spec;
  }
  return nullptr;
}

// Spells the option as the user wrote it, so that a message about `-o` never shows `--output`.
std::string Named(const OptionSpec& spec, bool asLong) {
  return asLong ? "--" + std::string(spec.longName) : std::string("-") + spec.shortName;
}

// Nullopt when `apply` accepts the value. For a flag, `apply` gets an empty value, so a refusal
// means the flag is not allowed here rather than that a value is bad.
std::optional<std::string> Apply(const OptionSpec& spec, bool asLong, std::string_view value) {
  if (spec.apply(value)) return std::nullopt;
  if (!spec.takesValue) return "option " + Named(spec, asLong) + " cannot be used here";
  return "option " + Named(spec, asLong) + " needs a valid value, not '" + std::string(value) +
         "'";
}

}  // namespace

std::optional<std::string> ParseCommandLine(const std::vector<std::string>& arguments,
                                            const std::vector<OptionSpec>& specs,
                                            std::vector<std::string>* operands, Order order) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // An argument shorter than two characters or not starting with '-' is an operand, so a lone
    // "-" is one.
    const bool operand = argument.size() < 2 || argument[0] != '-';
    // Everything from here on goes to *operands unchanged. With BeforeFirstOperand, ["-q", "run",
    // "-x"] gives operands "run" and "-x". A "--" itself is dropped.
    if (argument == "--" || (operand && order == Order::BeforeFirstOperand)) {
      const std::size_t first = argument == "--" ? i + 1 : i;
      operands->insert(operands->end(), arguments.begin() + static_cast<std::ptrdiff_t>(first),
                       arguments.end());
      return std::nullopt;
    }
    if (operand) {
      operands->push_back(argument);
      continue;
    }
    if (argument[1] == '-') {
      const std::string_view text = std::string_view(argument).substr(2);
      const std::size_t equals = text.find('=');
      const std::string_view name = text.substr(0, equals);
      const OptionSpec* spec = FindLong(specs, name);
      if (spec == nullptr) return "unknown option --" + std::string(name);
      // `--name=` passes an empty value to `apply`, which decides whether that is valid.
      if (equals != std::string_view::npos) {
        if (!spec->takesValue) return "option --" + std::string(name) + " takes no value";
        if (auto error = Apply(*spec, true, text.substr(equals + 1))) return error;
      } else if (spec->takesValue) {
        if (i + 1 >= arguments.size()) return "option --" + std::string(name) + " needs a value";
        // The next argument is taken as the value even when it starts with '-', so `--out -q` sets
        // the value to "-q".
        if (auto error = Apply(*spec, true, arguments[++i])) return error;
      } else if (auto error = Apply(*spec, true, {})) {
        return error;
      }
      continue;
    }
    // A cluster of short options; one that takes a value takes the rest or the next argument.
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const OptionSpec* spec = FindShort(specs, argument[at]);
      if (spec == nullptr) return std::string("unknown option -") + argument[at];
      if (!spec->takesValue) {
        if (auto error = Apply(*spec, false, {})) return error;
        continue;
      }
      // The rest of the cluster is the value. In "-qofile", q is a flag, then o takes "file".
      if (at + 1 < argument.size()) {
        if (auto error = Apply(*spec, false, std::string_view(argument).substr(at + 1))) {
          return error;
        }
      } else {
        if (i + 1 >= arguments.size()) {
          return std::string("option -") + argument[at] + " needs a value";
        }
        if (auto error = Apply(*spec, false, arguments[++i])) return error;
      }
      // A value ends the cluster: it used either the rest of this argument or the whole next one.
      break;
    }
  }
  return std::nullopt;
}

void AddHelpAndVersion(HelpAndVersion* asked, std::vector<OptionSpec>* specs) {
  // Each lambda stores through `asked` and returns true, so `asked` must outlive every use of
  // `specs`.
  specs->push_back({"help", 'h', false, [asked](std::string_view) { return asked->help = true; }});
  specs->push_back(
      {"version", 0, false, [asked](std::string_view) { return asked->version = true; }});
}

// Help wins when both were asked: only the usage is printed.
bool AnswerHelpOrVersion(const HelpAndVersion& asked, std::string_view program,
                         std::string_view usage, std::string_view version) {
  if (asked.help) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
  } else if (asked.version) {
    std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(),
                static_cast<int>(version.size()), version.data());
  }
  return asked.help || asked.version;
}

std::string UsageLine(std::string_view program, std::string_view message) {
  return std::string(program) + ": " + std::string(message) + "; try '" + std::string(program) +
         " --help'";
}

int UsageError(std::string_view program, std::string_view message) {
  std::fprintf(stderr, "%s\n", UsageLine(program, message).c_str());
  return kUsageExitStatus;
}

// `specs` is taken by value, so adding help and version leaves the caller's list unchanged.
std::optional<int> StartProgram(std::string_view program, std::string_view usage,
                                std::string_view version, const std::vector<std::string>& arguments,
                                std::vector<OptionSpec> specs, std::vector<std::string>* operands,
                                Order order) {
  HelpAndVersion asked;
  AddHelpAndVersion(&asked, &specs);
  // Parsing ends before help is answered, so "--help --bogus" gives a usage error (status 2), not
  // the usage text.
  if (const auto error = ParseCommandLine(arguments, specs, operands, order)) {
    return UsageError(program, *error);
  }
  if (AnswerHelpOrVersion(asked, program, usage, version)) return 0;
  return std::nullopt;
}

}  // namespace kvt::cli
