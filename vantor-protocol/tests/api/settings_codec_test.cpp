/*
 * Checks the codecs for reading, changing and reporting engine settings. Requests and reports are
 * passed through canonical CBOR and decoded, and hand-built maps probe the refusals. Settings are
 * keyed by a 16-bit id inside a map under key 1, so errors may carry either a field key or a
 * setting id, depending on the level at which decoding stopped.
 */
#include <gtest/gtest.h>

#include "api_test_util.hpp"
#include "protocol/api_settings.hpp"

namespace vantor::protocol::api {
namespace {

using namespace vantor::protocol::test;
using E = DecodeError;

TEST(SettingsReadParams, NoKeyAsksForEverySettingAndAListKeepsItsOrder) {
  // A missing list asks for every setting, which is why it must stay distinct from the empty list
  // tried at the end of this test.
  auto all = decode_settings_read_params(map_of(wire(id_list_param(std::nullopt))));
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->has_value());

  // Ids come back in the order asked, and 65535 passes because the decoder checks the 16-bit
  // range, not whether a setting exists.
  const SettingId ids[] = {5, 1, 7, 65535};
  auto some = decode_settings_read_params(map_of(wire(id_list_param(ids))));
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ(**some, (std::vector<SettingId>{5, 1, 7, 65535}));

  // Unlike the clipboard peer list, an empty id list is valid and stays empty.
  auto none = decode_settings_read_params(map_of(wire(M(KV{1, A()}))));
  ASSERT_TRUE(none && none->has_value());
  EXPECT_TRUE((*none)->empty());
}

TEST(SettingsReadParams, RefusesWhatIsNotAListOfIds) {
  struct Case {
    const char* name;
    Value params;
    E want;
  };
  Case cases[] = {
      {"not an array", M(KV{1, U(5)}), E::wrong_type(1)},
      {"a text id", M(KV{1, A(U(1), T("2"))}), E::wrong_type(1)},
      {"id above 16 bits", M(KV{1, A(U(70000))}), E::out_of_range(1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_settings_read_params(map_of(wire(c.params))), c.want);
  }
}

TEST(SettingsChangeParams, DecodesValuesAndRemovalsInIdOrder) {
  // The expected answer, in rising id order. Id 5 has no value, which means removal, and that
  // entry must survive the trip instead of vanishing from the map.
  const SettingChange changes[] = {
      {1, SettingValue(true)},
      {2, SettingValue(std::uint64_t{262144})},
      {5, std::nullopt},
      {6, SettingValue(std::string("/srv/in"))},
  };
  // Built out of order on purpose: the wire sorts, the decoder answers in id order.
  const SettingChange shuffled[] = {changes[3], changes[0], changes[2], changes[1]};
  auto got = decode_settings_params(map_of(wire(encode_settings_params(shuffled))));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<SettingChange>(std::begin(changes), std::end(changes)));
}

TEST(SettingsChangeParams, RefusesMalformedChangeMaps) {
  struct Case {
    const char* name;
    Value params;
    E want;
  };
  // Errors about a single change carry its setting id: with ids 1 and 4 present and an array under
  // 4, the error says 4. The id 70000 is reported whole although it exceeds 16 bits. An empty
  // change map is refused under key 1.
  Case cases[] = {
      {"no change map", M(), E::missing_field(1)},
      {"change map not a map", M(KV{1, A(U(1))}), E::wrong_type(1)},
      {"empty change map", M(KV{1, M()}), E::length(1)},
      {"bytes value", M(KV{1, M(KV{1, Bn(1, 0)})}), E::wrong_type(1)},
      {"array value names its id", M(KV{1, M(KV{1, Bool(true)}, KV{4, A()})}), E::wrong_type(4)},
      {"map value", M(KV{1, M(KV{3, M()})}), E::wrong_type(3)},
      {"id above 16 bits", M(KV{1, M(KV{70000, Bool(true)})}), E::out_of_range(70000)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_settings_params(map_of(wire(c.params))), c.want);
  }
}

TEST(SettingsMap, RoundTripsEveryValueKindAndSource) {
  // Between them the items cover the three value kinds, bool, number and text, and three different
  // sources.
  const std::vector<SettingItem> items = {
      {1, SettingValue(false), SettingSource::Default},
      {2, SettingValue(std::uint64_t{1048448}), SettingSource::Stored},
      {5, SettingValue(std::string("/home/ana/Incoming")), SettingSource::Fixed},
  };
  Value payload = wire(encode_settings_map(items));
  EXPECT_EQ(keys_of(payload), (std::vector<std::uint64_t>{1}));
  cbor::Map m = map_of(std::move(payload));
  // The decoder takes the inner map without its outer key; the second argument is the key to
  // report when that value is not a map at all.
  auto got = decode_settings_map(std::move(m[0].value), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, items);
}

TEST(SettingsMap, EntryShapeOnTheWire) {
  const SettingItem item{2, SettingValue(std::uint64_t{4096}), SettingSource::Stored};
  // From the outside in: key 1 holds the map, 2 is the setting id, and the entry has the value
  // 4096 under key 1 and the source under key 2, where Stored is written as 1.
  EXPECT_EQ(wire(encode_settings_map({&item, 1})), M(KV{1, M(KV{2, M(KV{1, U(4096)}, KV{2, U(1)})})}));
}

TEST(SettingsMap, RefusesMalformedEntries) {
  struct Case {
    const char* name;
    Value map;
    E want;
  };
  // A bad id, or an entry that is not a map, is reported by setting id. Faults inside an entry are
  // reported by entry key, 1 for the value and 2 for the source, so they do not tell which setting
  // failed.
  Case cases[] = {
      {"not a map", A(), E::wrong_type(1)},
      {"id above 16 bits", M(KV{65536, M(KV{1, U(1)}, KV{2, U(0)})}), E::out_of_range(65536)},
      {"entry not a map", M(KV{2, U(4096)}), E::wrong_type(2)},
      {"no value", M(KV{2, M(KV{2, U(0)})}), E::missing_field(1)},
      {"bytes value", M(KV{2, M(KV{1, Bn(1, 0)}, KV{2, U(0)})}), E::wrong_type(1)},
      {"null value", M(KV{2, M(KV{1, Null()}, KV{2, U(0)})}), E::wrong_type(1)},
      {"no source", M(KV{2, M(KV{1, U(4096)})}), E::missing_field(2)},
      {"source not a number", M(KV{2, M(KV{1, U(4096)}, KV{2, T("1")})}), E::wrong_type(2)},
      {"unknown source", M(KV{2, M(KV{1, U(262144)}, KV{2, U(3)})}), E::unknown_enum(2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_settings_map(wire(c.map), 1), c.want);
  }
}

}  // namespace
}  // namespace vantor::protocol::api
