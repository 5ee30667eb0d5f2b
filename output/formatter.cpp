// OutPrintf: the channel's own small formatter. Eight directives, no widths or precision,
// one fixed-point form (%T) for values in thousandths. Arguments are read as a packed
// little-endian sequence whose field widths are fixed per directive; the variable argument
// list of slot 6 and the byte form of OutPrintfPacked are two sources of that sequence.
#include "formatter.h"

#include <cstdarg>
#include <cstring>

#include "channel.h"

namespace kvt::output {
namespace {

// Room for the longest number: "-2147483648" and "-2147483.65" are 11 characters.
constexpr std::size_t kNumberRoom = 12;

// The digits of `magnitude`, written backwards so that they end at `end`; returns the start.
char* PutDigits(std::uint32_t magnitude, char* end) {
  do {
    *--end = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  return end;
}

std::uint32_t Magnitude(std::int32_t value) {
  // Unsigned negation: the most negative value keeps its true magnitude.
  return value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
}

void WriteNumber(OutputChannel* channel, const char* start, const char* end) {
  OutWrite(channel, start, static_cast<std::uint32_t>(end - start));
}

void WriteDecimal(OutputChannel* channel, std::uint32_t magnitude, bool negative) {
  char text[kNumberRoom];
  char* const end = text + sizeof text;
  char* start = PutDigits(magnitude, end);
  if (negative) *--start = '-';
  WriteNumber(channel, start, end);
}

// Thousandths with at most two decimals: 1234 -> "1.23", 500 -> ".5", 995 -> "1", -3 -> "-0".
void WriteThousandths(OutputChannel* channel, std::int32_t value) {
  char text[kNumberRoom];
  char* const end = text + sizeof text;
  char* start = end;
  std::uint32_t whole = Magnitude(value) / 1000;
  std::uint32_t hundredths = (Magnitude(value) % 1000 + 5) / 10;
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  if (hundredths != 0) {
    if (hundredths % 10 != 0) *--start = static_cast<char>('0' + hundredths % 10);
    *--start = static_cast<char>('0' + hundredths / 10);
    *--start = '.';
  }
  if (whole != 0) {
    start = PutDigits(whole, start);
  } else if (hundredths == 0) {
    *--start = '0';
  }
  if (value < 0) *--start = '-';
  WriteNumber(channel, start, end);
}

// Fields from the variable argument list, seen as a packed sequence of 32-bit slots: a 2-byte
// field takes half a slot and leaves the other half for the next field.
class ArgumentListFields {
 public:
  explicit ArgumentListFields(va_list* arguments) : arguments_(arguments) {}

  bool Take16(std::uint16_t* field) {
    if (highHalfLeft_) {
      *field = static_cast<std::uint16_t>(slot_ >> 16);
      highHalfLeft_ = false;
    } else {
      slot_ = va_arg(*arguments_, std::uint32_t);
      *field = static_cast<std::uint16_t>(slot_);
      highHalfLeft_ = true;
    }
    return true;
  }

  bool Take32(std::uint32_t* field) {
    const std::uint32_t next = va_arg(*arguments_, std::uint32_t);
    // With half a slot left, the field straddles two slots and leaves half of the second.
    *field = highHalfLeft_ ? (slot_ >> 16) | (next << 16) : next;
    slot_ = next;
    return true;
  }

  bool TakeText(const char** text) {
    highHalfLeft_ = false;  // a text pointer is always a whole argument
    *text = va_arg(*arguments_, const char*);
    return true;
  }

 private:
  va_list* arguments_;
  std::uint32_t slot_ = 0;
  bool highHalfLeft_ = false;
};

// Fields from a byte sequence of known length; nothing is read past its end.
class PackedFields {
 public:
  PackedFields(const void* bytes, std::size_t size)
      : bytes_(static_cast<const std::uint8_t*>(bytes)), size_(bytes == nullptr ? 0 : size) {}

  bool Take16(std::uint16_t* field) {
    if (size_ - at_ < 2) return false;
    *field = static_cast<std::uint16_t>(bytes_[at_] | bytes_[at_ + 1] << 8);
    at_ += 2;
    return true;
  }

  bool Take32(std::uint32_t* field) {
    if (size_ - at_ < 4) return false;
    *field = std::uint32_t{bytes_[at_]} | std::uint32_t{bytes_[at_ + 1]} << 8 |
             std::uint32_t{bytes_[at_ + 2]} << 16 | std::uint32_t{bytes_[at_ + 3]} << 24;
    at_ += 4;
    return true;
  }

  bool TakeText(const char** text) {
    if (size_ - at_ < sizeof *text) return false;
    std::memcpy(text, bytes_ + at_, sizeof *text);
    at_ += sizeof *text;
    return true;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A run of literal bytes, stored exactly as that many byte writes would store them: into the
// buffer until it is full, and a flush before the byte that finds it full.
void StoreLiterals(OutputChannel* channel, const char* bytes, std::size_t count) {
  while (count > 0) {
    if ((channel->mode & OUTPUT_MODE_OPEN) == 0 || channel->buffer == nullptr) return;
    if (channel->fill < kBufferSize) {
      const std::size_t room = kBufferSize - channel->fill;
      const std::size_t taken = count < room ? count : room;
      std::memcpy(channel->buffer + channel->fill, bytes, taken);
      channel->fill += static_cast<std::uint32_t>(taken);
      bytes += taken;
      count -= taken;
    } else {
      if (WriteByteAfterFlush(channel, static_cast<std::uint8_t>(*bytes)) == 0) return;
      ++bytes;
      --count;
    }
  }
}

// Walks the format; the channel passed the guard. Write results are not looked at: a failed
// write closes the channel, which then refuses the rest of this call's writes by itself.
template <class Fields>
void Format(OutputChannel* channel, const char* format, Fields& fields) {
  const char* at = format;
  while (*at != '\0') {
    if (*at != '%') {
      const char* const start = at;
      while (*at != '\0' && *at != '%') ++at;
      StoreLiterals(channel, start, static_cast<std::size_t>(at - start));
      continue;
    }
    std::uint16_t half = 0;
    std::uint32_t word = 0;
    const char* text = nullptr;
    switch (at[1]) {
      case '\0':  // a lone "%" at the end writes nothing
        return;
      case '%':
        StoreByte(channel, '%');
        break;
      case 'd':
        if (!fields.Take16(&half)) return;
        WriteDecimal(channel, Magnitude(static_cast<std::int16_t>(half)),
                     static_cast<std::int16_t>(half) < 0);
        break;
      case 'u':
        if (at[2] == 'l') {
          if (!fields.Take32(&word)) return;
          WriteDecimal(channel, word, false);
          ++at;
        } else {
          if (!fields.Take16(&half)) return;
          WriteDecimal(channel, half, false);
        }
        break;
      case 'l':
        if (!fields.Take32(&word)) return;
        WriteDecimal(channel, Magnitude(static_cast<std::int32_t>(word)),
                     static_cast<std::int32_t>(word) < 0);
        break;
      case 'T':
        if (!fields.Take32(&word)) return;
        WriteThousandths(channel, static_cast<std::int32_t>(word));
        break;
      case 's':
        if (!fields.TakeText(&text)) return;
        if (text != nullptr) OutWriteString(channel, text);
        break;
      case 'c':
        if (!fields.Take32(&word)) return;
        StoreByte(channel, static_cast<std::uint8_t>(word));
        break;
      default:  // not a directive: the "%" and the character are dropped
        break;
    }
    at += 2;
  }
}

}  // namespace

std::int32_t OutPrintf(OutputChannel* channel, const char* format, ...) noexcept {
  if (!IsUsable(channel) || format == nullptr) return 0;
  va_list arguments;
  va_start(arguments, format);
  ArgumentListFields fields(&arguments);
  Format(channel, format, fields);
  va_end(arguments);
  return 1;
}

std::int32_t OutPrintfPacked(OutputChannel* channel, const char* format, const void* fields,
                             std::size_t size) noexcept {
  if (!IsUsable(channel) || format == nullptr) return 0;
  PackedFields packed(fields, size);
  Format(channel, format, packed);
  return 1;
}

}  // namespace kvt::output
