// What kvtdecode prints for a job stream.
//
// JSON lines, one per event the readable listing shows, each with the byte offset where its
// record (or line) starts; the keys before "offset" came first and keep their order:
//   {"event":"command","text":"TEXT","offset":N}                      (a job-language line)
//   {"event":"open","copies":N,"selector":N,"double":B,"offset":N,"handle":N,"collate":N,
//    "pages_per_sheet":N,"arrangement":N,"reverse":B,"duplex_word":N,"model":N,"paper":N,
//    "second_paper":N,"form_output":N,"form_value":N}
//   {"event":"sheet","number":N,"offset":N}                           (before its first page)
//   {"event":"page","name":"LEAF","size":N,"sha256":"HEX","offset":N,"handle":N,
//    "settings":"LEAF"|null,"disposable":B,"linked":B,"sheet":N}      (blank: "name":null, size 0)
//   {"event":"close","offset":N,"handle":N,"pages":N}
//   {"event":"end","offset":N,"openings":N,"sheets":N,"pages":N,"blank_pages":N}
//                                            (after a sound stream; offset = the stream's size)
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
  // JsonString adds exactly the two quotes when no byte needed escaping or replacing, because
  // valid UTF-8 keeps its length and every escape or U+FFFD is longer. For example, "ab" gives 4
  // bytes and prints plainly, while "a" followed by ESC gives 10 bytes against 4 and prints
  // quoted.
  std::string quoted = JsonString(text);
  return quoted.size() == text.size() + 2 ? text : quoted;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// Both listings hash every page's data, group pages into sheets by the pages per sheet of the
// latest opening, and print a page once it is whole.
class SheetListing : public Listing {
 public:
  // A zero pages-per-sheet is grouped as 1 so that the modulo in PageEnd never divides by zero.
  // Resetting the count makes the next page after any opening start a new sheet.
  void Open(const OpenEvent& event) override {
    ++openings_;
    pagesPerSheet_ = event.pagesPerSheet == 0 ? 1 : event.pagesPerSheet;
    pagesInSheet_ = 0;
    Opened(event);
  }
  // The event is kept until PageEnd, because a page is printed only once its data has all been
  // hashed.
  void PageStart(const PageEvent& event) override {
    page_ = event;
  }
  void PageData(std::span<const unsigned char> bytes) override { digest_.Update(bytes); }
  std::uint64_t Openings() const override { return openings_; }
  void PageEnd() override {
    // The sheet is announced before its first page, using that page's offset. With 2 pages per
    // sheet, page 1 announces sheet 1 and sets the count to 1, page 2 sets it back to 0, and page
    // 3 announces sheet 2. Blank pages take a slot like any other page.
    if (pagesInSheet_ == 0) Sheet(++sheets_, page_.offset);
    pagesInSheet_ = (pagesInSheet_ + 1) % pagesPerSheet_;
    ++pages_;
    if (page_.Blank()) ++blanks_;
    Page(page_, digest_.HexDigest());
  }

 protected:
  // These hooks do the printing. Sheet runs before Page in PageEnd, so sheets_ already counts the
  // page's own sheet when Page reads it.
  virtual void Opened(const OpenEvent& event) = 0;
  virtual void Sheet(std::uint64_t number, std::uint64_t offset) = 0;
  virtual void Page(const PageEvent& event, const std::string& sha256) = 0;

  // These counters are protected so that the subclasses' Finish and Page can print them.
  std::uint64_t openings_ = 0;
  std::uint64_t sheets_ = 0;
  std::uint64_t pages_ = 0;
  std::uint64_t blanks_ = 0;

 private:
  PageEvent page_;
  Sha256 digest_;
  std::uint32_t pagesPerSheet_ = 1;
  std::uint32_t pagesInSheet_ = 0;
};

class JsonListing final : public SheetListing {
 public:
  explicit JsonListing(std::ostream& out) : out_(out) {}

  void Close(const CloseEvent& event) override {
    out_ << R"({"event":"close","offset":)" << event.offset << R"(,"handle":)" << event.handle
         << R"(,"pages":)" << event.pages << "}\n";
  }
  void Line(const LineEvent& event) override {
    out_ << R"({"event":"command","text":)" << JsonString(event.text) << R"(,"offset":)"
         << event.offset << "}\n";
  }
  void Finish(std::uint64_t streamSize) override {
    out_ << R"({"event":"end","offset":)" << streamSize << R"(,"openings":)" << openings_
         << R"(,"sheets":)" << sheets_ << R"(,"pages":)" << pages_ << R"(,"blank_pages":)"
         << blanks_ << "}\n";
    out_.flush();
  }

