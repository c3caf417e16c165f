/*
 * Runs a small status server beside the gateway's main port and gathers the figures it shows. An
 * observer hooked into the main engine counts exchanges into the process-wide metrics, while a
 * coroutine on the first event loop takes timestamped marks of those running totals. A request for
 * /status or /metrics reads the totals afresh, subtracts stored marks to get recent figures, and
 * hands the resulting view to a formatter. The marks are shared between the sampler and the
 * answers under one mutex. start() takes the first mark itself before it launches the sampler, and
 * the sampler shares ownership of the state, so its last wake-up can come after the port object is
 * gone.
 */
#include "admin.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "admin_report.hpp"
#include "cors.hpp"
#include "dispatcher.hpp"
#include "platform/awaitable.hpp"
#include "platform/log/console.hpp"
#include "platform/fault.hpp"
#include "platform/text/prometheus_text.hpp"
#include "platform/process.hpp"
#include "platform/text/text.hpp"
#include "proxy/options.hpp"
#include "route_tables.hpp"

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace pm = platform::metrics;
namespace metrics = proxy::metrics;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This is the wait between samples, not a promise about their spacing: a late tick is harmless
// because rates are divided by the time that really passed.
constexpr auto kSamplePeriod = 1s;
// The page's chart and the routes' recent figures look this far back.
constexpr auto kRecentWindow = 5min;
// Equals kRecentWindow divided by kSamplePeriod (300 s / 1 s). The page's script has its own
// constant of 300 points for the time axis, so a change here must be made there too.
constexpr std::size_t kChartPoints = 300;
// Routes are sampled more rarely than the totals: their recent figures need no finer
// edge than this.
constexpr std::size_t kRouteSampleTicks = 10;

// Counts each exchange of the main port under its route's label. The label and the
// method's class travel from begin() to end() in one word.
class ExchangeCounter final : public http::ExchangeObserver {
 public:
  // The label is settled when the exchange begins, so end() needs no second look at the path.
  // Control paths share one label and are tested first; other paths are labelled by their route
  // key.
  std::uint32_t begin(const http::Request& request) override {
    const metrics::RouteLabel route = isControlPath(request.path)
                                          ? metrics::kControlRoutes
                                          : metrics::routeLabel(proxy::routeKeyView(request.path));
    // The low three bits hold the method's class and the rest the label: label 5 with class 2
    // becomes 5 * 8 + 2 = 42, and end() gets back 42 >> 3 = 5 and 42 & 7 = 2. A class of 8 or more
    // would spill into the label, and a label must fit in the 29 bits left.
    return route << 3 | static_cast<std::uint32_t>(metrics::methodClass(request.method));
  }

  // Unpacks the word begin() made. The request goes unused because the label already stands for
  // it; the status comes from the writer, which knows what was answered.
  void end(std::uint32_t begun, const http::Request&, const http::ResponseWriter& writer,
           SteadyClock::time_point start, SteadyClock::time_point stop) override {
    metrics::countExchange(begun >> 3, static_cast<metrics::MethodClass>(begun & 7), writer.status(),
                           stop - start, stop);
  }
};

// What the route did up to a moment: subtracted from a later reading, what it did since.
struct RouteMark {
  // Also the index of the route's entry in the view's extras.
  metrics::RouteLabel label;
  // A running total at the time of the mark, not the figures of one interval.
  pm::LatencyCounts latency;
  std::uint64_t errors;
};

// One round of route sampling. A route missing from the list had no traffic and no errors yet, so
// its baseline is zero and view() leaves its totals as they are.
struct RouteMarks {
  SteadyClock::time_point at;
  std::vector<RouteMark> routes;
};

// The gateway-wide totals at one moment. One mark says nothing by itself: a chart point is the
// difference between two neighbours.
struct SecondMark {
  // The time the sample was really taken, which view() uses as the divisor's end points.
  SteadyClock::time_point at;
  pm::LatencyCounts latency;
};

// Sends a complete response in one go. Headers particular to an answer must be set before the
// call, since the status line and headers are committed here. The body is only a view, so callers
// co_await in the same expression that makes it, which keeps a temporary text alive until the
// write ends. The result of the write is dropped: after a failed write there is nothing more to
// send.
asio::awaitable<void> answer(http::ResponseWriter& writer, int status, std::string_view contentType,
                             std::string_view body) {
  writer.header().set("Content-Type", contentType);
  writer.writeHeader(status);
  (void)co_await writer.write(body);
}

}  // namespace

