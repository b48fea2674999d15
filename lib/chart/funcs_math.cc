// Integer and float arithmetic, conversions and sequences.
#include <algorithm>
#include <cmath>

#include "lib/chart/funcs.h"
#include "lib/crypto/random.h"

namespace qo::chart::funcs {

// Registers arithmetic on integers and floats, number conversions and sequence builders. Most
// entries first convert their arguments with ToInt64 or ToFloat64, so mixed input types are
// accepted, while those registered with Param::kInt take integers directly. Functions with many
// arguments fold from left to right. Integer division by zero and an empty random range fail the
// call, whereas text that cannot be parsed gives 0.
void AddMath(FuncMap& f) {
  f["randInt"] = Function::Typed({Param::kInt, Param::kInt}, false, [](Args a) -> Result<Value> {
    int64_t lo = a[0].AsInt(), hi = a[1].AsInt();
    // The upper bound is exclusive, so equal bounds leave no value to pick. The check also keeps
    // the modulo below from dividing by zero: for 5 and 8 the remainder is 0 to 2 and the result 5
    // to 7.
    if (hi - lo <= 0) return Fail("invalid argument to Intn");
    uint64_t r = 0;
    QO_TRY(crypto::RandomBytes(reinterpret_cast<uint8_t*>(&r), sizeof(r)));
    return Int(lo + static_cast<int64_t>(r % static_cast<uint64_t>(hi - lo)));
  });
  f["atoi"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    try {
      size_t pos = 0;
      int64_t v = std::stoll(a[0].AsString(), &pos, 10);
      // The whole string must be consumed: "12a" stops at position 2 of 3 and gives 0. Text
      // without a number or beyond the 64-bit range makes stoll throw, which also gives 0.
      return Int(pos == a[0].AsString().size() ? v : 0);
    } catch (...) {
      return Int(0);
    }
  });
  f["int"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Int(ToInt64(a[0])); });
  f["int64"] = f["int"];
  f["float64"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(ToFloat64(a[0])); });
  // Reads the argument's text as octal, as for file modes: "755" gives 7*64 + 5*8 + 5 = 493. A
  // digit 8 or 9 ends the parse early, so "89" or "78" gives 0.
  f["toDecimal"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    try {
      size_t pos = 0;
      std::string s = StrVal(a[0]);
      int64_t v = std::stoll(s, &pos, 8);
      return Int(pos == s.size() ? v : 0);
    } catch (...) {
      return Int(0);
    }
  });
  f["add1"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Int(ToInt64(a[0]) + 1); });
  f["add"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    int64_t s = 0;
    for (const auto& v : a) s += ToInt64(v);
    return Int(s);
  });
  f["sub"] = Function::Fixed(2, [](Args a) -> Result<Value> { return Int(ToInt64(a[0]) - ToInt64(a[1])); });
  f["div"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    // Integer division by zero is undefined in C++, so it is turned into a template error first;
    // mod needs the same test.
    if (ToInt64(a[1]) == 0) return Fail("runtime error: integer divide by zero");
    // Truncates toward zero, so -7 divided by 2 is -3; mod accordingly takes the sign of the
    // dividend, and -7 mod 3 is -1.
    return Int(ToInt64(a[0]) / ToInt64(a[1]));
  });
  f["mod"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    if (ToInt64(a[1]) == 0) return Fail("runtime error: integer divide by zero");
    return Int(ToInt64(a[0]) % ToInt64(a[1]));
  });
  f["mul"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    int64_t p = ToInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) p *= ToInt64(a[i]);
    return Int(p);
  });
  f["max"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    // Starts from the first argument and not from 0, so a list of only negative numbers gives the
    // right answer. This is also why at least one argument is required; min, maxf and minf follow
    // the same pattern.
    int64_t m = ToInt64(a[0]);
    for (const auto& v : a) m = std::max(m, ToInt64(v));
    return Int(m);
  });
  f["biggest"] = f["max"];
  f["min"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    int64_t m = ToInt64(a[0]);
    for (const auto& v : a) m = std::min(m, ToInt64(v));
    return Int(m);
  });
  f["addf"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    double s = 0;
    for (const auto& v : a) s += ToFloat64(v);
    return Float(s);
  });
  f["add1f"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(ToFloat64(a[0]) + 1); });
  // Subtracts each later argument in turn: 10 3 2 gives 5. With one argument the value is returned
  // unchanged; mulf and divf fold in the same way, so divf 100 5 2 is 10.
  f["subf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s -= ToFloat64(a[i]);
    return Float(s);
  });
  f["mulf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s *= ToFloat64(a[i]);
    return Float(s);
  });
  f["divf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s /= ToFloat64(a[i]);
    return Float(s);
  });
  f["maxf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double m = ToFloat64(a[0]);
    for (const auto& v : a) m = std::max(m, ToFloat64(v));
    return Float(m);
  });
  f["minf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double m = ToFloat64(a[0]);
    for (const auto& v : a) m = std::min(m, ToFloat64(v));
    return Float(m);
  });
  // The result stays a float, as it does for ceil and round; int converts it where an integer is
  // wanted.
  f["floor"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(std::floor(ToFloat64(a[0]))); });
  f["ceil"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(std::ceil(ToFloat64(a[0]))); });
  f["round"] = Function::Variadic(2, [](Args a) -> Result<Value> {
    double v = ToFloat64(a[0]);
    double p = std::pow(10.0, static_cast<double>(ToInt64(a[1])));
    // The optional third argument is the fraction from which the value is rounded up, 0.5 by
    // default.
    double r = a.size() > 2 ? ToFloat64(a[2]) : 0.5;
    double d = v * p;
    double ip = std::trunc(d), frac = d - ip;
    // For 2.25 with one decimal, p is 10, d is 22.5 and frac is 0.5, so d goes up to 23 and the
    // result is 2.3. With a threshold of 0.6 it goes down to 22 and gives 2.2.
    double out = frac >= r ? std::ceil(d) : std::floor(d);
    return Float(out / p);
  });
  f["until"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    ValueList l;
    int64_t n = a[0].AsInt();
    // Counts from 0 toward n and leaves n out: 3 gives 0, 1, 2 and -3 gives 0, -1, -2. Zero gives
    // an empty list.
    if (n >= 0) {
      for (int64_t i = 0; i < n; ++i) l.emplace_back(i);
    } else {
      for (int64_t i = 0; i > n; --i) l.emplace_back(i);
    }
    return Value(std::move(l));
  });
  f["untilStep"] = Function::Typed({Param::kInt, Param::kInt, Param::kInt}, false, [](Args a) -> Result<Value> {
    ValueList l;
    int64_t start = a[0].AsInt(), stop = a[1].AsInt(), step = a[2].AsInt();
    // A zero step would never reach stop, so it gives an empty list.
    if (step == 0) return Value(std::move(l));
    if (step > 0) {
      // stop is exclusive: 3 10 3 gives 3, 6, 9. A step pointing away from stop gives an empty
      // list.
      for (int64_t i = start; i < stop; i += step) l.emplace_back(i);
    } else {
      for (int64_t i = start; i > stop; i += step) l.emplace_back(i);
    }
    return Value(std::move(l));
  });
  // Follows the seq command: the arguments are last, or first and last, or first, step and last.
  // The result is one string separated by spaces, not a list, and any other argument count gives
  // "".
  f["seq"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    std::vector<int64_t> p;
    for (const auto& v : a) p.push_back(ToInt64(v));
    int64_t start = 1, end = 0, step = 1;
    if (p.size() == 1) {
      end = p[0];
      // Without an explicit step the direction follows the bounds, so a single 0 counts down from
      // 1 and gives "1 0".
      if (end < 1) step = -1;
    } else if (p.size() == 2) {
      start = p[0];
      end = p[1];
      if (end < start) step = -1;
    } else if (p.size() == 3) {
      start = p[0];
      step = p[1];
      end = p[2];
    } else {
      return Str("");
    }
    std::string o;
    if (step == 0) return Str("");
    // Both ends are included, unlike in until and untilStep: 0 2 5 gives "0 2 4" and 5 3 gives "5
    // 4 3".
    for (int64_t i = start; step > 0 ? i <= end : i >= end; i += step) o += (o.empty() ? "" : " ") + std::to_string(i);
    return Str(o);
  });

}

}  // namespace qo::chart::funcs
