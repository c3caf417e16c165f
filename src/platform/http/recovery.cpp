#include "platform/http/recovery.hpp"

#include <algorithm>
#include <exception>
#include <sstream>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "platform/fault.hpp"
#include "platform/http/mode.hpp"
#include "platform/text/time_format.hpp"

namespace platform::http {
namespace {

constexpr std::string_view kRedColour = "\x1b[31m";
constexpr std::string_view kResetColour = "\x1b[0m";

bool isMasked(std::string_view name) {
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

std::string stackTrace() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

}  // namespace

std::string dumpRequestForReport(const Request& request) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", request.method, request.target, request.versionMajor,
                                request.versionMinor);
  if (!request.host.empty()) out.append(fmt::format("Host: {}\r\n", request.host));
  // A negative length means the body came without a declared one. The loop below skips any stored
  // Transfer-Encoding field, so this line is the one place it shows.
  if (request.contentLength < 0) out.append("Transfer-Encoding: chunked\r\n");
  // Pointers are sorted instead of the fields, which leaves the request's own order untouched.
  std::vector<const Headers::Field*> fields;
  for (const auto& f : request.headers.fields()) {
    if (f.name == "Transfer-Encoding" || f.name == "Trailer") continue;
    fields.push_back(&f);
  }
  // A stable sort keeps repeated headers in their received order, so two "Accept" lines are not
  // swapped.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* f : fields) {
    out.append(f->name).append(": ").append(isMasked(f->name) ? "*" : f->value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

Stage recoveryStage(TextOutput output) {
  Stage stage;
  stage.recover = [output = std::move(output)](Context& ctx, std::exception_ptr fault) {
    auto now = std::chrono::system_clock::now();
    std::string when = formatLocalTime(now, "%Y/%m/%d - %H:%M:%S");
    std::string body = isDebugMode() ? fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}{}", when,
                                                   dumpRequestForReport(ctx.request), faultText(fault),
                                                   stackTrace(), kResetColour)
                                     : fmt::format("[Recovery] {} panic recovered:\n{}\n{}{}", when,
                                                   faultText(fault), stackTrace(), kResetColour);
    std::string report =
        fmt::format("\n\n{}{} {}", kRedColour, formatLocalTime(now, "%Y/%m/%d %H:%M:%S"), body);
    if (report.back() != '\n') report.push_back('\n');
    output(report);
    // A status already sent stands; the exchange then ends with what was sent.
    if (ctx.writer.written()) {
      ctx.writer.writeHeader(500);
      ctx.writer.abandon();
    } else {
      // The 500 has an empty body: a length or framing set for the answer that failed
      // (a forwarded Content-Length, say) would describe bytes that never come.
      ctx.writer.header().remove("Content-Length");
      ctx.writer.header().remove("Transfer-Encoding");
      ctx.writer.writeHeader(500);
    }
    ctx.abort();
  };
  return stage;
}

}  // namespace platform::http
