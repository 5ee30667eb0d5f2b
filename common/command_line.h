// Command lines as Linux programs read them (the behaviour of getopt_long, in plain C++ so that
// every program, the module substitutes included, shares it): long options `--name VALUE` or
// `--name=VALUE`, short ones `-o VALUE`, `-oVALUE` and clusters of flags `-qv`; options and
// operands in any order; `--` ends the options; a lone `-` is an operand. Long names match
// exactly (no abbreviations, so adding an option never breaks a script that used a prefix).
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kvt::cli {

struct OptionSpec {
  std::string_view longName;  // without the leading "--"; empty: short only
  char shortName = 0;         // 0: long only
  bool takesValue = false;
  // Takes the value (empty for a flag); false when the value is not valid.
  std::function<bool(std::string_view value)> apply;
};

enum class Order {
  Anywhere,           // options may follow operands (as GNU getopt_long permutes)
  BeforeFirstOperand  // the first operand ends the options (getopt's "+": command words)
};

// Parses `arguments` (without the program name) against `specs`; the operands, in order, go
// to *operands. On a usage error, the one line that says what is wrong (no program name).
std::optional<std::string> ParseCommandLine(const std::vector<std::string>& arguments,
                                            const std::vector<OptionSpec>& specs,
                                            std::vector<std::string>* operands,
                                            Order order = Order::Anywhere);

// -h/--help and --version, which every program answers.
struct HelpAndVersion {
  bool help = false;
  bool version = false;
};
void AddHelpAndVersion(HelpAndVersion* asked, std::vector<OptionSpec>* specs);

// Prints `usage` or "PROGRAM VERSION" to standard output when it was asked; false otherwise.
bool AnswerHelpOrVersion(const HelpAndVersion& asked, std::string_view program,
                         std::string_view usage, std::string_view version);

// A whole number as users write it: decimal, or hexadecimal after 0x; a leading '-' only for
// signed types and decimal digits. Leading zeros stay decimal ("010" is ten). maximum >= 0.
template <typename Integer>
bool ParseInteger(std::string_view text, Integer minimum, Integer maximum, Integer* value) {
  static_assert(std::is_integral_v<Integer>);
  bool negative = false;
  if (std::is_signed_v<Integer> && !text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (!negative && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (negative) {
    // Signed here; the magnitude of the most negative value is one more than the largest.
    const auto lowest = static_cast<std::int64_t>(minimum);
    if (lowest > 0 || magnitude > static_cast<std::uint64_t>(-(lowest + 1)) + 1) return false;
    const std::int64_t signedValue =
        magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    if (signedValue > static_cast<std::int64_t>(maximum)) return false;
    *value = static_cast<Integer>(signedValue);
    return true;
  }
  if (magnitude > static_cast<std::uint64_t>(maximum) ||
      (minimum > 0 && magnitude < static_cast<std::uint64_t>(minimum))) {
    return false;
  }
  *value = static_cast<Integer>(magnitude);
  return true;
}

// The line a program prints for a usage error: "PROGRAM: MESSAGE; try 'PROGRAM --help'".
std::string UsageLine(std::string_view program, std::string_view message);

inline constexpr int kUsageExitStatus = 2;

// Prints UsageLine to the error output; kUsageExitStatus.
int UsageError(std::string_view program, std::string_view message);

// A program's usual start: parses `arguments` (without the program name) against `specs` with
// -h/--help/--version added, answers help and version, and reports a usage error. The exit
// status when the program ends here (0 answered, kUsageExitStatus on a usage error); nullopt
// when it goes on with *operands.
std::optional<int> StartProgram(std::string_view program, std::string_view usage,
                                std::string_view version, const std::vector<std::string>& arguments,
                                std::vector<OptionSpec> specs, std::vector<std::string>* operands,
                                Order order = Order::Anywhere);

}  // namespace kvt::cli