// Held by shared_ptr both by the port and by the sampling coroutine, so a coroutine still waiting
// on the timer keeps the timer and the marks alive.
struct AdminPort::State {
  // The timer belongs to loop 0, and the sampler is later spawned on the timer's executor, so
  // sampling runs on that loop.
  State(platform::EventLoops& loops, AdminSources sources)
      : sources(std::move(sources)), loopCount(loops.size()), timer(loops.at(0)) {}

  AdminSources sources;
  const std::size_t loopCount;
  // Zero until start() has a listening socket.
  unsigned short port = 0;
  ExchangeCounter counter;
  asio::steady_timer timer;
  bool stopped = false;

  // Taken by the sampler and by answers, never on the serving path.
  std::mutex mutex;
  // Oldest first, at most 301 marks: 300 chart points need one more mark than there are
  // differences.
  std::deque<SecondMark> seconds;
  // Oldest first. Once the front mark is at least the window old, it is the baseline that recent
  // figures are measured from.
  std::deque<RouteMarks> routeMarks;
  // Used by sample() alone, so it needs no lock: start() makes the first call before the sampler
  // is launched, and the later calls come from that one coroutine.
  std::size_t ticks = 0;

  // Records the running totals as a new mark. The counters are read before the mutex is taken, so
  // an answer waits at most for the deque updates, not for the reading.
  void sample() {
    const auto at = SteadyClock::now();
    SecondMark second{at, metrics::readLatency()};
    std::optional<RouteMarks> routes;
    // True on the first call and then on every tenth (ticks 0, 10, 20), so a route baseline exists
    // from the first sample on.
    if (ticks++ % kRouteSampleTicks == 0) {
      routes.emplace();
      routes->at = at;
      // Routes that never carried anything need no mark: zero is their past.
      for (const auto& route : metrics::read().routes) {
        if (route.latency.total() == 0 && route.errors == 0) continue;
        routes->routes.push_back(RouteMark{route.label, route.latency, route.errors});
      }
    }
    std::lock_guard lock(mutex);
    seconds.push_back(std::move(second));
    while (seconds.size() > kChartPoints + 1) seconds.pop_front();
    // Old route marks are dropped only when a new one arrives. With marks at 0, 10, 20 s and so
    // on, the round at 300 s still keeps mark 0, because mark 10 is only 290 s old; at 310 s mark
    // 10 is exactly 300 s old and mark 0 goes. The baseline is therefore between about 300 and 310
    // s old, which is the coarse edge accepted for routes.
    if (routes) {
      routeMarks.push_back(std::move(*routes));
      // Keep the newest mark that is at least the window old: it is the baseline.
      while (routeMarks.size() > 1 && routeMarks[1].at <= at - kRecentWindow) routeMarks.pop_front();
    }
  }

  // Takes the pointer by value, so the copy in the coroutine's frame owns the state across the
  // waits. A reference or a bare this would dangle once the port is destroyed during a wait.
  static asio::awaitable<void> sampleEverySecond(std::shared_ptr<State> self) {
    while (!self->stopped) {
      self->timer.expires_after(kSamplePeriod);
      // The result of the wait is ignored, whether the timer ran out or was cancelled; the flag
      // tested next decides if the loop goes on.
      co_await self->timer.async_wait(platform::kTuple);
      // The flag can change during the wait, so the test at the top of the loop is not enough:
      // without this one a stopped port would take one more sample.
      if (self->stopped) co_return;
      self->sample();
    }
  }

