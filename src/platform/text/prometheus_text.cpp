#include "platform/text/prometheus_text.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace platform::metrics {
namespace {

// Numbers as Go's parser (which Prometheus uses) reads them.
void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (char c : help) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void PrometheusText::appendLabelValue(std::string_view value) {
  out_ += '"';
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out_ += '\\';
      out_ += c;
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += '"';
}

void PrometheusText::head(std::string_view name, Labels labels, std::string_view extraName,
                          std::string_view extraValue) {
  out_ += name;
  if (labels.size() == 0 && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto one = [&](std::string_view label, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_ += label;
    out_ += '=';
    appendLabelValue(value);
  };
  for (const auto& [label, value] : labels) one(label, value);
  if (!extraName.empty()) one(extraName, extraValue);
  out_ += "} ";
}

void PrometheusText::sample(std::string_view name, Labels labels, std::uint64_t value) {
  head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void PrometheusText::sample(std::string_view name, Labels labels, double value) {
  head(name, labels);
  appendNumber(out_, value);
  out_ += '\n';
}

void PrometheusText::histogram(std::string_view name, Labels labels, const LatencyCounts& latencies) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  std::string le;
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
    cumulative += latencies.counts[i];
    le.clear();
    if (i < kLatencyBounds.size()) {
      appendNumber(le, static_cast<double>(kLatencyBounds[i]) / 1e9);
    } else {
      le = "+Inf";
    }
    head(bucket, labels, "le", le);
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
  }
  head(std::string(name) + "_sum", labels);
  appendNumber(out_, static_cast<double>(latencies.sumNanoseconds) / 1e9);
  out_ += '\n';
  head(std::string(name) + "_count", labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
}

}  // namespace platform::metrics
