// What kvtdecode prints for a job stream.
//
// JSON lines, one per event:
//   {"event":"open","copies":N,"selector":N,"double":true|false}
//   {"event":"page","name":"LEAF","size":N,"sha256":"HEX"}   (a blank page: "name":null, size 0)
//   {"event":"close"}
//   {"event":"command","text":"TEXT"}                         (a job-language line)
#include "modules/kvtdecode/listing.h"

#include <iomanip>
#include <string>

#include "modules/kvtdecode/json_text.h"
#include "modules/kvtdecode/sha256.h"

namespace kvt::decode {
namespace {

// A name as it is when it prints plainly, else quoted with its odd bytes escaped, so that no
// name from the stream can send control sequences to a terminal.
std::string Shown(const std::string& text) {
  std::string quoted = JsonString(text);
  return quoted.size() == text.size() + 2 ? text : quoted;
}

// Both listings hash every page's data and print a page once it is whole.
class HashingListing : public Listing {
 public:
  void PageStart(const PageEvent& event) override { page_ = event; }
  void PageData(std::span<const unsigned char> bytes) override { digest_.Update(bytes); }
  void PageEnd() override { Page(page_, digest_.HexDigest()); }

 protected:
  virtual void Page(const PageEvent& event, const std::string& sha256) = 0;

 private:
  PageEvent page_;
  Sha256 digest_;
};

class JsonListing final : public HashingListing {
 public:
  explicit JsonListing(std::ostream& out) : out_(out) {}

  void Open(const OpenEvent& event) override {
    out_ << R"({"event":"open","copies":)" << event.copies << R"(,"selector":)" << event.selector
         << R"(,"double":)" << (event.DoubleSheet() ? "true" : "false") << "}\n";
  }
  void Close(const CloseEvent&) override { out_ << R"({"event":"close"})" << "\n"; }
  void Line(const LineEvent& event) override {
    out_ << R"({"event":"command","text":)" << JsonString(event.text) << "}\n";
  }
  void Finish() override { out_.flush(); }

 private:
  void Page(const PageEvent& event, const std::string& sha256) override {
    out_ << R"({"event":"page","name":)" << (event.Blank() ? "null" : JsonString(event.name))
         << R"(,"size":)" << event.size << R"(,"sha256":")" << sha256 << "\"}\n";
  }

  std::ostream& out_;
};

class ReadableListing final : public HashingListing {
 public:
  explicit ReadableListing(std::ostream& out) : out_(out) {}

  void Open(const OpenEvent& event) override {
    At(event.offset) << "settings " << event.handle << " opened: copies " << event.copies
                     << ", collate " << event.collate << ", " << event.pagesPerSheet
                     << " per sheet (selector " << event.selector << ", arrangement "
                     << event.arrangement << "), double sheet "
                     << (event.DoubleSheet() ? "yes" : "no") << ", reverse order "
                     << (event.ReverseOrder() ? "yes" : "no") << ", duplex word 0x" << std::hex
                     << std::setw(4) << std::setfill('0') << event.duplexWord << std::dec
                     << std::setfill(' ') << ", model " << event.modelId << ", papers "
                     << event.paperCode << "/" << event.secondPaper << ", form output "
                     << event.formOutput << " (value " << event.formValue << ")\n";
    ++openings_;
    pagesPerSheet_ = event.pagesPerSheet == 0 ? 1 : event.pagesPerSheet;
    pagesInSheet_ = 0;
  }
  void Close(const CloseEvent& event) override {
    At(event.offset) << "settings " << event.handle << " closed after " << event.pages
                     << " pages\n";
  }
  void Line(const LineEvent& event) override {
    At(event.offset) << "job-language line " << JsonString(event.text) << "\n";
  }
  void Finish() override {
    out_ << "settings openings " << openings_ << ", sheets " << sheets_ << ", pages " << pages_
         << ", blank pages " << blanks_ << "\n";
    out_.flush();
  }

 private:
  static constexpr int kOffsetWidth = 10;

  std::ostream& At(std::uint64_t offset) {
    return out_ << std::setw(kOffsetWidth) << offset << "  ";
  }

  void Page(const PageEvent& event, const std::string& sha256) override {
    if (pagesInSheet_ == 0) {
      ++sheets_;
      out_ << std::string(kOffsetWidth + 2, ' ') << "  sheet " << sheets_ << "\n";
    }
    pagesInSheet_ = (pagesInSheet_ + 1) % pagesPerSheet_;
    ++pages_;
    if (event.Blank()) {
      ++blanks_;
      At(event.offset) << "    blank page\n";
      return;
    }
    At(event.offset) << "    page " << Shown(event.name) << ", " << event.size << " bytes, sha256 "
                     << sha256 << ", settings "
                     << (event.settingsName.empty() ? std::string("(none)") : Shown(event.settingsName))
                     << (event.Disposable() ? ", disposable" : "")
                     << (event.Linked() ? ", linked file" : "") << "\n";
  }

  std::ostream& out_;
  std::uint64_t openings_ = 0;
  std::uint64_t sheets_ = 0;
  std::uint64_t pages_ = 0;
  std::uint64_t blanks_ = 0;
  std::uint32_t pagesPerSheet_ = 1;
  std::uint32_t pagesInSheet_ = 0;
};

}  // namespace

std::unique_ptr<Listing> MakeListing(ListingKind kind, std::ostream& out) {
  if (kind == ListingKind::Json) return std::make_unique<JsonListing>(out);
  return std::make_unique<ReadableListing>(out);
}

}  // namespace kvt::decode
