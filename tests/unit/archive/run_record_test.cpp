// The run's compact device list gives back every record as it was added or
// set, byte for byte, whatever its texts hold.
#include "orvanelib/archive/run_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvcli {
namespace {

using Change = DeviceRecord::Change;

// The tests address these records by index, so their order matters: 0 to 3 fill the change and
// count test, 4 is the all-empty one added after a clear, 5 holds NUL bytes and 6 the oversized
// texts. Record 6 is also the only one whose name reaches 100 characters, which the bulk test uses
// to pick it out.
std::vector<DeviceRecord> sampleRecords() {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  std::vector<DeviceRecord> records = {
      {"root",
       "FW1",
       "SN1",
       RecordOutcome::Saved,
       "",
       hex,
       {},
       false,
       Change::First,
       true,
       "20270102T193000"},
      // Hex texts that do not pack into 20 bytes: upper case, too short, not hex.
      {"root",
       "FW2",
       "SN2",
       RecordOutcome::Unchanged,
       "",
       "0123456789ABCDEF0123456789abcdef01234567",
       {},
       true,
       Change::Unchanged},
      {"edge", "FW3", "", RecordOutcome::Failed, "backup failed: timeout", "abc", {}},
      {"edge",
       "FW4",
       "",
       RecordOutcome::NotConnected,
       "connection state: down",
       std::string(39, 'g') + "0",
       {}},
      // Empty texts, NUL bytes, a text past one length byte, files.
      {"", "", "", RecordOutcome::Failed, "", "", {}},
      {std::string("a\0b", 3),
       std::string("n\0", 2),
       std::string(300, 's'),
       RecordOutcome::Saved,
       std::string(1000, 'r'),
       hex,
       {"root-FW6-1.conf", "/r/root/FW6.conf", ""},
       false,
       Change::Changed},
      // Texts larger than a block of the list's memory.
      {"root",
       std::string(70000, 'x'),
       "SN7",
       RecordOutcome::Saved,
       "",
       "",
       {std::string(100000, 'f')}},
  };
  return records;
}

TEST(DeviceRecords, GivesBackEveryRecordAsAdded) {
  const std::vector<DeviceRecord> expected = sampleRecords();
  DeviceRecords list;
  // Enough devices that their texts fill several blocks.
  for (int round = 0; round < 2000; ++round) {
    for (const DeviceRecord& record : expected) {
      // The oversized record goes in during the first round only; its two long texts take about
      // 170 kB, which 2000 rounds would turn into some 340 MB.
      if (round == 0 || record.name.size() < 100) list.add(record);
    }
  }
  // Round 0 adds all seven records and the other 1999 rounds add six each: 7 + 1999 * 6 = 12001.
  ASSERT_EQ(list.size(), expected.size() + 1999 * (expected.size() - 1));
  std::size_t i = 0;
  for (const DeviceRecord& record : list) {
    // Positions 0 to 6 are the samples themselves. After that the first six repeat, shifted by the
    // one oversized record: position 7 gives (7 - 1) % 6 = 0, position 12 gives 5 and position 13
    // is back at 0.
    const DeviceRecord& want = expected[i < expected.size() ? i : (i - 1) % (expected.size() - 1)];
    ASSERT_EQ(record, want) << "record " << i;
    // The single-field readers must agree with the whole record that the iterator rebuilds.
    EXPECT_EQ(list.adom(i), want.adom);
    EXPECT_EQ(list.name(i), want.name);
    EXPECT_EQ(list.outcome(i), want.outcome);
    ++i;
  }
  EXPECT_EQ(i, list.size());
  const DeviceRecords copy = list;
  EXPECT_EQ(copy[5], expected[5]);
  EXPECT_EQ(copy[6], expected[6]);
}

TEST(DeviceRecords, ChangedRecordsAndCounts) {
  DeviceRecords list(
      {sampleRecords()[0], sampleRecords()[1], sampleRecords()[2], sampleRecords()[3]});
  EXPECT_EQ(list.count(RecordOutcome::Saved), 1u);
  EXPECT_EQ(list.count(RecordOutcome::Failed), 1u);

  DeviceRecord failed = list[0];
  failed.outcome = RecordOutcome::Failed;
  failed.reason = "git: not committed";
  failed.files = {"/r/root/FW1.conf"};
  list.set(0, failed);
  list.setOutcome(1, RecordOutcome::Saved);
  list.setInRepository(2);

  EXPECT_EQ(list[0], failed);
  DeviceRecord second = sampleRecords()[1];
  second.outcome = RecordOutcome::Saved;
  EXPECT_EQ(list[1], second);
  EXPECT_TRUE(list[2].inRepository);
  EXPECT_EQ(list[3], sampleRecords()[3]);
  // Record 0 went from Saved to Failed and record 1 from Unchanged to Saved, so Saved is still 1,
  // Unchanged drops to 0 and Failed rises to 2.
  EXPECT_EQ(list.count(RecordOutcome::Saved), 1u);
  EXPECT_EQ(list.count(RecordOutcome::Unchanged), 0u);
  EXPECT_EQ(list.count(RecordOutcome::Failed), 2u);
  EXPECT_EQ(list.count(RecordOutcome::NotConnected), 1u);

  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.count(RecordOutcome::Failed), 0u);
  // Indexes start again at 0 after a clear.
  list.add(sampleRecords()[4]);
  EXPECT_EQ(list[0], sampleRecords()[4]);
}

}  // namespace
}  // namespace orvcli
