// The run report's document: parsed back, every member where the schema
// puts it, and the verification's records.
#include "orv-cli/run_report.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "orv-cli/backup/backup_report.hpp"
#include "orv-cli/backup/run_outcome.hpp"
#include "orv-cli/frontend.hpp"
#include "orv-cli/sdwan/verify_report.hpp"
#include "orvanelib/archive/backup_git.hpp"
#include "util/file.hpp"

namespace orvcli {
namespace {

namespace json = boost::json;

// Holds one device per outcome in an order the tests index by position: 0 saved, 1 unchanged, 2
// failed, 3 not connected. Adding or moving a device breaks the summary counts and the checks on
// records[n].
RunRecord sampleRun() {
  RunRecord run;
  run.server = {"orv.example.net:443", "ORVVM01", "", ""};
  run.start = RunClock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  // 75 seconds carry into the minutes, so the end must read 00:01:15 and not just a changed
  // seconds field.
  run.end = run.start + std::chrono::seconds(75);
  run.status = 1;
  // The third name ends in the byte 0xFF, which cannot occur in UTF-8. The report has to put the
  // replacement character U+FFFD there, the bytes EF BF BD.
  run.devices = {
      {"root", "FW1", "SN1", RecordOutcome::Saved, "", std::string(40, 'a'), {"/b/root-FW1.conf"}},
      {"root", "FW2", "SN2", RecordOutcome::Unchanged, "", std::string(40, 'b'), {}},
      {"root", "FW\xff", "SN3", RecordOutcome::Failed, "backup failed: timeout", "", {}},
      {"edge", "FW4", "", RecordOutcome::NotConnected, "connection state: down", "", {}},
  };
  return run;
}

TEST(RunReport, BackupRunParsesBack) {
  const std::string text = renderRunReport(backupReport(sampleRun()));
  // The document ends with exactly one line break after its closing brace, which parsing alone
  // would not show.
  ASSERT_TRUE(text.ends_with("}\n"));
  const json::object doc = json::parse(text).as_object();
  EXPECT_EQ(doc.at("command"), "getConfigs");
  EXPECT_EQ(doc.at("version"), kVersion);
  // Comparing whole objects ignores member order but fails on a missing or extra member, so a new
  // member in the report needs a change here too. The hostname left empty in the run comes out as
  // null, not as an empty text.
  EXPECT_EQ(doc.at("server"),
            (json::object{
                {"address", "orv.example.net:443"}, {"serial", "ORVVM01"}, {"hostname", nullptr}}));
  EXPECT_EQ(doc.at("start"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(doc.at("end"), "2026-01-01T00:01:15Z");
  EXPECT_EQ(doc.at("status"), 1);
  EXPECT_EQ(doc.at("interrupted"), false);
  EXPECT_TRUE(doc.at("error").is_null());
  EXPECT_EQ(
      doc.at("summary"),
      (json::object{
          {"devices", 4}, {"saved", 1}, {"unchanged", 1}, {"failed", 1}, {"not-connected", 1}}));
  const json::array& records = doc.at("records").as_array();
  // An assertion rather than an expectation, because the lines below index up to records[3].
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (json::object{{"kind", "device"},
                                      {"adom", "root"},
                                      {"name", "FW1"},
                                      {"serial", "SN1"},
                                      {"outcome", "saved"},
                                      {"reason", nullptr},
                                      {"sha1", std::string(40, 'a')},
                                      {"files", json::array{"/b/root-FW1.conf"}}}));
  // A name that is not UTF-8 still gives a JSON text.
  EXPECT_EQ(records[2].at("name"), "FW\xEF\xBF\xBD");
  EXPECT_EQ(records[2].at("reason"), "backup failed: timeout");
  // No sha1 was recorded for the failed device, and the empty text becomes null just as an empty
  // reason does.
  EXPECT_TRUE(records[2].at("sha1").is_null());
  EXPECT_EQ(records[3].at("outcome"), "not-connected");
}

// A record says saved only where the run stored it: a device the commit did
// not take, or a run that made no commit, saved nothing.
TEST(RunReport, SavedOnlyOnceStoredEverywhere) {
  // Gives each scenario its own recorder in the same state, since committed() and uncommitted()
  // rewrite the outcomes already settled.
  auto recorded = [] {
    BackupRunRecorder recorder("orv.example.net:443");
    recorder.setFolder("/b");
    for (const char* name : {"FW1", "FW2", "FW3"}) {
      recorder.settled({"root", name, "", RecordOutcome::Saved, "", std::string(40, 'a'), {}});
    }
    // The control case: neither call may touch a device that was not saved in the first place.
    recorder.settled(
        {"root", "OFF", "", RecordOutcome::NotConnected, "connection state: down", "", {}});
    return recorder;
  };
  // Flattens the run to "name:outcome" pairs, each followed by a space, hence the space at the end
  // of the expected texts.
  auto outcomes = [](BackupRunRecorder& recorder) {
    std::string out;
    for (const auto& device : recorder.run().devices) {
      out += device.name + ":" + std::string(outcomeName(device.outcome)) + " ";
    }
    return out;
  };
  // FW1 is reported as new and stays saved, FW2 as unchanged and takes that outcome. FW3 was
  // settled as saved but is absent from the list of changes, so it turns into failed.
  BackupRunRecorder committed = recorded();
  committed.committed({{"root", "FW1", BackupGitChange::Kind::New, {"/r/root/FW1.conf"}},
                       {"root", "FW2", BackupGitChange::Kind::Unchanged, {}}},
                      true);
  EXPECT_EQ(outcomes(committed), "FW1:saved FW2:unchanged FW3:failed OFF:not-connected ");
  EXPECT_EQ(committed.run().devices[2].reason, "git: not kept in the repository");
  // The file named by the commit's change ends up in the device's record, which had an empty list
  // when it was settled.
  EXPECT_EQ(committed.run().devices[0].files, (std::vector<std::string>{"/r/root/FW1.conf"}));

  // Without a commit all three saved devices fail, and the given text becomes their reason behind
  // the prefix "git: ".
  BackupRunRecorder uncommitted = recorded();
  uncommitted.uncommitted("not committed: the run did not complete");
  EXPECT_EQ(outcomes(uncommitted), "FW1:failed FW2:failed FW3:failed OFF:not-connected ");
  EXPECT_EQ(uncommitted.run().devices[0].reason, "git: not committed: the run did not complete");
}

// t1 has no finding, t2 has one and t3 has two, which gives 1 matching, 2 differing and 3
// differences. Differences are counted per finding, differing per template.
TEST(RunReport, VerificationHasOneRecordPerTemplateAndDifference) {
  orvlib::SDWANVerifyReport verified;
  verified.Templates = 3;
  verified.Verified = {{"A", "t1"}, {"A", "t2"}, {"B", "t3"}};
  verified.Found = {{"A", "t2", "missing template"},
                    {"B", "t3", "extra member port9"},
                    {"B", "t3", "missing assignment FW1/root"}};
  const json::object doc = json::parse(renderRunReport(verifyReport(verified))).as_object();
  EXPECT_EQ(doc.at("command"), "workaroundSDWAN70 -verify");
  EXPECT_EQ(
      doc.at("summary"),
      (json::object{{"templates", 3}, {"matching", 1}, {"differing", 2}, {"differences", 3}}));
  const json::array& records = doc.at("records").as_array();
  // Three template records come first, then three difference records, each group in the order of
  // its input: index 2 is t3 and index 5 is the last finding.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], (json::object{{"kind", "template"},
                                      {"adom", "A"},
                                      {"name", "t1"},
                                      {"outcome", "matches"},
                                      {"differences", 0}}));
  EXPECT_EQ(records[2].at("differences"), 2);
  EXPECT_EQ(records[5], (json::object{{"kind", "difference"},
                                      {"adom", "B"},
                                      {"template", "t3"},
                                      {"text", "missing assignment FW1/root"}}));
}

