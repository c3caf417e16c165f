// The bytes read from a peer and not yet used, in one block that grows as a head needs
// and is reused for every message of the connection.
//
// While a message is in use its head stays where it was read, since the message's
// fields view it there, and a head may be parsed (and consumed) in parts as it arrives:
// from pinHead() on, no consumed byte moves; from pinHeadEnd() on, the bytes consumed
// until then stay and those after them may move down again (a body's). A block outgrown
// meanwhile is kept, with its part of the head, until unpin().
//
//   buffer.pinHead();
//   std::span<char> room = buffer.prepare(kLeast, kMost);
//   n = read(room); buffer.commit(n);
//   used = parse(buffer.data()); buffer.consume(used);   // maybe again
//   buffer.pinHeadEnd();  // the head's views stay valid
//   ...                   // body bytes come and go after it
//   buffer.unpin();       // the next request's bytes may move to the front
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::http {

class ReadBuffer {
 public:
  std::span<char> data() { return {block_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // Holds a block, even an empty one.
  bool holdsMemory() const { return capacity_ > 0; }

  // Room for at least `least` and at most `most` bytes after the unread ones: what the
  // block has after them, after moving them down or growing it when that is less.
  std::span<char> prepare(std::size_t least, std::size_t most);
  void commit(std::size_t n) { end_ += n; }
  void consume(std::size_t n);

  void pinHead() { pin_ = Pin::consumed; }
  void pinHeadEnd() {
    pin_ = Pin::fixed;
    pinnedEnd_ = begin_;
  }
  void unpin();
  // Gives the block back. Only while nothing is unread or pinned.
  void release();
  // The unread bytes, taken out.
  std::string takeUnread();

 private:
  std::unique_ptr<char[]> block_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // What stays where it is: nothing, every consumed byte, or those before pinnedEnd_.
  enum class Pin { none, consumed, fixed } pin_ = Pin::none;
  std::size_t pinnedEnd_ = 0;
  // Blocks outgrown while a head was pinned in them.
  std::vector<std::unique_ptr<char[]>> retired_;
};

}  // namespace platform::http
