// The chain of stages: plain stages (work before and after the rest, early answers,
// recovery) nest like coroutine stages that call next() would.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/engine.hpp"
#include "platform/http/mode.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;

// Records what the chain does with the answer; nothing goes anywhere.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  Headers& trailers() override { return trailers_; }
  // Keeps the last status given, so the recovery stage's 500 replaces whatever stood before.
  void writeHeader(int status) override { status_ = status; }
  int status() const override { return status_; }
  // Only flush() makes the answer count as written; setting a status does not.
  bool written() const override { return flushed; }
  std::size_t bodySize() const override { return 0; }
  asio::awaitable<boost::system::error_code> write(std::string_view) override {
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> flush() override {
    flushed = true;
    co_return boost::system::error_code{};
  }
  std::optional<TakenOverConnection> takeOver() override { return std::nullopt; }
  bool takenOver() const override { return false; }
  void abandon() override {}

  bool flushed = false;

 private:
  Headers header_;
  Headers trailers_;
  // What the outer stage reports when no one sets a status, as in the run that returns normally.
  int status_ = 200;
};

struct ChainRun {
  std::vector<std::string> trace;
  int status = 0;
  bool flushed = false;
};

// How the inner end of the chain behaves: the handler returns, the handler throws, or the last
// stage answers before the handler is reached.
enum class Inner { returns, throws, answers };

// Serves one request through four stages, added from the outside in: outer, recovery, a coroutine,
// waiting; then the handler. All of them append to one trace, whose order shows the nesting.
ChainRun runChain(Inner inner) {
  setMode(Mode::test);
  ChainRun run;
  auto& trace = run.trace;
  Engine engine;
  Stage outer;
  outer.before = [&](Context&) {
    trace.push_back("outer before");
    return StageStep::next;
  };
  outer.after = [&](Context& ctx) -> std::optional<asio::awaitable<void>> {
    trace.push_back("outer after " + std::to_string(ctx.writer.status()));
    // No coroutine to await: the after-work is already done when this returns.
    return std::nullopt;
  };
  engine.use(outer);
  Stage recovery;
  // Runs in place of the unwound stages. The outer stage lies outside it, so its after-work still
  // runs and sees the 500.
  recovery.recover = [&](Context& ctx, std::exception_ptr) {
    trace.push_back("recovered");
    ctx.writer.writeHeader(500);
    ctx.abort();
  };
  engine.use(recovery);
  engine.use([&](Context& ctx) -> asio::awaitable<void> {
    trace.push_back("coroutine before");
    // A fault from further in leaves through this await, so "coroutine after" is missing from the
    // trace of the throwing run.
    co_await ctx.next();
    trace.push_back("coroutine after");
  });
  Stage waiting;
  waiting.before = [&](Context& ctx) {
    trace.push_back("waiting before");
    if (inner != Inner::answers) return StageStep::next;
    ctx.writer.writeHeader(204);
    return StageStep::answer;
  };
  waiting.after = [&](Context&) -> std::optional<asio::awaitable<void>> {
    // The trace is a parameter, not a capture: the lambda object is gone once this return
    // completes, while the coroutine's frame keeps its parameters until it has run.
    return [](std::vector<std::string>& t) -> asio::awaitable<void> {
      t.push_back("waited after");
      co_return;
    }(trace);
  };
  engine.use(waiting);
  engine.handle(
      "GET", "/*path",
      [&](Context&) -> asio::awaitable<void> {
        trace.push_back("handler");
        if (inner == Inner::throws) throw std::runtime_error("broke");
        co_return;
      },
      "test");

  Request request;
  request.method = "GET";
  request.path = "/x";
  RecordingWriter writer;
  asio::io_context io;
  // The future carries the outcome out of the coroutine: run() returns once the work is done, and
  // get() then rethrows anything that escaped the chain.
  auto done = asio::co_spawn(io, engine.serve(request, writer), asio::use_future);
  io.run();
  done.get();
  run.status = writer.status();
  run.flushed = writer.flushed;
  return run;
}

TEST(ChainTest, PlainStagesNestAroundTheRestLikeCoroutineStages) {
  using Trace = std::vector<std::string>;
  ChainRun ok = runChain(Inner::returns);
  EXPECT_EQ(ok.trace, (Trace{"outer before", "coroutine before", "waiting before", "handler", "waited after",
                             "coroutine after", "outer after 200"}));

  // The fault unwinds the stages inside the recovery stage without their after-work.
  ChainRun fault = runChain(Inner::throws);
  EXPECT_EQ(fault.trace, (Trace{"outer before", "coroutine before", "waiting before", "handler", "recovered",
                                "outer after 500"}));

  // An early answer goes out at once; the handler never runs, the stages around it end.
  ChainRun answered = runChain(Inner::answers);
  // No stage or handler here calls flush(), so the flag shows that the chain itself sent the 204.
  // The answering stage's own after-work is skipped too: "waited after" is not in the trace.
  EXPECT_TRUE(answered.flushed);
  EXPECT_EQ(answered.trace, (Trace{"outer before", "coroutine before", "waiting before", "coroutine after",
                                   "outer after 204"}));
}

}  // namespace
}  // namespace platform::http
