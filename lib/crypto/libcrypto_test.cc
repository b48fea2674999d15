#include "lib/crypto/libcrypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"

namespace qo::crypto {
namespace {

struct Table {
  unsigned long (*OpenSSL_version_num)() = nullptr;
  void (*missing)() = nullptr;
  void (*also_missing)() = nullptr;
};

TEST(LoadLibCrypto, BindsEntryPointsOfTheOneHandle) {
  auto table = LoadLibCrypto<Table>(
      [](LibCryptoLoader& l, Table& t) { l.Bind(t.OpenSSL_version_num, "OpenSSL_version_num"); });
  ASSERT_THAT(table, IsOk());
  ASSERT_NE(table->OpenSSL_version_num, nullptr);
  // OpenSSL 3: the major version in the top nibble.
  EXPECT_EQ(table->OpenSSL_version_num() >> 28, 3u);
  EXPECT_THAT(LibCryptoLoader::Open(), IsOk());
}

TEST(LoadLibCrypto, NamesTheFirstMissingEntryPoint) {
  auto table = LoadLibCrypto<Table>([](LibCryptoLoader& l, Table& t) {
    l.Bind(t.OpenSSL_version_num, "OpenSSL_version_num")
        .Bind(t.missing, "qo_no_such_entry_point")
        .Bind(t.also_missing, "qo_no_such_entry_point_either");
  });
  EXPECT_THAT(table, HasErrorMessage("cannot load libcrypto: no symbol qo_no_such_entry_point"));
}

}  // namespace
}  // namespace qo::crypto
