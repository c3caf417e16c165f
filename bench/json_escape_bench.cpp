// How fast the JSON string escaper runs, in GB/s of input, on the inputs the log meets:
//
//   binary   random bytes (a relayed binary WebSocket message: most bytes become "\ufffd")
//   text     plain ASCII text without a byte to escape
//   escapes  ASCII text with a quotation mark, a line feed or a '<' every 40 bytes or so
//   utf8     valid UTF-8 text, mostly two- and three-byte characters
//
// Each input of SIZE bytes is escaped into a reused string until about a second has passed;
// the best of ROUNDS such runs is printed, for each implementation this CPU can run (the
// one the escaper picks at run time comes first).
//
//   json_escape_bench [SIZE=65536] [ROUNDS=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/text/json_escape.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = platform::json;

std::string makeInput(const std::string& kind, std::size_t size) {
  std::mt19937 random(20240611);
  std::string out;
  out.reserve(size + 8);
  static constexpr char kWords[] = "the quick brown fox jumps over a lazy dog and then some more words ";
  if (kind == "binary") {
    while (out.size() < size) out += static_cast<char>(random() & 0xFF);
  } else if (kind == "text") {
    while (out.size() < size) out += kWords[random() % (sizeof kWords - 1)];
  } else if (kind == "escapes") {
    static constexpr char kSpecial[] = "\"\n<&\\\t";
    while (out.size() < size) {
      out += random() % 40 == 0 ? kSpecial[random() % (sizeof kSpecial - 1)]
                                : kWords[random() % (sizeof kWords - 1)];
    }
  } else {
    static const char* const kCharacters[] = {"\xd0\xb4",     "\xd0\xbe",     "\xc3\xa9",
                                              "\xe4\xb8\xad", "\xe6\x96\x87", " "};
    while (out.size() < size) out += kCharacters[random() % 6];
  }
  out.resize(size);
  return out;
}

double gigabytesPerSecond(json::EscapeImplementation implementation, const std::string& input, int rounds) {
  std::string out;
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    long iterations = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration{};
    do {
      for (int k = 0; k < 64; ++k) {
        out.clear();
        json::appendEscapedWith(implementation, out, input);
      }
      iterations += 64;
      elapsed = Clock::now() - start;
    } while (elapsed < std::chrono::milliseconds(1000));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    best =
        std::max(best, static_cast<double>(input.size()) * static_cast<double>(iterations) / seconds / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 65536;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<json::EscapeImplementation> implementations{json::chosenEscapeImplementation()};
  for (json::EscapeImplementation i : json::availableEscapeImplementations()) {
    if (i != implementations.front()) implementations.push_back(i);
  }
  std::printf("%-10s", "input");
  for (json::EscapeImplementation i : implementations)
    std::printf(" %12s", json::escapeImplementationName(i));
  std::printf("   (GB/s of input, %zu-byte inputs, best of %d; the first column is the one in use)\n", size,
              rounds);
  for (const char* kind : {"binary", "text", "escapes", "utf8"}) {
    const std::string input = makeInput(kind, size);
    std::printf("%-10s", kind);
    for (json::EscapeImplementation i : implementations)
      std::printf(" %12.2f", gigabytesPerSecond(i, input, rounds));
    std::printf("\n");
  }
  return 0;
}
