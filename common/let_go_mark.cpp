// The let-go mark's writer and reader (see let_go_mark.h).
#include "common/let_go_mark.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace kvt {
namespace {

using Word = std::uint64_t;
constexpr std::size_t kMarkSize = kLetGoMark.size() + 1;  // with its terminator
static_assert(kMarkSize <= sizeof(Word));
static_assert(std::atomic_ref<Word>::is_always_lock_free, "shared between processes");

// The first word of a channel, when the channel has one and it is aligned for an atomic access
// (a mapped channel starts on a page).
Word* FirstWord(const unsigned char* channel, std::size_t size) {
  if (size < sizeof(Word) ||
      reinterpret_cast<std::uintptr_t>(channel) % std::atomic_ref<Word>::required_alignment != 0) {
    return nullptr;
  }
  return reinterpret_cast<Word*>(const_cast<unsigned char*>(channel));
}

}  // namespace

void WriteLetGoMark(std::span<unsigned char> channel, std::size_t room) {
  Word* first = FirstWord(channel.data(), std::min(room, channel.size()));
  if (first != nullptr) {
    // Only the server writes these bytes once the front end has named its record.
    std::atomic_ref<Word> word(*first);
    Word value = word.load(std::memory_order_relaxed);
    std::memcpy(&value, kLetGoMark.data(), kMarkSize);  // the terminator is the literal's own
    word.store(value, std::memory_order_release);
    return;
  }
  const std::size_t length = std::min({kMarkSize, room, channel.size()});
  for (std::size_t at = 0; at < length; ++at) {
    channel[at] = at < kLetGoMark.size() ? static_cast<unsigned char>(kLetGoMark[at]) : 0;
  }
}

bool HoldsLetGoMark(std::span<const unsigned char> channel) {
  if (const Word* first = FirstWord(channel.data(), channel.size())) {
    const Word value = std::atomic_ref<Word>(*const_cast<Word*>(first)).load(std::memory_order_acquire);
    return std::memcmp(&value, kLetGoMark.data(), kMarkSize) == 0;
  }
  return channel.size() >= kMarkSize &&
         std::memcmp(channel.data(), kLetGoMark.data(), kMarkSize) == 0;
}

}  // namespace kvt
