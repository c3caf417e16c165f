// printf-style formatting for log records. Filling a format never fails: a
// verb that does not suit its value, a missing value or a surplus of values is
// written into the result as a visible marker, so a record with a faulty
// format is still written and shows what went wrong.
//
//   formatText("%d%03d", 1736123456789LL, 42)       == "1736123456789042"
//   formatText("error: Dial %s error %w", "127.0.0.1:80",
//              FormatArg::error("connection refused"))
//       == "error: Dial 127.0.0.1:80 error connection refused"
//
// Only what the records use is understood. A verb is '%', then flags, an
// optional width, then a letter:
//   flags: '0' pad with zeros (after the sign of a number), '+' always show
//          the sign of a number (%+v, the detailed form, reads like %v).
//   the width is counted in characters, not bytes.
//   %v   default form of any value      %s  text or error message
//   %d   decimal integer                %w  error message (like %v)
//   %%   a literal percent
// Markers written on errors:
//   %!d(string=abc)   verb does not suit the value (type=value)
//   %!v(MISSING)      no value left for the verb
//   %!(EXTRA int=1, string=x)  values left over after the format
//   %!(NOVERB)        the format ends inside a verb
// Type names in markers are string, int, uint and error.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

namespace internal {
class Printer;
}

// A value handed to a format. Text is referred to, not copied (except for
// errors), so a FormatArg must not outlive the string it was made from; used
// as a temporary argument list, as formatText() does, this always holds.
class FormatArg {
 public:
  FormatArg(std::string_view s) : kind_(Kind::kString), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), text_(s) {}
  // A null pointer is shown as <nil>.
  FormatArg(const char* s)
      : kind_(s != nullptr ? Kind::kString : Kind::kNil),
        text_(s != nullptr ? std::string_view(s) : std::string_view()) {}
  // No record prints a bool; one passed by mistake fails to compile rather
  // than print as 1.
  template <std::integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = v;
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = v;
    }
  }

  // An error value: %v, %s, %w and %+v print its message.
  static FormatArg error(std::string message);

 private:
  friend class internal::Printer;
  enum class Kind { kString, kSigned, kUnsigned, kError, kNil };

  FormatArg() = default;

  Kind kind_ = Kind::kNil;
  union {
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_;
  };
  std::string_view text_;  // kString only.
  std::string message_;    // kError only; owned as errors are often temporaries.
};

// Where a filled format goes, piece by piece: literal text, padding and each value's
// text, in order. A piece may end inside a UTF-8 sequence that the next piece completes
// (a literal "caf\xc3" before a value "\xa9"), so a sink that looks at characters must
// join them across pieces.
class FormatSink {
 public:
  virtual void append(std::string_view piece) = 0;

 protected:
  ~FormatSink() = default;
};

// Writes `format` filled with `args` to `out`, with no copy of the whole in between.
void appendFormat(FormatSink& out, std::string_view format, std::span<const FormatArg> args);

// Appends `format` filled with `args` to `out`.
void appendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args);

// `format` filled with `args`.
std::string formatText(std::string_view format, std::span<const FormatArg> args);

template <class... A>
requires(std::constructible_from<FormatArg, const A&>&&...) std::string
    formatText(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatText(format, std::span<const FormatArg>());
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatText(format, std::span<const FormatArg>(list));
  }
}

}  // namespace platform
