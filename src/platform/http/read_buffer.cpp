#include "platform/http/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace platform::http {

std::span<char> ReadBuffer::prepare(std::size_t least, std::size_t most) {
  const std::size_t unread = end_ - begin_;
  if (capacity_ - end_ < least) {
    const std::size_t floor = pin_ == Pin::none ? 0 : pin_ == Pin::consumed ? begin_ : pinnedEnd_;
    if (begin_ > floor && capacity_ - floor - unread >= least) {
      // Moving the unread bytes down to the pinned ones makes room enough.
      std::memmove(block_.get() + floor, block_.get() + begin_, unread);
      begin_ = floor;
      end_ = floor + unread;
    } else {
      const std::size_t grown = std::max(capacity_ * 2, unread + most);
      auto next = std::make_unique_for_overwrite<char[]>(grown);
      if (unread > 0) std::memcpy(next.get(), block_.get() + begin_, unread);
      // Pinned bytes stay in the old block, which lives on until they are unpinned.
      if (floor > 0) retired_.push_back(std::move(block_));
      block_ = std::move(next);
      capacity_ = grown;
      pinnedEnd_ = 0;
      begin_ = 0;
      end_ = unread;
    }
  }
  return {block_.get() + end_, std::min(most, capacity_ - end_)};
}

void ReadBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_ && pin_ == Pin::none) begin_ = end_ = 0;
}

void ReadBuffer::unpin() {
  pin_ = Pin::none;
  pinnedEnd_ = 0;
  retired_.clear();
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::release() {
  block_.reset();
  capacity_ = begin_ = end_ = pinnedEnd_ = 0;
  pin_ = Pin::none;
  retired_.clear();
}

std::string ReadBuffer::takeUnread() {
  std::string out(block_.get() + begin_, end_ - begin_);
  consume(end_ - begin_);
  return out;
}

}  // namespace platform::http