 private:
  // Keys come out in the order the header of this file lists them. pages_per_sheet is the raw
  // value, so it shows 0 even though grouping used 1.
  void Opened(const OpenEvent& event) override {
    out_ << R"({"event":"open","copies":)" << event.copies << R"(,"selector":)" << event.selector
         << R"(,"double":)" << Bool(event.DoubleSheet()) << R"(,"offset":)" << event.offset
         << R"(,"handle":)" << event.handle << R"(,"collate":)" << event.collate
         << R"(,"pages_per_sheet":)" << event.pagesPerSheet << R"(,"arrangement":)"
         << event.arrangement << R"(,"reverse":)" << Bool(event.ReverseOrder())
         << R"(,"duplex_word":)" << event.duplexWord << R"(,"model":)" << event.modelId
         << R"(,"paper":)" << event.paperCode << R"(,"second_paper":)" << event.secondPaper
         << R"(,"form_output":)" << event.formOutput << R"(,"form_value":)" << event.formValue
         << "}\n";
  }
  void Sheet(std::uint64_t number, std::uint64_t offset) override {
    out_ << R"({"event":"sheet","number":)" << number << R"(,"offset":)" << offset << "}\n";
  }
  // "sheet" is sheets_ at PageEnd, the sheet this page belongs to. A blank page prints a null
  // name, and an empty settings name prints null.
  void Page(const PageEvent& event, const std::string& sha256) override {
    out_ << R"({"event":"page","name":)" << (event.Blank() ? "null" : JsonString(event.name))
         << R"(,"size":)" << event.size << R"(,"sha256":")" << sha256 << R"(","offset":)"
         << event.offset << R"(,"handle":)" << event.handle << R"(,"settings":)"
         << (event.settingsName.empty() ? "null" : JsonString(event.settingsName))
         << R"(,"disposable":)" << Bool(event.Disposable()) << R"(,"linked":)"
         << Bool(event.Linked()) << R"(,"sheet":)" << sheets_ << "}\n";
  }

  std::ostream& out_;
};

class ReadableListing final : public SheetListing {
 public:
  explicit ReadableListing(std::ostream& out) : out_(out) {}

  void Close(const CloseEvent& event) override {
    At(event.offset) << "settings " << event.handle << " closed after " << event.pages
                     << " pages\n";
  }
  void Line(const LineEvent& event) override {
    // The line is always quoted through JsonString, unlike the names that go through Shown.
    At(event.offset) << "job-language line " << JsonString(event.text) << "\n";
  }
  void Finish(std::uint64_t) override {
    out_ << "settings openings " << openings_ << ", sheets " << sheets_ << ", pages " << pages_
         << ", blank pages " << blanks_ << "\n";
    out_.flush();
  }

 private:
  // Offsets are right-aligned in this many columns; Sheet pads width plus 2 spaces so its text
  // lines up with what follows the two spaces from At.
  static constexpr int kOffsetWidth = 10;

  std::ostream& At(std::uint64_t offset) {
    return out_ << std::setw(kOffsetWidth) << offset << "  ";
  }

  // The duplex word prints as four hex digits with zero fill, for example 0x001a. Decimal and
  // space fill are set back afterwards, since both settings would otherwise carry over to the
  // numbers that follow.
  void Opened(const OpenEvent& event) override {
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
  }
  void Sheet(std::uint64_t number, std::uint64_t) override {
    out_ << std::string(kOffsetWidth + 2, ' ') << "  sheet " << number << "\n";
  }
  void Page(const PageEvent& event, const std::string& sha256) override {
    if (event.Blank()) {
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
};

}  // namespace

// Every kind other than Json gives the readable listing.
std::unique_ptr<Listing> MakeListing(ListingKind kind, std::ostream& out) {
  if (kind == ListingKind::Json) return std::make_unique<JsonListing>(out);
  return std::make_unique<ReadableListing>(out);
}

}  // namespace kvt::decode
