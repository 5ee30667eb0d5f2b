// Test scaffolding for the job stream: a sink that keeps every event, and a reference stream
// built byte by byte from the format's description (not from the module's encoders).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/kvtdecode/stream_reader.h"

namespace kvt::decode::testing {

using Bytes = std::vector<unsigned char>;

struct RecordingSink final : EventSink {
  struct Page {
    PageEvent event;
    std::string data;
  };
  std::string order;  // one letter per whole event: L line, O open, P page, C close
  std::vector<OpenEvent> opens;
  std::vector<Page> pages;
  std::vector<CloseEvent> closes;
  std::vector<LineEvent> lines;

  void Open(const OpenEvent& event) override {
    order += 'O';
    opens.push_back(event);
  }
  void PageStart(const PageEvent& event) override { pending_ = Page{event, {}}; }
  void PageData(std::span<const unsigned char> bytes) override {
    pending_.data.append(bytes.begin(), bytes.end());
  }
  void PageEnd() override {
    order += 'P';
    pages.push_back(pending_);
  }
  void Close(const CloseEvent& event) override {
    order += 'C';
    closes.push_back(event);
  }
  void Line(const LineEvent& event) override {
    order += 'L';
    lines.push_back(event);
  }

 private:
  Page pending_;
};

inline void Append16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<unsigned char>(value));
  bytes.push_back(static_cast<unsigned char>(value >> 8));
}
inline void Append32(Bytes& bytes, std::uint32_t value) {
  Append16(bytes, static_cast<std::uint16_t>(value));
  Append16(bytes, static_cast<std::uint16_t>(value >> 16));
}
inline void AppendText(Bytes& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}
// The 16-byte frame: mark, type, version 1, fields size, data size (u64).
inline void AppendFrame(Bytes& bytes, char type, std::uint16_t fieldsSize, std::uint64_t dataSize) {
  AppendText(bytes, "KVJR");
  bytes.push_back(static_cast<unsigned char>(type));
  bytes.push_back(1);
  Append16(bytes, fieldsSize);
  Append32(bytes, static_cast<std::uint32_t>(dataSize));
  Append32(bytes, static_cast<std::uint32_t>(dataSize >> 32));
}

// Offsets of the reference stream's parts.
inline constexpr std::size_t kRefOpen = 6;
inline constexpr std::size_t kRefPage = 58;
inline constexpr std::size_t kRefBlank = 101;
inline constexpr std::size_t kRefClose = 129;
inline constexpr std::size_t kRefSize = 157;

// A job-language line, settings 7 opened, page P1.TMP with data "abc", a blank page, settings 7
// closed after 2 pages.
inline Bytes ReferenceStream() {
  Bytes s;
  AppendText(s, "@JOB\r\n");        //   0  job-language line
  AppendFrame(s, 'O', 32, 0);       //   6  settings opened
  Append32(s, 7);                   //  22  handle
  Append16(s, 0x0101);              //  26  model id
  Append16(s, 2);                   //  28  copies
  Append16(s, 1);                   //  30  collate
  Append16(s, 9);                   //  32  paper code
  Append16(s, 11);                  //  34  second paper
  s.push_back(0x0C);                //  36  layout bits: double sheet, selector valid
  s.push_back(0x08);                //  37  option bits: reverse order
  Append16(s, 1);                   //  38  selector
  Append16(s, 3);                   //  40  arrangement
  Append16(s, 0x0100);              //  42  duplex word
  Append16(s, 0);                   //  44  form output
  Append32(s, 77);                  //  46  form value
  Append16(s, 4);                   //  50  pages per sheet
  Append16(s, 0);                   //  52  reserved
  AppendText(s, "KVJE");            //  54  end
  AppendFrame(s, 'P', 20, 3);       //  58  page
  Append32(s, 7);                   //  74  handle
  s.push_back(0x06);                //  78  flags: disposable, linked file
  s.push_back(6);                   //  79  settings name length
  Append16(s, 6);                   //  80  page name length
  AppendText(s, "P1.TMP");          //  82  page name
  AppendText(s, "S1.TMP");          //  88  settings name
  AppendText(s, "abc");             //  94  data
  AppendText(s, "KVJE");            //  97  end
  AppendFrame(s, 'P', 8, 0);        // 101  blank page
  Append32(s, 7);                   // 117  handle
  s.push_back(0x01);                // 121  flags: blank
  s.push_back(0);                   // 122  settings name length
  Append16(s, 0);                   // 123  page name length
  AppendText(s, "KVJE");            // 125  end
  AppendFrame(s, 'C', 8, 0);        // 129  settings closed
  Append32(s, 7);                   // 145  handle
  Append32(s, 2);                   // 149  pages
  AppendText(s, "KVJE");            // 153  end
  return s;                         // 157
}

}  // namespace kvt::decode::testing
