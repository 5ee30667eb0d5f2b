// Plain words for an output that refused to be opened or written: what happened and what to do,
// shared by the server (which opens the output) and the despooler (which writes it).
#pragma once

#include <string_view>

#include "platform/error.h"

namespace kvt {

struct OutputFailureText {
  std::string_view what;  // "the output's file system is full"
  std::string_view toDo;  // "free space there or print to another output"
};

OutputFailureText DescribeOutputFailure(plat::Error error);

}  // namespace kvt