TEST(RunReport, WritesToStandardOutputOrReplacesTheFile) {
  std::ostringstream out;
  ASSERT_TRUE(writeRunReport("-", "{}\n", out));
  EXPECT_EQ(out.str(), "{}\n");
  // The stream is broken before the call, so the write cannot succeed and the function has to
  // report that instead of ignoring the stream's state.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(writeRunReport("-", "{}\n", broken));
  // The folder does not exist, so the file cannot be created. Only the start of the message is
  // pinned, up to the folder's name.
  auto missing = writeRunReport("/nonexistent-folder/report.json", "{}\n", out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("cannot write the report /nonexistent-folder/"))
      << missing.error().text;
}

// Written record by record, the report has the bytes of the whole document:
// with and without records, names joined to the run's folder, to standard
// output and to a file.
TEST(RunReport, WrittenRecordByRecordAsWhole) {
  RunRecord run = sampleRun();
  run.folder = "/b";
  // The record is copied, changed and stored back with set(). It mixes a bare file name with an
  // absolute path: the first must be joined to the folder "/b", the second left as it is.
  DeviceRecord second = run.devices[1];
  second.files = {"root-FW2.conf", "/r/root/FW2.conf"};
  second.onlySecretsDiffer = true;
  run.devices.set(1, second);
  run.repository = "/r";
  // Marks FW1 as held in the repository. Its record then gains /r/root/FW1.conf and
  // /r/root/FW1.xml after its own file, though neither path is listed in the run.
  run.devices.setInRepository(0);
  RunRecord empty = sampleRun();
  empty.devices.clear();
  // The run without devices covers the empty records array, where no separator may be written.
  for (const RunRecord* record : {&run, &empty}) {
    const std::string whole = renderRunReport(backupReport(*record));
    std::ostringstream out;
    ASSERT_TRUE(writeBackupReport("-", *record, out));
    EXPECT_EQ(out.str(), whole);
    // Both passes use the same path, and the second document is the shorter one. Bytes left over
    // from the first would make the comparison fail.
    const std::string file = ::testing::TempDir() + "/streamed-report.json";
    ASSERT_TRUE(writeBackupReport(file, *record, out));
    auto text = util::readFile(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, whole);
  }
  // Equal bytes only show that the two ways of writing agree, so the joined file names are checked
  // here by value.
  const json::value records = json::parse(renderRunReport(backupReport(run))).at("records");
  EXPECT_EQ(records.at(0).at("files"),
            (json::array{"/b/root-FW1.conf", "/r/root/FW1.conf", "/r/root/FW1.xml"}));
  EXPECT_EQ(records.at(1).at("files"), (json::array{"/b/root-FW2.conf", "/r/root/FW2.conf"}));
}

}  // namespace
}  // namespace orvcli
