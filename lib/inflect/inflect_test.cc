/*
 * Runs Pluralize over a table of words and expected plurals, comparing each result exactly, letter
 * case included.
 */
#include "lib/inflect/inflect.h"

#include <gtest/gtest.h>

namespace qo::inflect {
namespace {

TEST(PluralizeTest, Words) {
  // The plurals are matched as written, so odd ones such as "Leafs" and "Viri" are pinned too. An
  // irregular ending is expected inside a compound ("SalesPerson"), an all-capitals word gains a
  // lowercase "s", and empty input stays empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Network", "Networks"},      {"XNetwork", "XNetworks"},  {"Database", "Databases"},
      {"Policy", "Policies"},       {"Gateway", "Gateways"},    {"Proxy", "Proxies"},
      {"Box", "Boxes"},             {"Match", "Matches"},       {"Mesh", "Meshes"},
      {"Class", "Classes"},         {"Bus", "Buses"},           {"Status", "Statuses"},
      {"Alias", "Aliases"},         {"Cache", "Caches"},        {"Leaf", "Leafs"},
      {"Knife", "Knives"},          {"Wolf", "Wolves"},         {"Analysis", "Analyses"},
      {"Index", "Indices"},         {"Matrix", "Matrices"},     {"Quiz", "Quizzes"},
      {"Ox", "Oxen"},               {"Mouse", "Mice"},          {"Medium", "Media"},
      {"Tomato", "Tomatoes"},       {"Virus", "Viri"},          {"Hive", "Hives"},
      {"Person", "People"},         {"SalesPerson", "SalesPeople"}, {"Child", "Children"},
      {"child", "children"},        {"Human", "Humans"},        {"Woman", "Women"},
      {"Sheep", "Sheep"},           {"Species", "Species"},     {"Postgres", "Postgres"},
      {"Query", "Queries"},         {"Key", "Keys"},            {"Bucket", "Buckets"},
      {"NETWORK", "NETWORKs"},      {"x", "xes"},                {"", ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed word tells which row failed.
  for (const auto& [word, want] : cases) EXPECT_EQ(Pluralize(word), want) << word;
}

}  // namespace
}  // namespace qo::inflect
