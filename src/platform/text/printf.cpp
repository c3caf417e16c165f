#include "platform/text/printf.hpp"

#include <algorithm>
#include <utility>

#include "platform/text/text.hpp"

namespace platform {

FormatArg FormatArg::error(std::string message) {
  FormatArg arg;
  arg.kind_ = Kind::kError;
  arg.message_ = std::move(message);
  return arg;
}

namespace internal {

namespace {

// Widths beyond this are taken as a broken format rather than honoured, so
// that a stray long number cannot demand gigabytes of padding.
constexpr int kMaxWidth = 1'000'000;

struct Flags {
  bool plus = false;
  bool zero = false;
  int width = 0;  // 0 when none is given.
};

}  // namespace

// Fills one format. Each verb resets the flags, then formats one argument the
// way its type and the verb ask.
class Printer {
 public:
  Printer(FormatSink& out, std::span<const FormatArg> args) : out_(out), args_(args) {}

  void run(std::string_view format);

 private:
  using Kind = FormatArg::Kind;

  void put(std::string_view s) { out_.append(s); }
  void put(char c) { out_.append(std::string_view(&c, 1)); }
  void putRune(char32_t r);
  void writeRepeated(char c, std::size_t n);
  void pad(std::string_view s);

  void printArg(const FormatArg& arg, char32_t verb);
  void badVerb(const FormatArg& arg, char32_t verb);
  static std::string_view typeName(const FormatArg& arg);
  void fmtDecimal(std::uint64_t u, bool isSigned);

  FormatSink& out_;
  std::span<const FormatArg> args_;
  Flags f_;
};

void Printer::putRune(char32_t r) {
  std::string text;  // Small enough to stay inside the string object.
  appendRune(text, r);
  put(text);
}

// Spaces or zeros, handed over in runs of up to 64.
void Printer::writeRepeated(char c, std::size_t n) {
  static constexpr std::string_view kSpaces =
      "                                                                ";
  static constexpr std::string_view kZeros =
      "0000000000000000000000000000000000000000000000000000000000000000";
  const std::string_view run = c == '0' ? kZeros : kSpaces;
  while (n > 0) {
    const std::size_t part = std::min(n, run.size());
    put(run.substr(0, part));
    n -= part;
  }
}

// Text right-aligned to the width, in characters. Without a width the text is not
// looked at: counting characters would cost a pass over a whole payload.
void Printer::pad(std::string_view s) {
  if (f_.width > 0) {
    const int fill = f_.width - static_cast<int>(std::min<size_t>(runeCount(s), kMaxWidth));
    if (fill > 0) writeRepeated(f_.zero ? '0' : ' ', static_cast<std::size_t>(fill));
  }
  put(s);
}

void Printer::run(std::string_view format) {
  size_t argIndex = 0;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    const size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    if (i > literal) put(format.substr(literal, i - literal));
    if (i >= end) break;
    ++i;  // The '%'.

    f_ = Flags{};
    for (; i < end; ++i) {
      if (format[i] == '0') {
        f_.zero = true;
      } else if (format[i] == '+') {
        f_.plus = true;
      } else {
        break;
      }
    }
    bool sane = true;
    for (; i < end && format[i] >= '0' && format[i] <= '9'; ++i) {
      f_.width = f_.width * 10 + (format[i] - '0');
      if (f_.width > kMaxWidth) {
        sane = false;
        break;
      }
    }
    if (!sane || i >= end) {
      put("%!(NOVERB)");
      break;
    }

    // Decoded whole, so that a marker for a non-ASCII verb shows the character.
    const DecodedRune decoded = decodeRune(format, i);
    const char32_t verb = decoded.rune;
    i += decoded.length;

    if (verb == U'%') {
      put('%');  // Takes no argument and ignores the width.
      continue;
    }
    if (argIndex >= args_.size()) {
      put("%!");
      putRune(verb);
      put("(MISSING)");
      continue;
    }
    if (verb == U'v') f_.plus = false;  // %+v selects a form; it adds no sign.
    printArg(args_[argIndex++], verb);
  }

  if (argIndex < args_.size()) {
    f_ = Flags{};
    put("%!(EXTRA ");
    for (size_t a = argIndex; a < args_.size(); ++a) {
      if (a > argIndex) put(", ");
      if (args_[a].kind_ == Kind::kNil) {
        put("<nil>");
        continue;
      }
      put(typeName(args_[a]));
      put('=');
      printArg(args_[a], U'v');
    }
    put(')');
  }
}

std::string_view Printer::typeName(const FormatArg& arg) {
  switch (arg.kind_) {
    case Kind::kString: return "string";
    case Kind::kSigned: return "int";
    case Kind::kUnsigned: return "uint";
    case Kind::kError: return "error";
    case Kind::kNil: break;
  }
  return "<nil>";
}

// Writes %!verb(type=value), the value in its default form under the current
// width and flags, so that the marker shows what was passed.
void Printer::badVerb(const FormatArg& arg, char32_t verb) {
  put("%!");
  putRune(verb);
  put('(');
  if (arg.kind_ == Kind::kNil) {
    put("<nil>");
  } else {
    put(typeName(arg));
    put('=');
    printArg(arg, U'v');
  }
  put(')');
}

void Printer::printArg(const FormatArg& arg, char32_t verb) {
  switch (arg.kind_) {
    case Kind::kString:
      if (verb == U'v' || verb == U's') return pad(arg.text_);
      break;
    case Kind::kError:
      // %w marks where an error is wrapped and reads like %v.
      if (verb == U'v' || verb == U's' || verb == U'w') return pad(arg.message_);
      break;
    case Kind::kSigned:
    case Kind::kUnsigned:
      if (verb == U'v' || verb == U'd') {
        const bool isSigned = arg.kind_ == Kind::kSigned;
        return fmtDecimal(isSigned ? static_cast<std::uint64_t>(arg.signed_) : arg.unsigned_, isSigned);
      }
      break;
    case Kind::kNil:
      if (verb == U'v') return pad("<nil>");
      break;
  }
  badVerb(arg, verb);
}

// Sign, the zeros that '0' asks for to fill the width, then the digits.
void Printer::fmtDecimal(std::uint64_t u, bool isSigned) {
  const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  if (negative) u = ~u + 1;  // Unsigned, so that the most negative value negates.

  char buf[24];  // A sign and at most 20 digits, filled from the end.
  size_t d = sizeof buf;
  do {
    buf[--d] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  const size_t digits = sizeof buf - d;
  if (negative) {
    buf[--d] = '-';
  } else if (f_.plus) {
    buf[--d] = '+';
  }
  const std::string_view number(buf + d, sizeof buf - d);
  const size_t width = static_cast<size_t>(f_.width);
  if (!f_.zero || width <= number.size()) return pad(number);
  const size_t sign = number.size() - digits;
  put(number.substr(0, sign));
  writeRepeated('0', width - number.size());
  put(number.substr(sign));
}

}  // namespace internal

void appendFormat(FormatSink& out, std::string_view format, std::span<const FormatArg> args) {
  internal::Printer(out, args).run(format);
}

void appendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  class StringSink final : public FormatSink {
   public:
    explicit StringSink(std::string& text) : text_(text) {}
    void append(std::string_view piece) override { text_.append(piece); }

   private:
    std::string& text_;
  } sink(out);
  appendFormat(sink, format, args);
}

std::string formatText(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  appendFormat(out, format, args);
  return out;
}

}  // namespace platform
