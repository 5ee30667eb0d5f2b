// A despool job on a driver folder of its own (drive D:, the spool folder D:\SPOOL, the INI file
// D:\DRV\PRN.INI naming the substitute modules and the message program; driver_folder.h), with
// settings bodies built from named options, settings and page pieces written as the front end
// writes them, and the page index read back as text:
//   "P1 P2 | P3 - | C2 $"  page records by name ("-" a blank page), "|" end of sheet,
//                          "C<n>" a collated-copies record for n further copies, "$" the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "despool/driver_folder.h"
#include "despool/job.h"
#include "despool/settings_piece.h"

namespace kvt::test {

// Renders page index records (the bytes after the signature) as text, as above.
std::string IndexText(const std::string& records);

class DespoolJobTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The host folder of drive D:, and a file written there (its folders made).
  const std::string& Root() const { return driver_->Root(); }
  void Write(const std::string& relative, const std::string& content) const;
  // System path and host path of a file in the spool folder.
  static std::string SpoolPath(const std::string& name) { return "D:\\SPOOL\\" + name; }
  std::string HostPath(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // The names of every file in the spool folder.
  std::set<std::string> Files() const;

  // A settings piece: 16 bytes the despooler overwrites with its signature, then the body.
  void WriteSettings(const std::string& name, const BodyOptions& options);
  // A page piece: room for the 372-byte header, then `data`.
  void WritePage(const std::string& name, const std::string& data = "page data");
  // Writes a settings piece and hands it over.
  bool GiveSettings(const std::string& name, const BodyOptions& options, std::uint32_t type);
  // Writes page pieces and hands each over (start, end); false at the first that fails.
  bool GivePages(std::initializer_list<std::string> names);
  // Keeps the caller's side to itself: a worker that has already ended, so that no page starts
  // printing and EndDoc has a thread to wait for.
  void WithoutPrinting();

  std::string IndexText() const;  // of job_->indexPath
  std::string ReverseIndexText() const;
  // The 372-byte header of a page piece.
  std::string PageHeader(const std::string& name) const;

  std::unique_ptr<DriverFolder> driver_;
  DespoolJob* job_ = nullptr;
};

}  // namespace kvt::test