  // Gathers one snapshot for an answer. Route figures and their recent differences come from a
  // single reading of the metrics, so they agree with each other; connection, cookie and process
  // figures are read separately and may be a moment apart. The mutex is taken only for the part
  // that uses the stored marks.
  AdminView view() {
    AdminView v;
    v.sources = &sources;
    v.adminPort = port;
    v.now = std::chrono::system_clock::now();
    v.steadyNow = SteadyClock::now();
    v.reading = metrics::read();
    // Without a server the connection counts keep their default values.
    if (sources.server) v.connections = sources.server->stats();
    v.jar = proxy::cookieMap.snapshot();
    v.cookieSaves = proxy::cookieMap.savesSucceeded();
    v.cookieSaveFailures = proxy::cookieMap.savesFailed();
    v.consoleLinesDropped =
        platform::standardOutput().droppedLines() + platform::standardError().droppedLines();
    v.residentBytes = platform::residentMemoryBytes();
    v.openDescriptors = platform::openDescriptorCount();
    v.loops = loopCount;

    // Extras are indexed by route label, not by position in the list, so labels in a reading must
    // be smaller than its number of routes.
    v.extras.resize(v.reading.routes.size());
    for (const auto& route : v.reading.routes) {
      auto& extra = v.extras[route.label];
      // A shared label gathers many paths under one row, so there is no single key to look up and
      // both targets stay empty.
      if (route.source == metrics::RouteSource::shared) continue;
      // The maps are asked at the time of the answer, so the target shown is the current one. A
      // key may have an HTTP target, a WebSocket target, both, or neither if it has no entry by
      // now; a missing one is left empty.
      if (auto entry = httpConfigMap.lookup(route.key)) extra.httpTarget = shownTarget(entry->ProxyUrl);
      if (auto entry = wsConfigMap.lookup(route.key)) extra.wsTarget = shownTarget(entry->ProxyUrl);
    }

    // Held to the end of the function, because the loops below walk the deques that sample()
    // appends to and trims.
    std::lock_guard lock(mutex);
    // Recent figures: now less the baseline mark (none while the process is younger than
    // the window: then everything is recent).
    for (const auto& route : v.reading.routes) {
      // Start from the whole totals; the baseline is subtracted afterwards, and only for routes
      // that appear in it.
      auto& extra = v.extras[route.label];
      extra.recentLatency = route.latency;
      extra.recentErrors = route.errors;
    }
    // A front mark younger than the window is no baseline. With the first mark taken 200 s ago
    // nothing is subtracted, and the recent figures are the totals so far.
    if (!routeMarks.empty() && routeMarks.front().at <= v.steadyNow - kRecentWindow) {
      for (const auto& mark : routeMarks.front().routes) {
        // The mark was taken at another moment than this reading, so its label is checked against
        // the size before it is used as an index.
        if (mark.label >= v.extras.size()) continue;
        auto& extra = v.extras[mark.label];
        extra.recentLatency = extra.recentLatency.since(mark.latency);
        // The counts are unsigned: 12 errors now against 9 at the mark gives 3, while a smaller
        // count now would wrap to a huge number, so it becomes 0.
        extra.recentErrors = extra.recentErrors > mark.errors ? extra.recentErrors - mark.errors : 0;
      }
    }
    // Starts at the second mark, since a point needs a predecessor: no marks or one mark give an
    // empty chart, and 301 marks give 300 points.
    for (std::size_t i = 1; i < seconds.size(); ++i) {
      const pm::LatencyCounts delta = seconds[i].latency.since(seconds[i - 1].latency);
      // The measured gap, not the nominal second: 50 exchanges over 1.25 s are 40 per second.
      const double elapsed = std::chrono::duration<double>(seconds[i].at - seconds[i - 1].at).count();
      // Two marks with the same time would divide by zero, so such a point is drawn as 0.
      v.chartRequestsPerSecond.push_back(elapsed > 0 ? static_cast<double>(delta.total()) / elapsed : 0);
      auto p99 = delta.quantile(0.99);
      // Seconds become milliseconds, so 0.025 becomes 25. An interval without a quantile still
      // adds an empty entry, which keeps both chart lists the same length, so that one index means
      // the same interval in each.
      v.chartP99Milliseconds.push_back(p99 ? std::optional<double>(*p99 * 1000) : std::nullopt);
    }
    return v;
  }
};

