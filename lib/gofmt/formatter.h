// The low-level half of Go's fmt printer: flags, width and precision
// applied to one already-chosen value form (padding, integers in a base,
// floats, quoted and hexadecimal strings, runes). Printers over different
// value models (Sprintf's FormatArg, the template engine's values) pick the
// form by verb and hand the value to these methods, which append to `buf`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qo::gofmt {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdefx";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEFX";

struct FormatFlags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // %+v and %#v, with plus and sharp cleared.
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// The number of runes of `s` (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

class Formatter {
 public:
  std::string buf;
  FormatFlags f;

  // `n` spaces, or zeros under the 0 flag.
  void WritePadding(int n);
  // `s` padded to the width, on the left unless the - flag is set.
  void Pad(std::string_view s);
  // `s` cut to the precision, counted in runes.
  std::string_view Truncate(std::string_view s) const;

  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtBoolean(bool b) { Pad(b ? "true" : "false"); }
  // %x and %X of a string: two digits a byte; # adds 0x, space separates.
  void FmtSx(std::string_view s, std::string_view digits);
  // %q of a string: Go-quoted (ASCII only under +), backquoted under # when
  // it can be.
  void FmtQ(std::string_view s);
  // An integer in `base` with sign, precision, zero padding and the #
  // prefixes; `u` holds the two's-complement bits when `is_signed`.
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  // %c, %q and %U of a rune.
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  // A float of `size` bits (32 or 64) in strconv format `verb`, with the
  // precision flag overriding `prec`.
  void FmtFloat(double v, int size, char verb, int prec);
};

// The operands of one Printf run, in the value model of a printer.
class PrintfOperands {
 public:
  virtual ~PrintfOperands() = default;
  virtual size_t size() const = 0;
  // Operand `i` as a width or precision given by "*": nothing when it is no
  // integer or does not fit an int.
  virtual std::optional<int> Int(size_t i) const = 0;
  // Appends operand `i` under `verb` with the flags in force (for %v and %w,
  // sharp_v and plus_v already hold the # and + flags).
  virtual void Print(size_t i, char32_t verb) = 0;
  // Appends operand `i` as the "%!(EXTRA ...)" list shows it: "TYPE=VALUE",
  // or "<nil>".
  virtual void PrintExtra(size_t i) = 0;
};

// Go's fmt directive loop over `format`: flags, width and precision (also
// from operands, as "*"), argument indexes ("%[2]d", "%[1]*[2]d"), and
// Go's in-band reports "%!(NOVERB)", "%!d(MISSING)", "%!d(BADINDEX)",
// "%!(BADWIDTH)", "%!(BADPREC)" and, unless an index reordered the
// operands, "%!(EXTRA ...)". Sets `out.f` for each directive and leaves the
// printing of each operand to `operands`.
void RunPrintf(Formatter& out, std::string_view format, PrintfOperands& operands);

}  // namespace qo::gofmt
