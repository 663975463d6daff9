// The metrics file: its text, and the last-success time carried over from an
// earlier file when a run fails. The format itself is checked with a parser
// of it in the end-to-end test.
#include "orvanelib/archive/backup_metrics.hpp"

#include <gtest/gtest.h>

namespace orvcli {
namespace {

// Builds one fixed run whose numbers the expected texts below depend on; only the status varies,
// with 0 giving a success gauge of 1 and status 1 giving 0.
RunRecord runOf(int status) {
  RunRecord run;
  // The quote and the backslash are here so that label escaping is exercised in both rendering and
  // lookup.
  run.server.target = "orv \"lab\"\\1:443";
  run.start = RunClock::from_time_t(1767225600);
  // The half second shows the rounding: the end is 1767225602.5, printed as 1767225602 in the
  // timestamps, while the duration keeps its fraction as 2.500.
  run.end = run.start + std::chrono::milliseconds(2500);
  run.status = status;
  // Two saved and one not connected give the counts 2, 0, 0 and 1; outcomes that no device had are
  // still printed, as zero.
  run.devices = {{"root", "A", "", RecordOutcome::Saved, "", "", {}},
                 {"root", "B", "", RecordOutcome::Saved, "", "", {}},
                 {"root", "C", "", RecordOutcome::NotConnected, "", "", {}}};
  return run;
}

TEST(BackupMetrics, TextOfASuccessfulRun) {
  std::string expected =
      R"(# HELP zuvedur_backup_devices Devices of the last getConfigs run by outcome.
# TYPE zuvedur_backup_devices gauge
zuvedur_backup_devices{@,outcome="saved"} 2
zuvedur_backup_devices{@,outcome="unchanged"} 0
zuvedur_backup_devices{@,outcome="failed"} 0
zuvedur_backup_devices{@,outcome="not-connected"} 1
# HELP zuvedur_backup_last_run_timestamp_seconds End of the last getConfigs run, in seconds since the epoch.
# TYPE zuvedur_backup_last_run_timestamp_seconds gauge
zuvedur_backup_last_run_timestamp_seconds{@} 1767225602
# HELP zuvedur_backup_last_success_timestamp_seconds End of the last successful getConfigs run, in seconds since the epoch (0: none known).
# TYPE zuvedur_backup_last_success_timestamp_seconds gauge
zuvedur_backup_last_success_timestamp_seconds{@} 1767225602
# HELP zuvedur_backup_duration_seconds Duration of the last getConfigs run in seconds.
# TYPE zuvedur_backup_duration_seconds gauge
zuvedur_backup_duration_seconds{@} 2.500
# HELP zuvedur_backup_success 1 when the last getConfigs run succeeded, else 0.
# TYPE zuvedur_backup_success gauge
zuvedur_backup_success{@} 1
)";
  // The server label, its quote and backslash escaped.
  const std::string label = R"(server="orv \"lab\"\\1:443")";
  // The search resumes where the label was just inserted, so the loop ends only because the label
  // itself holds no @.
  for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@', at)) {
    expected.replace(at, 1, label);
  }
  // The 5 must not show up in the text: a successful run reports its own end as the last success.
  EXPECT_EQ(renderBackupMetrics(runOf(0), 5), expected);
}

TEST(BackupMetrics, FailedRunCarriesTheLastSuccessOfItsServer) {
  const RunRecord good = runOf(0);
  const std::string earlier = renderBackupMetrics(good, 0);
  // The target is passed unescaped although the text holds it escaped, so the lookup has to allow
  // for the escaping.
  EXPECT_EQ(lastSuccessIn(earlier, good.server.target), 1767225602.0);
  const std::string failed = renderBackupMetrics(runOf(1), 1767225602);
  EXPECT_NE(failed.find("_last_success_timestamp_seconds{server=\"orv \\\"lab\\\"\\\\1:443\"} "
                        "1767225602\n"),
            std::string::npos);
  EXPECT_NE(failed.find("zuvedur_backup_success{server=\"orv \\\"lab\\\"\\\\1:443\"} 0\n"),
            std::string::npos);

  struct Case {
    const char* name;
    std::string text;
    std::optional<double> carried;
  };
  // The sample line up to its value; each case that uses it varies only what follows the space.
  const std::string line = "zuvedur_backup_last_success_timestamp_seconds{server=\"s:1\"} ";
  const Case cases[] = {
      {"value", "# HELP x\n" + line + "1700000000.25\n", 1700000000.25},
      {"no final line break", line + "17", 17},
      {"another server", "zuvedur_backup_last_success_timestamp_seconds{server=\"t:1\"} 5\n",
       std::nullopt},
      {"negative", line + "-5\n", std::nullopt},
      {"not a number", line + "NaN\n", std::nullopt},
      {"trailing text", line + "12 # x\n", std::nullopt},
      {"huge", line + "1e999\n", std::nullopt},
      {"empty", line + "\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastSuccessIn(c.text, "s:1"), c.carried) << c.name;
  }
}

}  // namespace
}  // namespace orvcli
