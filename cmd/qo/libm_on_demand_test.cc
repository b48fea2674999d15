// The functions qo defines in place of libm's hand each call to libm's own:
// the same bits as libm for ordinary and special arguments, and the rounding
// mode set and read back through them.
#include <dlfcn.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
// Calls each function by its plain name and again through a pointer that Libm looks up, and
// compares the two results bit for bit. The declarations have C linkage so that the names match
// the library's symbols. The rounding-mode test changes state of the running thread and puts it
// back at its end.
double pow(double, double);
double cbrt(double);
double ceil(double);
double fmod(double, double);
long lround(double);
double sqrt(double);
double log2(double);
double nan(const char*);
float nanf(const char*);
int fegetround();
int fesetround(int);
}

namespace {

template <typename Fn>
Fn Libm(const char* name) {
  // The next definition after this program's: libm's.
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  EXPECT_NE(fn, nullptr) << name;
  return fn;
}

// Comparing bits tells 0.0 from -0.0, which == treats as equal, and lets two identical NaNs match,
// which == never does.
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LibmOnDemandTest, CallsGiveLibmsBits) {
  // Besides ordinary values there are both zeros, halves for the rounding functions, the subnormal
  // 1e-310, and 2^52 + 1, from where on doubles have no fraction.
  const std::vector<double> xs{0.0, -0.0, 0.5, -0.5, 1.0, 2.5, -2.5, 3.7, 1e-310, 1e300, -27.0, 4503599627370497.0,
                               kInf, -kInf, kNaN};
  auto libm_pow = Libm<double (*)(double, double)>("pow");
  auto libm_fmod = Libm<double (*)(double, double)>("fmod");
  auto libm_cbrt = Libm<double (*)(double)>("cbrt");
  auto libm_ceil = Libm<double (*)(double)>("ceil");
  auto libm_lround = Libm<long (*)(double)>("lround");
  auto libm_sqrt = Libm<double (*)(double)>("sqrt");
  auto libm_log2 = Libm<double (*)(double)>("log2");
  // Libm only records a failed lookup and still returns the null pointer, so the test stops here
  // before calling one.
  ASSERT_TRUE(libm_pow && libm_fmod && libm_cbrt && libm_ceil && libm_lround && libm_sqrt && libm_log2);
  for (double x : xs) {
    EXPECT_EQ(Bits(cbrt(x)), Bits(libm_cbrt(x))) << "cbrt " << x;
    EXPECT_EQ(Bits(sqrt(x)), Bits(libm_sqrt(x))) << "sqrt " << x;
    EXPECT_EQ(Bits(log2(x)), Bits(libm_log2(x))) << "log2 " << x;
    EXPECT_EQ(Bits(ceil(x)), Bits(libm_ceil(x))) << "ceil " << x;
    // lround has no defined result for NaN, infinities or values outside long. The bound 1e18 lies
    // below 2^63, about 9.2e18, and leaves out 1e300.
    if (std::isfinite(x) && std::fabs(x) < 1e18) {
      EXPECT_EQ(lround(x), libm_lround(x)) << "lround " << x;
    }
    for (double y : {2.0, 0.5, -1.0, 3.0, 1e-3, 0.0, kInf, kNaN}) {
      EXPECT_EQ(Bits(pow(x, y)), Bits(libm_pow(x, y))) << "pow " << x << " " << y;
      EXPECT_EQ(Bits(fmod(x, y)), Bits(libm_fmod(x, y))) << "fmod " << x << " " << y;
    }
  }
}

// A NaN's payload comes from its tag.
TEST(LibmOnDemandTest, NaNsCarryTheirTagsPayload) {
  auto libm_nan = Libm<double (*)(const char*)>("nan");
  auto libm_nanf = Libm<float (*)(const char*)>("nanf");
  ASSERT_TRUE(libm_nan && libm_nanf);
  for (const char* tag : {"", "1", "0x7ff", "junk"}) {
    EXPECT_EQ(Bits(nan(tag)), Bits(libm_nan(tag))) << tag;
    EXPECT_EQ(std::bit_cast<uint32_t>(nanf(tag)), std::bit_cast<uint32_t>(libm_nanf(tag))) << tag;
  }
}

TEST(LibmOnDemandTest, RoundingModeIsSetAndRead) {
  const int before = fegetround();
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(fesetround(mode), 0);
    EXPECT_EQ(fegetround(), mode);
    // Asking libm directly shows that the mode really changed, not just that the program's two
    // functions agree with each other.
    EXPECT_EQ(Libm<int (*)()>("fegetround")(), mode);
  }
  fesetround(before);
}

}  // namespace
