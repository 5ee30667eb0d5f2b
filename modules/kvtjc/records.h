// The job stream's records as kvtjc writes them (the format is in job_stream_format.h): the
// frame, the fields of each record type and the end mark, put into the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "modules/kvtjc/job_stream_format.h"

namespace kvt::jobcontrol {

// The most bytes a record takes before its data: the frame and the longest page fields.
inline constexpr std::size_t kMaxPageFieldsSize =
    jobstream::kPageNames + jobstream::kMaxPageName + jobstream::kMaxSettingsName;
inline constexpr std::size_t kMaxRecordStart = jobstream::kFrameSize + kMaxPageFieldsSize;

// Pages per sheet as the body lays them out: 1; 2 for layout selector 1 or 2 and 4 for 3 when
// the selector is valid; doubled on a double sheet. `body` holds the 1200-byte settings body.
std::uint16_t PagesPerSheet(const unsigned char* body);

// The fields of a settings-opened record for `body` (1200 bytes).
void PutOpenFields(std::span<unsigned char, jobstream::kOpenFieldsSize> out, std::uint32_t handle,
                   const unsigned char* body);

// The fields of a page record; the names must fit their limits (kMaxPageName,
// kMaxSettingsName). Returns the number of bytes put, at most kMaxPageFieldsSize.
std::size_t PutPageFields(std::span<unsigned char, kMaxPageFieldsSize> out, std::uint32_t handle,
                          std::uint8_t flags, std::string_view pageName,
                          std::string_view settingsName);

void PutCloseFields(std::span<unsigned char, jobstream::kCloseFieldsSize> out,
                    std::uint32_t handle, std::uint32_t pages);

// The frame and the fields, ready to be followed by `dataSize` bytes of data and an end mark.
// `out` must hold kFrameSize + fields.size() bytes; returns that count.
std::size_t PutRecordStart(unsigned char* out, std::uint8_t type,
                           std::span<const unsigned char> fields, std::uint64_t dataSize);

}  // namespace kvt::jobcontrol
