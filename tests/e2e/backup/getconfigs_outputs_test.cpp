// getConfigs beyond its folder, end to end: the git history (-git), the run
// report (-report) and the metrics file (-metrics) of real zuvedur runs
// against orvane-sim.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "harness.hpp"
#include "tests/support/codec.hpp"
#include "tests/support/git_inspect.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testgit::GitInspect;

// An empty part is found at position 0, so it counts as contained in any text.
bool has(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

// Replaces the whole "_sim" value, so settings the record already had there are lost, not merged.
// The record is taken by value; the caller's own object stays as it was.
json::object withSim(json::object record, json::object sim) {
  record["_sim"] = std::move(sim);
  return record;
}

// The message given here comes back in the report: "timeout" becomes the reason "backup failed:
// timeout" in ReportOfEveryOutcome. Some tests pass only the "_sim" part of this record to
// updateDevice, to make a device fail that worked in an earlier run.
json::object failing(std::string_view name) {
  return withSim(deviceRecord(name), {{"backup_status", {{"code", -1}, {"message", "timeout"}}}});
}

// The backup files of the folder (names only).
Strings backupFiles(const fs::path& dir) {
  Strings names;
  // The iterator does not go into subfolders. A repository inside the same folder therefore adds
  // nothing to the result, since its copies lie deeper, as in history/root/FW1.conf.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Reports, metrics files and the repository folders share the directory with the backups; the
    // two suffixes keep them out of the count.
    if (entry.is_regular_file() && (name.ends_with(".conf") || name.ends_with(".xml"))) {
      names.push_back(name);
    }
  }
  // A directory iterator gives its entries in no particular order, so sorting makes the result
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object for each test. The runs inside one test share the
// temporary folder, and so build on each other's files, while separate tests do not.
class GetConfigsOutputsTest : public ::testing::Test {
 protected:
  // Sets the working directory over whatever the caller put in the options. Relative names in the
  // arguments, such as "history" or "r.json", therefore land in the test's own folder, where the
  // checks look for them.
  RunResult run(const SimServer& sim, Strings commandArgs, RunOptions options = {}) {
    Strings args{"getConfigs"};
    args.insert(args.end(), commandArgs.begin(), commandArgs.end());
    options.cwd = out.path();
    return runZuvedur(withLogin(sim, args), options);
  }

  TempDir out;
};

// Three runs: two commits when one device's configuration changed between
// the second and the third, none for the unchanged second run, and a device
// failing in the third keeps its files.
TEST_F(GetConfigsOutputsTest, GitHistoryOfThreeRuns) {
  Fleet fleet;
  fleet.adom("root").adom("edge");
  fleet.device("root", deviceRecord("FW1")).device("root", deviceRecord("FW2"));
  // A device that is down is neither saved nor failed: the first run still ends 0, and the commit
  // message counts two new devices and no failure.
  fleet.device("edge", deviceRecord("FW3", "down"));
  SimServer sim(fleet);
  const fs::path repo = out / "history";
  // Both texts are read before any run, because FW2's configuration is replaced further down and
  // the history check at the end still needs the earlier one.
  const std::string fw1 = sim.config("root", "FW1").value();
  const std::string fw2 = sim.config("root", "FW2").value();

  // Given as a relative name here and as an absolute path in the later runs; both must reach the
  // same repository, and the log names the absolute path.
  auto first = run(sim, {"-git", "history"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(has(first.err, "] Created git repository " + repo.string() + " (branch main)\n"));
  {
    GitInspect git(repo);
    EXPECT_EQ(git.headBranch(), "refs/heads/main");
    EXPECT_EQ(git.commits(), 1u);
    EXPECT_EQ(git.message(),
              "0 changed, 2 new, 0 unchanged; 0 failed\n\nroot/FW1: new\nroot/FW2: new\n\n"
              "Server: orv-lab-01 (ORVVM0000000001)\n");
    EXPECT_EQ(git.file("root/FW1.conf"), fw1);
    EXPECT_EQ(git.file("root/FW2.conf"), fw2);
    // Nothing was downloaded for the device that is down, so the commit has no file for it.
    EXPECT_FALSE(git.file("edge/FW3.conf"));
    const std::string meta = git.file("root/FW1.xml").value_or("");
    EXPECT_TRUE(has(meta, "<sha1>" + testing_support::sha1Hex(fw1).value() + "</sha1>")) << meta;
    EXPECT_TRUE(git.dirty().empty());
  }
  // The folder's files are written as well.
  EXPECT_EQ(backupFiles(out.path()).size(), 4u);

  auto second = run(sim, {"-git", repo.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(has(second.err, "] Git: nothing changed in " + repo.string() +
                                  ", no commit: 0 changed, 0 new, 2 unchanged; 0 failed\n"))
      << second.err;
  EXPECT_EQ(GitInspect(repo).commits(), 1u);

  const std::string changed = "config system global\n    set hostname FW2-new\nend\n";
  sim.updateDevice("root", "FW2", {{"_sim", {{"config_text", changed}}}});
  // From here the simulator refuses FW1's backup. Its committed files must survive that: a failed
  // download is no reason to remove or empty them.
  sim.updateDevice("root", "FW1", {{"_sim", failing("FW1").at("_sim")}});
  auto third = run(sim, {"-git", repo.string()});
  // One failed device makes the status 1, yet the change of the other device is still committed.
  EXPECT_EQ(third.status, 1) << third.err;
  GitInspect git(repo);
  EXPECT_EQ(git.commits(), 2u);
  // FW1 is counted under failed, not under unchanged, and the list of devices names just the one
  // whose files the commit touches.
  EXPECT_EQ(git.message(),
            "1 changed, 0 new, 0 unchanged; 1 failed\n\nroot/FW2: changed\n\n"
            "Server: orv-lab-01 (ORVVM0000000001)\n");
  // The history lists the newest content first, so FW2 has two entries. FW1 has one, which shows
  // that neither the unchanged run nor the failed one added a version.
  EXPECT_EQ(git.history("root/FW2.conf"), (Strings{changed, fw2}));
  EXPECT_EQ(git.history("root/FW1.conf"), (Strings{fw1}));
  EXPECT_EQ(readFile(repo / "root" / "FW1.conf"), fw1);
  EXPECT_EQ(readFile(repo / "root" / "FW2.conf"), changed);
  EXPECT_TRUE(git.dirty().empty());
  // Zero-filled, and gethostname is given one byte less than the size, so the name ends in a null
  // byte even if it had to be cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(git.author(), std::string("zuvedur <zuvedur@") + host + ">");
}

// With -no-files the repository is the only store. The configuration must be in its HEAD, the
// folder named by -directory must stay empty, and the report must list the work tree's copies as
// the device's files.
TEST_F(GetConfigsOutputsTest, NoFilesWritesOnlyTheRepository) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  // Created first because a -directory that does not exist fails the whole run, as the end of
  // ReportOfEveryOutcome shows.
  fs::create_directory(out / "folder");
  auto result =
      run(sim, {"-git", "repo", "-no-files", "-directory", "folder", "-report", "r.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_empty(out / "folder"));
  EXPECT_EQ(GitInspect(out / "repo").file("root/FW1.conf"), sim.config("root", "FW1"));
  const auto report = json::parse(readFile(out / "r.json"));
  EXPECT_EQ(
      report.at("records").at(0).at("files"),
      (json::array{(out / "repo/root/FW1.conf").string(), (out / "repo/root/FW1.xml").string()}));

  // Unchanged in the repository is unchanged in the report.
  result = run(sim, {"-git", "repo", "-no-files", "-report", "r.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(readFile(out / "r.json")).at("records").at(0).at("outcome"), "unchanged");
  // The second run had no -directory, so its working directory is the place where backup files
  // would have appeared.
  EXPECT_TRUE(backupFiles(out.path()).empty());

  // Without a repository, -no-files would leave the run nowhere to store anything, so the options
  // are refused.
  auto alone = run(sim, {"-no-files"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_TRUE(has(alone.err, "Parameter -no-files needs -git!")) << alone.err;
}

// A first run sets up a repository with three devices. A second one, where every device has a new
// configuration, is stopped while it waits for its first download, and HEAD, the index and the
// work tree must be as the first run left them.
TEST_F(GetConfigsOutputsTest, InterruptedRunLeavesHeadAndIndexAsTheyWere) {
  Fleet fleet;
  fleet.adom("root");
  for (const char* name : {"FW1", "FW2", "FW3"}) fleet.device("root", deviceRecord(name));
  SimServer sim(fleet);
  ASSERT_EQ(run(sim, {"-git", "repo"}).status, 0);
  const std::string head = GitInspect(out / "repo").head();
  // Kept as raw bytes, so even a rewrite of the index that changes no entry but its stored file
  // data would show up below.
  const std::string index = readFile(out / "repo/.git/index");
  const std::string fw3 = sim.config("root", "FW3").value();
  // New configurations, and the first batch's answer never comes: the
  // signal finds the run there.
  Fleet changed;
  changed.adom("root");
  // Each device gets a different text, so a commit made by mistake would move HEAD and could not
  // pass as an unchanged night.
  for (const char* name : {"FW1", "FW2", "FW3"}) {
    json::object record = deviceRecord(name);
    record["_sim"] = json::object{{"config_text", std::string("new ") + name}};
    changed.device("root", std::move(record));
  }
  changed.fault({{"url", "/sys/proxy/json"}, {"action", "hang"}});
  sim.replaceFleet(changed.value());
  // The first run has already asked for this URL. Without clearing the list, the callback below
  // would see those requests and send the signal before the second run reached its first download.
  sim.clearRequests();

  RunOptions options;
  // The options are passed on by value and the callback is copied with them. The shared pointer
  // lets all the copies and this test see one flag, so the signal goes out once.
  auto sent = std::make_shared<bool>(false);
  options.whileRunning = [&sim, sent](pid_t pid, std::string_view) {
    // Waits until the simulator has recorded a download request; only then is the run known to be
    // blocked on the answer that hangs.
    if (*sent || sim.requests("/sys/proxy/json").empty()) return;
    ::kill(pid, SIGTERM);
    *sent = true;
  };
  auto stopped = run(sim, {"-git", "repo", "-size", "1", "-report", "r.json"}, options);
  // 143 is 128 plus 15, the number of SIGTERM, which is how a shell reports a process ended by
  // that signal.
  EXPECT_EQ(stopped.status, 143) << stopped.err;
  EXPECT_EQ(GitInspect(out / "repo").head(), head);
  EXPECT_EQ(readFile(out / "repo/.git/index"), index);
  EXPECT_FALSE(fs::exists(out / "repo/.git/index.lock"));
  // The work tree is checked apart from HEAD and the index: a file staged on disk before the stop
  // would show here as "new FW3".
  EXPECT_EQ(readFile(out / "repo/root/FW3.conf"), fw3);
  const auto report = json::parse(readFile(out / "r.json"));
  EXPECT_EQ(report.at("interrupted"), true);
  EXPECT_EQ(report.at("status"), 143);
}

// A repository that cannot be used is one failure of the run: the folder
// is still written, the report says why, the status is 1.
TEST_F(GetConfigsOutputsTest, RepositoriesThatAreRefused) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  ASSERT_EQ(run(sim, {"-git", "repo"}).status, 0);
  const fs::path lock = out / "repo/.git/index.lock";
  // The lock is empty. One holding a line such as "zuvedur 999999" is recognised as left by an
  // earlier run and taken over, as the recovery tests show; this one has no such mark and so
  // belongs to someone else.
  writeFile(lock, "");
  fs::create_directory(out / "plain");
  // The file matters, since the refusal is about a folder with other content: an empty folder is
  // accepted as the place for a new repository, as the full-disk test does.
  writeFile(out / "plain/notes.txt", "");
  fs::create_directory(out / "theirs");
  // The repository is made by a normal run first, so that its owner is the only thing wrong with
  // it once chown has run.
  ASSERT_EQ(run(sim, {"-git", "theirs/repo"}).status, 0);
  (void)::chown((out / "theirs/repo").c_str(), 65534, 65534);
  // The message is matched twice: after "] Git: " in the log and inside the report's error, so
  // both must give the same reason.
  struct Case {
    const char* name;
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {"locked", "repo",
       "the git repository " + (out / "repo").string() +
           " is in use by another process: " + lock.string() + " exists, "},
      {"not a repository", "plain",
       (out / "plain").string() + " exists and is not a git repository"},
      {"missing parent", "typo/repo",
       "cannot create the git repository " + (out / "typo/repo").string() + ": the folder " +
           (out / "typo").string() + " does not exist"},
      {"another user's", "theirs/repo",
       "the git repository " + (out / "theirs/repo").string() +
           " is owned by another user: if you trust it, mark it safe with \"git config --global "
           "--add safe.directory " +
           (out / "theirs/repo").string() + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir == "theirs/repo" && ::geteuid() != 0) continue;  // chown needs root
    sim.clearRequests();
    // A fresh folder for each case. Otherwise the two files counted below could be those of the
    // case before.
    fs::remove_all(out / "folder");
    fs::create_directory(out / "folder");
    auto refused = run(
        sim, {"-git", c.dir, "-metrics", "m.prom", "-report", "r.json", "-directory", "folder"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(has(refused.err, "] Git: " + c.message)) << refused.err;
    EXPECT_EQ(backupFiles(out / "folder").size(), 2u) << "the folder is written all the same";
    // The metric follows the exit status, not the folder: it is 0 although the device's two files
    // were saved.
    EXPECT_TRUE(has(readFile(out / "m.prom"),
                    "zuvedur_backup_success{server=\"" + sim.target() + "\"} 0\n"));
    const auto report = json::parse(readFile(out / "r.json"));
    EXPECT_TRUE(has(report.at("error").as_string(), c.message)) << report;
    // With nothing else to write, the run ends before any download.
    sim.clearRequests();
    auto alone = run(sim, {"-git", c.dir, "-no-files"});
    EXPECT_EQ(alone.status, 1) << alone.err;
    // The refused run above did download, for the folder's sake. Its requests were cleared just
    // before, so a request seen here can only come from the run with -no-files.
    EXPECT_TRUE(sim.requests("/sys/proxy/json").empty()) << "the run went on";
  }
  EXPECT_TRUE(fs::exists(lock)) << "another process's lock is not ours to remove";
  // The missing parent is reported and not created, so a mistyped path does not start a second
  // history somewhere else.
  EXPECT_FALSE(fs::exists(out / "typo"));
}

// The program without its git module beside it: only -git and -diff need
// it, and they say which file is missing; the rest of the run is as before.
TEST_F(GetConfigsOutputsTest, WithoutTheGitModuleOnlyGitAndDiffFail) {
  Fleet fleet;
  fleet.adom("root").device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  // The program looks for its module relative to itself: started from alone/bin, it tries
  // alone/lib/zuvedur/zuvedur-git.so. Copying the executable alone into this tree leaves that
  // place empty.
  const fs::path program = out / "alone" / "bin" / "zuvedur";
  fs::create_directories(program.parent_path());
  fs::copy_file(ZUVEDUR_BIN, program);
  fs::create_directory(out / "d");
  // The fixture's run() starts the installed program, which has its module, so this helper starts
  // the copy instead and passes the copy's path as the first argument too.
  auto runAlone = [&](Strings commandArgs) {
    Strings args{program.string()};
    for (auto& arg : withLogin(sim, std::move(commandArgs))) args.push_back(std::move(arg));
    RunOptions options;
    options.cwd = out.path();
    return runProcess(program.string(), args, options);
  };
  // Just the start of the message. The rest of the path and the system's error are matched apart
  // from it, in the -diff case.
  const std::string missing = "cannot open the module " + (out / "alone" / "lib").string();

  auto listed = runAlone({"listDevices"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(has(listed.out, "FW1")) << listed.out;

  // A missing module ends a -diff run before any download, whereas the -git run further down still
  // writes the folder and ends 1.
  auto diff = runAlone({"getConfigs", "-directory", "d", "-diff", "-"});
  EXPECT_EQ(diff.status, 1);
  EXPECT_TRUE(has(diff.err, "] -diff: " + missing)) << diff.err;
  EXPECT_TRUE(has(diff.err, "/zuvedur/zuvedur-git.so: No such file or directory\n")) << diff.err;
  EXPECT_TRUE(backupFiles(out / "d").empty());
  EXPECT_TRUE(sim.requests("/sys/proxy/json").empty()) << "nothing downloaded";

  auto git = runAlone({"getConfigs", "-directory", "d", "-git", "repo"});
  EXPECT_EQ(git.status, 1);
  EXPECT_TRUE(has(git.err, "] Git: " + missing)) << git.err;
  EXPECT_TRUE(has(git.err, "; the run goes on without it\n")) << git.err;
  EXPECT_EQ(backupFiles(out / "d").size(), 2u);
  EXPECT_FALSE(fs::exists(out / "repo"));
}

// One run with a device of each outcome, its report parsed back.
TEST_F(GetConfigsOutputsTest, ReportOfEveryOutcome) {
  Fleet fleet;
  fleet.adom("root");
  // Kept in a variable because the report's serial is compared with this record's "sn" at the end.
  const json::object sameRecord = deviceRecord("SAME");
  fleet.device("root", sameRecord).device("root", deviceRecord("NEW"));
  fleet.device("root", failing("FAIL")).device("root", deviceRecord("OFF", "down"));
  SimServer sim(fleet);
  // Saves SAME alone beforehand. The full run then finds its files already there and reports it
  // unchanged, while NEW is saved for the first time.
  ASSERT_EQ(run(sim, {"-device", "SAME"}).status, 0);
  // Taken after the preparing run, so the start time in the report has to belong to the run under
  // test.
  const auto before = std::chrono::system_clock::now();

  auto result = run(sim, {"-report", "report.json"});
  EXPECT_EQ(result.status, 1) << result.err;
  const json::object report = json::parse(readFile(out / "report.json")).as_object();
  EXPECT_EQ(report.at("command"), "getConfigs");
  EXPECT_EQ(report.at("version"), "p2.2");
  EXPECT_EQ(report.at("server"), (json::object{{"address", sim.target()},
                                               {"serial", "ORVVM0000000001"},
                                               {"hostname", "orv-lab-01"}}));
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const char* key : {"start", "end"}) {
    EXPECT_TRUE(std::regex_match(std::string(report.at(key).as_string()), rfc3339)) << key;
  }
  const std::time_t start = std::chrono::system_clock::to_time_t(before);
  char earliest[32];
  // Written in the report's own format: UTC, whole seconds, fixed width. Such strings sort as text
  // in the order of time, so "2024-01-09T..." comes before "2024-01-10T...", and a start within
  // the same second compares equal.
  std::strftime(earliest, sizeof earliest, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&start));
  EXPECT_GE(std::string(report.at("start").as_string()), earliest);
  EXPECT_LE(report.at("start").as_string(), report.at("end").as_string());
  EXPECT_EQ(report.at("status"), 1);
  EXPECT_EQ(report.at("interrupted"), false);
  // The error field is for a run that fails as a whole. A single failed device gives status 1 and
  // a reason in its own record, and leaves this null.
  EXPECT_TRUE(report.at("error").is_null());
  EXPECT_EQ(
      report.at("summary"),
      (json::object{
          {"devices", 4}, {"saved", 1}, {"unchanged", 1}, {"failed", 1}, {"not-connected", 1}}));
  std::map<std::string, json::object> records;
  for (const auto& record : report.at("records").as_array()) {
    EXPECT_EQ(record.at("kind"), "device");
    EXPECT_EQ(record.at("adom"), "root");
    records[std::string(record.at("name").as_string())] = record.as_object();
  }
  // Stops here if a record is missing or a name came twice. The lookups below use operator[],
  // which would quietly insert an empty object for an absent name.
  ASSERT_EQ(records.size(), 4u);
  const std::string same = sim.config("root", "SAME").value();
  EXPECT_EQ(records["SAME"].at("outcome"), "unchanged");
  EXPECT_EQ(records["SAME"].at("sha1"), json::value(testing_support::sha1Hex(same).value()));
  EXPECT_EQ(records["SAME"].at("serial"), sameRecord.at("sn"));
  EXPECT_EQ(records["NEW"].at("outcome"), "saved");
  EXPECT_TRUE(records["NEW"].at("reason").is_null());
  const auto& files = records["NEW"].at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    const fs::path path(std::string(file.as_string()));
    EXPECT_TRUE(path.is_absolute() && fs::exists(path)) << path;
  }
  // The configuration comes first in the list and the metadata second.
  EXPECT_EQ(readFile(std::string(files[0].as_string())), sim.config("root", "NEW").value());
  EXPECT_EQ(records["FAIL"].at("outcome"), "failed");
  EXPECT_EQ(records["FAIL"].at("reason"), "backup failed: timeout");
  EXPECT_TRUE(records["FAIL"].at("sha1").is_null());
  EXPECT_EQ(records["OFF"].at("outcome"), "not-connected");
  EXPECT_EQ(records["OFF"].at("reason"), "connection state: down");
  EXPECT_TRUE(records["OFF"].at("files").as_array().empty());

  // "-" is standard output; a run that fails as a whole still has its report.
  auto failed = run(sim, {"-directory", "missing", "-report", "-"});
  EXPECT_EQ(failed.status, 1);
  // The whole standard output must parse as one JSON value, so a log line printed there would
  // break the test; the log belongs on standard error.
  const json::object written = json::parse(failed.out).as_object();
  EXPECT_TRUE(has(written.at("error").as_string(), "fail to change output dir to 'missing'"));
  EXPECT_TRUE(written.at("records").as_array().empty());
  EXPECT_EQ(written.at("status"), 1);
}

// A folder named through a symbolic link and "..": the log, the files and
// the report's paths all name the folder the run moved into.
TEST_F(GetConfigsOutputsTest, ReportNamesTheFolderEnteredThroughALink) {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1"));
  SimServer sim(fleet);
  // The system follows the link before it applies "..", so "link/.." is the parent of real/inner,
  // which is real. Shortening the path as text would give the test's own folder instead, and the
  // files would be reported in the wrong place.
  fs::create_directories(out / "real" / "inner");
  fs::create_directory_symlink(out / "real" / "inner", out / "link");
  auto result = run(sim, {"-directory", "link/..", "-report", "r.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Made canonical because the temporary folder's own path may contain links as well, and the
  // comparisons below are between plain strings and paths.
  const fs::path entered = fs::canonical(out / "real");
  EXPECT_TRUE(has(result.err,
                  "Saving configuration files and metadata in folder: '" + entered.string() + "'"))
      << result.err;
  EXPECT_EQ(backupFiles(entered).size(), 2u);
  const auto report = json::parse(readFile(out / "r.json"));
  const auto& files = report.at("records").at(0).at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    const fs::path path(std::string(file.as_string()));
    EXPECT_EQ(path.parent_path(), entered);
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  }
}

// The metrics file read by the Prometheus client library's own parser.
TEST_F(GetConfigsOutputsTest, MetricsReadByAPrometheusParser) {
  const char* python = "/usr/bin/python3";
  // Importing the module is the check for it: any non-zero status, whether Python or the library
  // is absent, skips the test rather than failing it.
  if (runProcess(python, {python, "-c", "import prometheus_client"}).status != 0) {
    GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/install-deps.sh)";
  }
  writeFile(out / "parse.py",
            "import json, sys\n"
            "from prometheus_client.parser import text_string_to_metric_families\n"
            "families = {}\n"
            "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
            "    families[f.name] = {'type': f.type, 'help': f.documentation,\n"
            "        'samples': [[s.name, s.labels, s.value] for s in f.samples]}\n"
            "print(json.dumps(families))\n");
  // Reads m.prom as it is at the time of the call, so it is called once after each run.
  auto parse = [&] {
    RunOptions inFolder;
    inFolder.cwd = out.path();
    auto parsed = runProcess(python, {python, (out / "parse.py").string(), "m.prom"}, inFolder);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    return json::parse(parsed.out).as_object();
  };
  // Each sample is a list of name, labels and value, hence index 2. It takes the first sample
  // only, which suits the families with a single one; the devices family has one per outcome and
  // is read separately.
  auto value = [](const json::object& families, std::string_view name) {
    return families.at(name).at("samples").at(0).at(2).to_number<double>();
  };

  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", deviceRecord("FW1")).device("root", deviceRecord("FW2", "down"));
  SimServer sim(fleet);
  ASSERT_EQ(run(sim, {"-metrics", "m.prom"}).status, 0);
  const json::object first = parse();
  // The five are the device counts, the success flag, the times of the last run and the last
  // success, and the duration.
  ASSERT_EQ(first.size(), 5u) << json::serialize(first);
  for (const auto& [name, family] : first) {
    EXPECT_EQ(family.at("type"), "gauge") << name;
    EXPECT_FALSE(family.at("help").as_string().empty()) << name;
    for (const auto& sample : family.at("samples").as_array()) {
      EXPECT_EQ(sample.at(1).at("server"), json::value(sim.target())) << name;
    }
  }
  // Turns the samples into one object from outcome to count. Outcomes with no device must be
  // present with 0 as well, so that a series does not vanish between runs.
  json::object devices;
  for (const auto& sample : first.at("zuvedur_backup_devices").at("samples").as_array()) {
    devices[sample.at(1).at("outcome").as_string()] = sample.at(2);
  }
  EXPECT_EQ(
      devices,
      (json::object{{"saved", 1.0}, {"unchanged", 0.0}, {"failed", 0.0}, {"not-connected", 1.0}}));
  EXPECT_EQ(value(first, "zuvedur_backup_success"), 1.0);
  const double lastSuccess = value(first, "zuvedur_backup_last_success_timestamp_seconds");
  // After a successful run both times are the same moment; they part at the next failure.
  EXPECT_EQ(lastSuccess, value(first, "zuvedur_backup_last_run_timestamp_seconds"));
  EXPECT_GE(value(first, "zuvedur_backup_duration_seconds"), 0.0);

  sim.updateDevice("root", "FW1", {{"_sim", failing("FW1").at("_sim")}});
  EXPECT_EQ(run(sim, {"-metrics", "m.prom"}).status, 1);
  const json::object second = parse();
  EXPECT_EQ(value(second, "zuvedur_backup_success"), 0.0);
  // The failed run writes a new file but carries over the last success from the old one, so the
  // age of the last good backup can still be read.
  EXPECT_EQ(value(second, "zuvedur_backup_last_success_timestamp_seconds"), lastSuccess);
  // Not strictly greater, as both runs may fall within the same second.
  EXPECT_GE(value(second, "zuvedur_backup_last_run_timestamp_seconds"), lastSuccess);
  // Replaced whole: no temporary file stays beside it.
  for (const auto& entry : fs::directory_iterator(out.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// What git itself prints for `args` in `repo` (standard output).
std::string gitOutput(const fs::path& repo, Strings args) {
  Strings argv{"/usr/bin/git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv[0], argv).out;
}

// Devices that encrypt their secrets afresh on every export, as real ones
// do (CERT-FW's configuration holds a private key as well). With -redact the
// history holds no secret and two quiet nights make one commit; the
// repository gains no object on the quiet night; a real change is committed
// and, with -no-files, diffed against the repository's copy.
TEST_F(GetConfigsOutputsTest, RedactedHistoryOfReencryptingDevices) {
  Fleet fleet;
  // The simulator encrypts the secrets anew for every export, so two downloads of an unchanged
  // device differ in their text.
  fleet.set("backup", json::object{{"secrets", "fresh"}});
  fleet.adom("root");
  for (const char* name : {"FW1", "CERT-FW"}) {
    fleet.device("root", withSim(deviceRecord(name), {{"config_size", 4000}}));
  }
  SimServer sim(fleet);
  const fs::path repo = out / "history";
  // Collects the secrets of every night, not just the last, because the history must contain none
  // of them at the end.
  Strings served;
  auto night = [&](Strings extra) {
    Strings args{"-git", "history", "-redact", "-no-files"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = run(sim, args);
    // Must follow the run at once: config() gives the text of the latest export, and the next
    // night replaces its secrets.
    for (const char* name : {"FW1", "CERT-FW"}) {
      for (auto& token : secretTokens(sim.config("root", name).value())) served.push_back(token);
    }
    return result;
  };
  auto first = night({});
  ASSERT_EQ(first.status, 0) << first.err;
  // Saved before the second night, whose export has another SHA-1. The metadata check below needs
  // the text that was actually committed.
  const std::string committed = sim.config("root", "CERT-FW").value();
  const std::string objects = gitOutput(repo, {"count-objects", "-v"});
  auto second = night({"-diff", "-"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The two exports differ only in their secrets, which are redacted on both sides, so there is
  // nothing to print.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(GitInspect(repo).commits(), 1u);
  // A matching commit count alone would miss blobs written and then left unused; the object counts
  // show those too.
  EXPECT_EQ(gitOutput(repo, {"count-objects", "-v"}), objects);
  const std::string redacted = GitInspect(repo).file("root/CERT-FW.conf").value_or("");
  EXPECT_TRUE(has(redacted, "        set password ENC <redacted>\n")) << redacted;
  EXPECT_TRUE(has(redacted, "KEY-----\n<redacted>\n-----END ENCRYPTED PRIVATE KEY-----\"\n"));
  // The metadata records the whole configuration's SHA-1, of the night
  // that was committed.
  EXPECT_TRUE(has(GitInspect(repo).file("root/CERT-FW.xml").value_or(""),
                  "<sha1>" + testing_support::sha1Hex(committed).value() + "</sha1>"));

  std::string changed = sim.config("root", "CERT-FW").value();
  // 9 is the length of "hq-tunnel", so exactly the first occurrence of the name is replaced. If
  // the text lacked it, replace() would throw and the test would fail here.
  changed.replace(changed.find("hq-tunnel"), 9, "hq-tunnel-2");
  sim.updateDevice("root", "CERT-FW", {{"_sim", {{"config_text", changed}}}});
  auto third = night({"-diff", "-"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(GitInspect(repo).commits(), 2u);
  EXPECT_TRUE(has(third.out, "--- a/root/CERT-FW.conf\n+++ b/root/CERT-FW.conf\n@@ ")) << third.out;
  EXPECT_TRUE(has(third.out, "\n-    edit \"hq-tunnel\"\n+    edit \"hq-tunnel-2\"\n"));
  // Searches the patches of all commits together with the printed diff, since a secret could leak
  // through either.
  const std::string history = gitOutput(repo, {"log", "-p", "--all"}) + third.out;
  // With no tokens collected, the loop below would pass without checking anything.
  ASSERT_FALSE(served.empty());
  for (const auto& token : served) EXPECT_FALSE(has(history, token)) << token;
  EXPECT_EQ(gitOutput(repo, {"fsck", "--full"}), "");
}

// Without -redact the history keeps the secrets, but -ignore-secrets still
// commits only real changes.
TEST_F(GetConfigsOutputsTest, IgnoreSecretsKeepsTheEarlierFileInTheRepository) {
  // The repository alone, and the repository beside the folder.
  for (const bool noFiles : {true, false}) {
    SCOPED_TRACE(noFiles ? "-no-files" : "with the folder");
    // Each pass has its own folder; with a shared one, the second pass would start from the
    // repository of the first.
    TempDir folder;
    Fleet fleet;
    fleet.set("backup", json::object{{"secrets", "fresh"}});
    fleet.adom("root");
    fleet.device("root", withSim(deviceRecord("FW1"), {{"config_size", 3000}}));
    SimServer sim(fleet);
    const fs::path repo = folder / "h";
    Strings args{"-git", repo.string(), "-ignore-secrets", "-directory", folder.path().string()};
    if (noFiles) args.push_back("-no-files");
    ASSERT_EQ(run(sim, args).status, 0);
    const std::string kept = GitInspect(repo).file("root/FW1.conf").value_or("");
    // Added after the first run, so r.json can only describe the second.
    args.insert(args.end(), {"-report", "r.json"});
    auto second = run(sim, args);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(GitInspect(repo).commits(), 1u);
    EXPECT_EQ(GitInspect(repo).file("root/FW1.conf"), kept);
    // Proves that the device did export other secrets this time. Without it, identical downloads
    // would also give "unchanged" and say nothing about -ignore-secrets.
    EXPECT_NE(sim.config("root", "FW1").value(), kept);
    const auto record = json::parse(readFile(out / "r.json")).at("records").at(0);
    EXPECT_EQ(record.at("outcome"), "unchanged");
    // Tells this case apart from a download that matches the stored file byte for byte.
    EXPECT_EQ(record.at("only_secrets_differ"), true);
  }
}

}  // namespace
}  // namespace e2e
