// Every program of the tree answers --help and --version: exit status 0, and the output names
// the program (the version line begins with its name).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "frontend/processes.h"

namespace {

// Reads the whole file as bytes into a string; a file that cannot be opened yields an empty
// string, which then fails the checks below rather than throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Programs, AnswerHelpAndVersion) {
  // A random number in the name keeps runs of the suite apart; the same path is handed to every
  // program and option, and it is removed once all have run.
  const std::string output =
      (std::filesystem::temp_directory_path() / ("kvt-options-" + std::to_string(std::random_device{}())))
          .string();
  for (const char* program :
       {"kvtreplay", "kvtsubmit", "kvtreg", "kvtdecode", "kvtmsg", "kvtdemo", "kvtdemoprinter",
        "kvtbanner"}) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(program) + " " + option);
      kvt::test::Child::Options options;
      options.outputFile = output;
      kvt::test::Child child(std::string(KVT_BIN_DIR) + "/" + program, {option}, options);
      EXPECT_EQ(child.Wait(), 0) << child.ErrorOutput();
      const std::string text = ReadFile(output);
      if (std::string(option) == "--version") {
        // rfind from position 0 matches only at the start, so the text must begin with the name
        // and a space; the space keeps "kvtdemo" from passing on a line that begins
        // "kvtdemoprinter ".
        EXPECT_EQ(text.rfind(std::string(program) + " ", 0), 0u) << text;
      } else {
        // For --help, the name may appear anywhere in the text.
        EXPECT_NE(text.find(program), std::string::npos) << text;
      }
    }
  }
  std::filesystem::remove(output);
}

}  // namespace