namespace {

// Everything is denied first, then what the page uses is let back in: its inline script and
// styles, its fetch of /status from the same origin, and its data: icon. An external asset or a
// request to another host added to the page would be blocked by the browser until this list allows
// it.
constexpr std::string_view kPageSecurity =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The admin port answers only this machine's own tools and pages: a page of another site
// cannot read it (no cross-origin headers, and its Origin is refused), nor can one whose
// host name was re-pointed at 127.0.0.1 (its Host is not a loopback name).
asio::awaitable<void> serveAdmin(AdminPort::State& state, http::Request& request,
                                 http::ResponseWriter& writer) {
  // These headers are set before any branch, so refusals and the 404 carry them as well. The
  // figures change constantly, hence no-store.
  auto& header = writer.header();
  header.set("Cache-Control", "no-store");
  header.set("X-Content-Type-Options", "nosniff");
  header.set("Referrer-Policy", "no-referrer");
  // HEAD takes the same branches as GET, and the body is handed to the writer in both cases.
  if (request.method != "GET" && request.method != "HEAD") {
    // HTTP requires a 405 answer to name the methods that are allowed.
    header.set("Allow", "GET, HEAD");
    co_await answer(writer, 405, "text/plain; charset=utf-8", "405 method not allowed: GET or HEAD only\n");
    co_return;
  }
  // All three checks must pass, and they come before the path is looked at: a refused caller gets
  // 403 for an unknown path too, not 404.
  if (!isLoopbackPeer(request.remoteAddr) || !isLoopbackHost(request.host) || isCrossOrigin(request)) {
    co_await answer(writer, 403, "text/plain; charset=utf-8",
                    "403 forbidden: the admin port answers this machine's own tools and pages only\n");
    co_return;
  }
  // Paths are compared whole, so "/status/" is not "/status" and gets the 404.
  const std::string& path = request.path;
  if (path == "/") {
    // Set only here, because the policy describes what the HTML page may load.
    header.set("Content-Security-Policy", kPageSecurity);
    co_await answer(writer, 200, "text/html; charset=utf-8", adminPage());
  } else if (path == "/status") {
    // The view is built anew for each request. view() does not suspend, so the mutex is released
    // before the answer is written and a slow client cannot hold up the sampler.
    co_await answer(writer, 200, "application/json; charset=utf-8", statusJson(state.view()));
  } else if (path == "/metrics") {
    co_await answer(writer, 200, pm::kPrometheusContentType, metricsText(state.view()));
  } else {
    co_await answer(writer, 404, "text/plain; charset=utf-8", "404 page not found\n");
  }
}

}  // namespace

// Accepts digits only: a sign, a space or a trailing character gives nullopt. Leading zeros pass
// within the length limit, so "00080" is 80 while "000080" is refused.
std::optional<unsigned short> adminPortNumber(std::string_view text) {
  // Five digits give at most 99999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "8080" is built as 8, 80, 808, 8080.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Must come before the narrowing cast: 65536 would otherwise turn into 0 in 16 bits.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

AdminPort::AdminPort(platform::EventLoops& loops, AdminSources sources)
    : server_(loops.all(),
              [this](http::Request& request, http::ResponseWriter& writer) {
                // The state is looked up when a request arrives, not when the lambda is made.
                // server_ is declared before state_ and so is built first, when state_ does not
                // exist yet; this holds because the server is started only in start().
                return serveAdmin(*state_, request, writer);
              }),
      state_(std::make_shared<State>(loops, std::move(sources))) {}

// Members are destroyed in reverse order, state_ before server_, and the request handler reaches
// the state through this object, so the server is stopped here first.
AdminPort::~AdminPort() {
  server_.stop();
  state_->stopped = true;
  // Wakes the sampler at once instead of up to a second later, so that it can end and let go of
  // its share of the state. The flag is set first because a woken sampler looks at nothing else.
  state_->timer.cancel();
}

// Success is nullopt and a text means failure. Both failures return before the server and the
// sampler are started, and the gateway is meant to go on without the admin port.
std::optional<std::string> AdminPort::start(std::string_view portText) {
  auto port = adminPortNumber(portText);
  if (!port) {
    return fmt::format(
        "admin port: GATEWAY_ADMIN_PORT={} is not a port number from 1 to 65535; serving without it\n",
        platform::quote(portText));
  }
  std::string failure;
  // A true result means the listen failed, and the reason is then in `failure`.
  if (server_.listen(*port, failure, http::ListenScope::loopback)) {
    return fmt::format("admin port: {}; serving without it\n", failure);
  }
  // Stored before the server starts, so the first answer can already show it.
  state_->port = server_.localPort();
  server_.start();
  // Takes the first mark at once, so the first chart point is ready after one period instead of
  // two. It must stay ahead of the spawn below, since sample() counts its ticks without a lock.
  state_->sample();
  asio::co_spawn(state_->timer.get_executor(), State::sampleEverySecond(state_),
                 [](std::exception_ptr fault) {
                   // The pointer is null when the sampler ends normally. An exception ends only
                   // the sampling: the port goes on answering with fresh totals, but the chart and
                   // the route baselines no longer advance.
                   if (fault)
                     platform::writeStderr(
                         fmt::format("admin port: sampling stopped: {}\n", platform::faultText(fault)));
                 });
  return std::nullopt;
}

// Returns 0 as long as start() has not succeeded.
unsigned short AdminPort::port() const { return state_->port; }

// Independent of start(): the exchanges are counted into the metrics even when no admin port is
// listening.
void AdminPort::observe(platform::http::Engine& engine) { engine.observe(&state_->counter); }

}  // namespace gateway
