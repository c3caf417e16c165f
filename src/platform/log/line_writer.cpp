#include "platform/log/line_writer.hpp"

#include <utility>

namespace platform {

bool PendingLine::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

void PendingLine::whenWritten(std::function<void()> resume) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->written) {
      state_->resume = std::move(resume);
      return;
    }
  }
  resume();
}

LineWriter::LineWriter(std::function<int(std::string_view)> write,
                       std::function<void(std::string_view, int)> done)
    : write_(std::move(write)), done_(std::move(done)) {}

// Every line handed over is written: a line is handed over only while `writing_` is set,
// and the thread that set it clears it only under the lock, once nothing is left. The
// writing thread is held up only by lines of threads that are meanwhile free: each of
// those has at most one line per waiting task.
PendingLine LineWriter::write(std::string& line) {
  {
    std::lock_guard lock(mutex_);
    if (writing_) {
      auto state = std::make_shared<PendingLine::State>();
      state->line.swap(line);
      if (!spares_.empty()) {
        line.swap(spares_.back());
        spares_.pop_back();
      }
      handedOver_.push_back(state);
      return PendingLine(std::move(state));
    }
    writing_ = true;
  }
  done_(line, write_(line));
  // The room of the last line handed over and written, for the next maker.
  std::string spare;
  bool keepSpare = false;
  for (;;) {
    std::shared_ptr<PendingLine::State> next;
    {
      std::lock_guard lock(mutex_);
      if (keepSpare && spares_.size() < kSpareLines) spares_.push_back(std::move(spare));
      if (handedOver_.empty()) {
        writing_ = false;
        return {};
      }
      next = std::move(handedOver_.front());
      handedOver_.pop_front();
    }
    done_(next->line, write_(next->line));
    keepSpare = next->line.capacity() <= kSpareBytes && next->line.capacity() > std::string().capacity();
    spare = keepSpare ? std::move(next->line) : std::string();
    spare.clear();
    std::function<void()> resume;
    {
      std::lock_guard written(next->mutex);
      next->written = true;
      resume = std::move(next->resume);
    }
    next.reset();
    if (resume) resume();
  }
}

}  // namespace platform
