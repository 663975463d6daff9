// End-to-end test support: throw-away TLS material, an orvane-sim server per
// test, a fleet builder, and a runner for the real zuvedur binary.
//
// Everything listens on and connects to 127.0.0.1 only. Servers and child
// processes are stopped by their own process id; every wait is bounded.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

namespace json = boost::json;

// Credentials of the default fleet's administrator.
inline constexpr std::string_view kUser = "admin";
inline constexpr std::string_view kPassword = "Adm1n-pa55";

// A directory under the system's temporary directory, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// TLS material made by scripts/gen-cert.sh, once per test process.
struct TlsFiles {
  std::string ca;          // the test CA (trusted by zuvedur runs through SSL_CERT_FILE)
  std::string serverCert;  // for 127.0.0.1 and localhost, from the test CA
  std::string serverKey;
  std::string wrongHostCert;  // from the test CA, for another host name only
  std::string wrongHostKey;
  std::string otherCa;      // an unrelated CA
  std::string expiredCert;  // from the test CA for 127.0.0.1, expired on 2020-01-02
  std::string expiredKey;
};
const TlsFiles& tls();

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view content);

// Builds fleet files (see orvane-sim/FLEET.md). Starts with a server
// identity and the kUser/kPassword account; everything else is added.
class Fleet {
 public:
  Fleet();
  // A "vos" ADOM with os_ver 7.0; `extra` members are added or replace.
  Fleet& adom(std::string_view name, json::object extra = {});
  // Appends a device record to an ADOM added before.
  Fleet& device(std::string_view adom, json::object record);
  Fleet& fault(json::object fault);
  Fleet& user(std::string_view name, std::string_view passwd);
  // Sets a top-level section ("server", "cloud", "backup", "sdwan64", ...).
  Fleet& set(std::string_view key, json::value value);
  json::object& value() { return fleet_; }
  const json::object& value() const { return fleet_; }

 private:
  json::object fleet_;
};

// A connected standalone device with one VDOM and a plain-text
// configuration; change members as needed.
json::object deviceRecord(std::string_view name, std::string_view connStatus = "up");

struct HttpAnswer {
  long status = 0;  // 0 when the exchange failed
  std::string body;
  std::string error;
  std::string headers;  // the answer's header lines as received
  int pieces = 0;       // how many separate reads delivered the body
};

struct PostOptions {
  std::chrono::milliseconds timeout{60000};  // for the whole exchange
};

struct SimOptions {
  std::string cert;  // empty: tls().serverCert / serverKey
  std::string key;
};

// One orvane-sim process on 127.0.0.1 and a free port.
class SimServer {
 public:
  // Starts the server and waits (bounded) for it to announce its port;
  // throws std::runtime_error when it does not come up.
  explicit SimServer(const Fleet& fleet, SimOptions options = {});
  explicit SimServer(const json::object& fleet, SimOptions options = {});
  explicit SimServer(const std::filesystem::path& fleetFile, SimOptions options = {});
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string target() const { return host() + ":" + std::to_string(port_); }

  // Every request received so far, one object per request as logged by the
  // simulator ("path", "port", "raw", "method", "url", "params", "session",
  // "verbose"; "body" for the cloud endpoints).
  std::vector<json::object> requests() const;
  // Only the JSON-RPC requests with this url.
  std::vector<json::object> requests(std::string_view url) const;
  // Forgets the requests logged so far.
  void clearRequests();

  // {"fleet": ..., "sessions": [...], "tokens": [...]}, fetched anew on each
  // call. The reference stays valid until the next call, so that
  // `for (auto& s : sim.state().at("sessions").as_array())` is safe.
  const json::object& state() const;
  // The session strings the server currently accepts.
  std::vector<std::string> sessions() const;
  // The configuration that a backup of this device should store.
  std::optional<std::string> config(std::string_view adom, std::string_view device) const;
  // Replaces the fleet of the running server.
  void replaceFleet(const json::object& fleet);

  // A raw HTTPS POST to this server, trusting the test CA.
  HttpAnswer post(std::string_view path, std::string_view body) const;
  HttpAnswer post(std::string_view path, std::string_view body, const PostOptions& options) const;

  // Replaces members of one device record of the running server (null
  // removes a member; "_sim" is a member like the others); returns the
  // record as it now is. Throws when the server refuses.
  json::object updateDevice(std::string_view adom, std::string_view device,
                            const json::object& members);

  // Sends SIGTERM, waits (bounded) and reaps; returns the exit status
  // (128 + signal when killed). Idempotent: later calls return the first status.
  int stop();
  const std::string& stderrText();  // what the server wrote to stderr so far

 private:
  void start(const std::filesystem::path& fleetFile, const SimOptions& options);
  HttpAnswer get(std::string_view pathAndQuery) const;

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
  std::string stderr_;
  mutable json::object state_;
};

struct RunOptions {
  std::string stdinText;
  std::vector<std::pair<std::string, std::string>> env;  // set or replace
  std::vector<std::string> unsetEnv;
  std::filesystem::path cwd;  // empty: the test's own working directory
  std::chrono::seconds timeout{60};
  bool trustTestCa = true;  // SSL_CERT_FILE = tls().ca, else SSL_CERT_FILE unset
  // The largest file the program may write (RLIMIT_FSIZE), with SIGXFSZ
  // ignored: a write past it fails with EFBIG, as on a full disk.
  std::optional<std::uint64_t> fileSizeLimit;
  // Called often while the program runs, with its process id and what it
  // wrote to stderr so far (for tests that signal it at a given point).
  std::function<void(pid_t, std::string_view err)> whileRunning;
  // Standard output goes to this file (opened for writing, e.g. /dev/full)
  // instead of a pipe; RunResult::out stays empty.
  std::string stdoutFile;
  // Standard output is a pipe whose reader has gone before the program
  // starts: every write to it fails with EPIPE.
  bool stdoutReaderGone = false;
};

struct RunResult {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs a program with the given arguments (argv[0] is the program path),
// feeding stdinText and capturing both output streams; kills it with SIGKILL
// after the timeout.
RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});
RunResult runZuvedur(const std::vector<std::string>& args, const RunOptions& options = {});

// "-host 127.0.0.1 -port N -user admin -password ...": the global options
// that log in to `sim` with the default account.
std::vector<std::string> loginArgs(const SimServer& sim);
// loginArgs followed by `more`.
std::vector<std::string> withLogin(const SimServer& sim, std::vector<std::string> more);

// Every line of `text`, without line breaks.
std::vector<std::string> lines(std::string_view text);
// How many lines of `text` hold `part`.
std::size_t countLines(std::string_view text, std::string_view part);

// The encrypted values a device configuration holds: the tokens after
// "ENC " and the lines of its private-key bodies, as a device encrypts them
// afresh on every export.
std::vector<std::string> secretTokens(const std::string& config);

// Whether `sim` has received a JSON-RPC request whose url holds `urlPart`.
bool anyRequestTo(const SimServer& sim, std::string_view urlPart);
// For RunOptions::whileRunning: sends `signal` to the run once, as soon as
// `sim` has received a request whose url holds `urlPart`. `sim` must outlive
// the run.
std::function<void(pid_t, std::string_view)> signalOnRequest(const SimServer& sim,
                                                             std::string urlPart, int signal);

}  // namespace e2e
