#include "harness.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

using testing_support::pointers;

// Waits for `pid` at most `limit`; true once reaped.
bool waitFor(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto raw = testing_support::reapWithin(pid, limit);
  if (!raw) return false;
  status = testing_support::exitStatusOf(*raw);
  return true;
}

// Builds the child's environment in layers where the later one wins: what this process inherited,
// the certificate settings, the removals, then options.env. A name in both unsetEnv and env
// therefore ends up set. The map keeps each name once.
std::vector<std::string> environment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Certificate settings of the machine that runs the tests must not decide whom the child trusts,
  // so they go even when the test CA is not put in their place.
  env.erase("SSL_CERT_FILE");
  env.erase("SSL_CERT_DIR");
  if (options.trustTestCa) env["SSL_CERT_FILE"] = tls().ca;
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Has to return the full byte count, since libcurl takes a smaller one as a failure and aborts the
// transfer. `pieces` counts the calls, which shows whether a body came in one go or in several.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* answer = static_cast<HttpAnswer*>(out);
  answer->body.append(data, size * count);
  ++answer->pieces;
  return size * count;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One HTTPS exchange with libcurl, trusting only the test CA; independent of
// the client library under test.
HttpAnswer exchange(const std::string& url, std::optional<std::string_view> postBody,
                    const PostOptions& options = {}) {
  // A function-local static, so libcurl is initialized once, before the first handle here is made,
  // even if several threads arrive together.
  static CurlGlobal global;
  HttpAnswer answer;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  // libcurl keeps only a pointer to this list, so it may be freed only after the transfer. It is
  // built for a GET too but attached only to a POST.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, tls().ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
  // test process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.headers);
  if (postBody) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, postBody->data());
    // The explicit size is needed because a string_view need not end in a null byte and may
    // contain some. The body is not copied, so it must stay valid until curl_easy_perform returns.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  // Covers only failures of the exchange itself, such as a refused certificate or a timeout; body
  // bytes that had already arrived stay in the answer. An HTTP error such as 404 is no failure
  // here and shows in `status`.
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

// ---------------------------------------------------------------- files

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place with a unique suffix, so it needs a writable string,
  // which afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / "zuvedur-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a left-over temporary directory is not worth a failure
  fs::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty text, not as an error. A request log that does not
// exist yet thus simply means no requests.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Splits at newlines without making an extra line of a final one: "a\nb\n" gives a and b, while
// "a\n\nb" gives a, an empty line and b. A last line without a newline is kept, and empty text
// gives no lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::size_t countLines(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : lines(text)) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> secretTokens(const std::string& config) {
  std::vector<std::string> tokens;
  bool inKey = false;
  for (const auto& line : lines(config)) {
    if (inKey && line.starts_with("-----END")) inKey = false;
    if (inKey) tokens.push_back(line);
    if (line.ends_with("-----BEGIN ENCRYPTED PRIVATE KEY-----")) inKey = true;
    if (auto enc = line.find(" ENC "); enc != line.npos) tokens.push_back(line.substr(enc + 5));
  }
  return tokens;
}

// Looks for a part of the url, where SimServer::requests(url) wants the whole: "/dvmdb/adom" also
// finds a request to "/dvmdb/adom/b/device".
bool anyRequestTo(const SimServer& sim, std::string_view urlPart) {
  for (const auto& request : sim.requests()) {
    const auto* url = request.if_contains("url");
    if (url != nullptr && url->is_string() &&
        std::string_view(url->get_string()).find(urlPart) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Makes a hook for RunOptions::whileRunning that signals the child once, after a matching request
// has been logged. The flag is shared because a std::function may be copied, and all copies must
// agree that the signal is sent. The simulator is held by reference and must outlive the run.
std::function<void(pid_t, std::string_view)> signalOnRequest(const SimServer& sim,
                                                             std::string urlPart, int signal) {
  auto sent = std::make_shared<bool>(false);
  return [&sim, urlPart = std::move(urlPart), signal, sent](pid_t pid, std::string_view) {
    if (*sent || !anyRequestTo(sim, urlPart)) return;
    ::kill(pid, signal);
    *sent = true;
  };
}

// The build makes the TLS material once (ZUVEDUR_TEST_CERT_DIR), so that each
// test process does not pay for key generation; without it, a temporary set.
const TlsFiles& tls() {
  static TempDir dir;
  static TlsFiles files = []() -> TlsFiles {
#ifdef ZUVEDUR_TEST_CERT_DIR
    const std::filesystem::path prepared = ZUVEDUR_TEST_CERT_DIR;
    if (std::filesystem::exists(prepared / "other-ca.pem") &&
        std::filesystem::exists(prepared / "expired.pem")) {
      auto at = [&](std::string_view name) { return (prepared / name).string(); };
      return TlsFiles{at("ca.pem"),         at("server.pem"),     at("server.key"),
                      at("wrong-host.pem"), at("wrong-host.key"), at("other-ca.pem"),
                      at("expired.pem"),    at("expired.key")};
    }
#endif
    RunOptions options;
    options.trustTestCa = false;
    options.timeout = std::chrono::seconds(60);
    auto result = runProcess(
        "/bin/sh", {"/bin/sh", ZUVEDUR_SOURCE_DIR "/scripts/gen-cert.sh", dir.path().string()},
        options);
    if (result.status != 0) throw std::runtime_error("gen-cert.sh failed: " + result.err);
    auto at = [](std::string_view name) { return (dir.path() / name).string(); };
    return TlsFiles{at("ca.pem"),         at("server.pem"),     at("server.key"),
                    at("wrong-host.pem"), at("wrong-host.key"), at("other-ca.pem"),
                    at("expired.pem"),    at("expired.key")};
  }();
  return files;
}

// ---------------------------------------------------------------- processes

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  // `args` includes argv[0]; only an empty list gets the program's name filled in. All strings and
  // pointer arrays are made before the fork, because the child may not allocate memory.
  std::vector<std::string> argv = args;
  if (argv.empty()) argv.push_back(program);
  std::vector<std::string> envp = environment(options);
  auto argvPtr = pointers(argv);
  auto envpPtr = pointers(envp);
  std::string cwd = options.cwd.string();

  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the executed program. If a child inherited the
  // write end of a pipe, its reader would not see end of file until that child ended as well.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int outFile = -1;
  if (!options.stdoutFile.empty()) {
    // Opened without O_CREAT, so the file or device must already exist.
    outFile = open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (outFile < 0) throw std::runtime_error("cannot open " + options.stdoutFile);
  }
  struct rlimit fileSize {};
  // Setting the hard limit along with the soft one keeps an unprivileged child from raising it
  // again. Zero is a real limit, under which no byte can be written to a file; only an unset
  // option means none.
  if (options.fileSizeLimit) fileSize.rlim_cur = fileSize.rlim_max = *options.fileSizeLimit;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(in[0], 0);
    // dup2 clears close-on-exec on the copy, so exactly the standard streams survive the exec.
    dup2(outFile >= 0 ? outFile : out[1], 1);
    dup2(err[1], 2);
    // Failures before the program runs show up as exit codes: 126 for the directory, 125 for the
    // size limit, 127 for the exec.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (options.fileSizeLimit) {
      // An ignored disposition survives exec: the write fails instead of
      // the signal ending the program.
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(125);
    }
    execve(program.c_str(), argvPtr.data(), envpPtr.data());
    // _exit, not exit: the latter would run the static destructors of the test process in the
    // child, removing the temporary directory of tls(), and flush copied stdio buffers a second
    // time.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or its own open write ends would keep the
  // loop below from ever seeing end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (outFile >= 0) close(outFile);
  int outFd = out[0], errFd = err[0];
  // With no read end left, a child that still writes to the pipe gets SIGPIPE or EPIPE, as when
  // `head` has gone. In both cases result.out stays empty.
  if (outFile >= 0 || options.stdoutReaderGone) {
    close(outFd);
    outFd = -1;
  }

  RunResult result;
  std::string_view pending = options.stdinText;
  int stdinFd = in[1];
  // A blocking write of more text than the pipe holds could wait for a child that itself waits for
  // its output to be read. With no text, stdin is closed at once and the child reads end of file.
  fcntl(stdinFd, F_SETFL, O_NONBLOCK);
  if (pending.empty()) {
    close(stdinFd);
    stdinFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Runs until both outputs reach end of file, not until the child exits, so output still in the
  // pipes is not lost. Unread stdin text does not prolong it.
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll skips entries with a negative descriptor and reports no events for them, so closed
    // streams can keep their slot and the indexes stay fixed.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {stdinFd, POLLOUT, 0}};
    // The hook must be called regularly even when the child prints nothing, hence the short wait.
    // With 5 ms left before the deadline, poll waits 5 ms whichever slice applies.
    const long slice = options.whileRunning ? 20 : 1000;
    if (poll(fds, 3, static_cast<int>(std::min<long>(left.count(), slice))) < 0 && errno != EINTR) {
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      // A hang-up can be reported while data is still in the pipe, so it leads to a read as well;
      // only a read of zero bytes, or an error other than EINTR, closes the stream.
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
    if (options.whileRunning) options.whileRunning(pid, result.err);
    if (stdinFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = write(stdinFd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // After a partial write the rest stays in `pending` for the next round. Closing once all is
      // written is what gives the child its end of file.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(stdinFd);
        stdinFd = -1;
      }
    }
  }
  // Comes before the wait, so that a child still reading stdin sees its end and can finish.
  for (int fd : {outFd, errFd, stdinFd}) {
    if (fd >= 0) close(fd);
  }
  // A child can close its outputs and keep running, so it gets ten more seconds. The second wait
  // reaps it after the kill and makes the status 137.
  if (!waitFor(pid, std::chrono::seconds(10), result.status)) {
    kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(10), result.status);
  }
  return result;
}

RunResult runZuvedur(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{ZUVEDUR_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(ZUVEDUR_BIN, argv, options);
}

std::vector<std::string> loginArgs(const SimServer& sim) {
  return {"-host", sim.host(),         "-port",     std::to_string(sim.port()),
          "-user", std::string(kUser), "-password", std::string(kPassword)};
}

// The login goes first because global options must precede the command name; `more` may begin with
// further ones, such as -session.
std::vector<std::string> withLogin(const SimServer& sim, std::vector<std::string> more) {
  auto args = loginArgs(sim);
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---------------------------------------------------------------- fleet

Fleet::Fleet() {
  fleet_["server"] = json::object{{"Hostname", "orv-lab-01"},
                                  {"Platform Full Name", "Orvane-VM64"},
                                  {"Serial Number", "ORVVM0000000001"},
                                  {"Build", "2530"},
                                  {"Max Number of Admin Domains", 25},
                                  {"Major", 7},
                                  {"Minor", 0},
                                  {"Patch", 12},
                                  {"Version", "v7.0.12-build2530 240101 (GA)"}};
  // The same credentials that loginArgs() passes, so a fleet without any call of user() accepts
  // the default login.
  fleet_["users"] = json::array{json::object{{"user", kUser}, {"passwd", kPassword}}};
  fleet_["adoms"] = json::array{};
}

Fleet& Fleet::adom(std::string_view name, json::object extra) {
  auto& adoms = fleet_["adoms"].as_array();
  // Numbers the ADOMs in the order they are added: the first gets oid 100, the second 101. Members
  // of `extra` are applied afterwards and replace these defaults.
  json::object adom{{"name", name},        {"oid", 100 + adoms.size()}, {"restricted_prds", "vos"},
                    {"mode", "gms"},       {"os_ver", "7.0"},           {"mr", 0},
                    {"workspace_mode", 0}, {"devices", json::array{}}};
  for (auto& member : extra) adom[member.key()] = member.value();
  adoms.push_back(std::move(adom));
  return *this;
}

// The ADOM must have been added before; an unknown name is an error in the test and throws,
// instead of dropping the device silently.
Fleet& Fleet::device(std::string_view adom, json::object record) {
  for (auto& a : fleet_["adoms"].as_array()) {
    const auto& name = a.as_object()["name"];
    if (name.is_string() && name.get_string() == adom) {
      a.as_object()["devices"].as_array().push_back(std::move(record));
      return *this;
    }
  }
  throw std::logic_error("Fleet::device: no ADOM " + std::string(adom));
}

Fleet& Fleet::fault(json::object fault) {
  auto* faults = fleet_.if_contains("faults");
  if (faults == nullptr) faults = &(fleet_["faults"] = json::array{});
  faults->as_array().push_back(std::move(fault));
  return *this;
}

Fleet& Fleet::user(std::string_view name, std::string_view passwd) {
  fleet_["users"].as_array().push_back(json::object{{"user", name}, {"passwd", passwd}});
  return *this;
}

Fleet& Fleet::set(std::string_view key, json::value value) {
  fleet_[key] = std::move(value);
  return *this;
}

// Each call takes the next number of the process, so a serial number depends on the calls before
// it and a test that needs a fixed one sets "sn" itself. The first call gives VX100F0000000001 and
// 192.0.2.2. Addresses stay within .1 to .250 and repeat after 250 devices: number 250 gives .1.
json::object deviceRecord(std::string_view name, std::string_view connStatus) {
  static int serial = 0;
  static std::mutex mutex;
  int n;
  {
    std::lock_guard lock(mutex);
    n = ++serial;
  }
  char sn[32], ip[32];
  std::snprintf(sn, sizeof sn, "VX100F%010d", n);
  std::snprintf(ip, sizeof ip, "192.0.2.%d", 1 + n % 250);
  return json::object{
      {"name", name},
      {"hostname", name},
      {"ip", ip},
      {"sn", sn},
      {"platform_str", "VX-100F"},
      {"conn_status", connStatus},
      {"flags", json::array{}},
      {"vdom", json::array{json::object{{"name", "root"}}}},
      {"ha_group_name", ""},
      {"os_ver", "7.0"},
      {"mr", 0},
      {"patch", 12},
      {"build", 523},
      {"_sim", json::object{{"config",
                             "#config-version=VX100F-7.0.12:opmode=0:vdom=0\nconfig system global\n"
                             "    set hostname \"" +
                                 std::string(name) + "\"\nend\n"}}}};
}

// ---------------------------------------------------------------- simulator

SimServer::SimServer(const Fleet& fleet, SimOptions options) : SimServer(fleet.value(), options) {}

namespace {

// Tests compare answers byte for byte unless they ask for a device's habit
// of encrypting its secrets afresh on every export ("secrets": "fresh").
json::object withStableSecrets(json::object fleet) {
  auto* backup = fleet.if_contains("backup");
  if (backup == nullptr || !backup->is_object()) backup = &(fleet["backup"] = json::object{});
  if (!backup->as_object().contains("secrets")) backup->as_object()["secrets"] = "stable";
  return fleet;
}

}  // namespace

SimServer::SimServer(const json::object& fleet, SimOptions options) {
  auto file = dir_ / "fleet.json";
  writeFile(file, json::serialize(withStableSecrets(fleet)));
  start(file, options);
}

SimServer::SimServer(const fs::path& fleetFile, SimOptions options) { start(fleetFile, options); }

void SimServer::start(const fs::path& fleetFile, const SimOptions& options) {
  const auto& files = tls();
  // Port 0 leaves the choice of a free port to the system, so that tests running side by side do
  // not collide; the real one is read from stdout below.
  std::vector<std::string> argv{ORVANE_SIM_BIN,
                                "--fleet",
                                fleetFile.string(),
                                "--cert",
                                options.cert.empty() ? files.serverCert : options.cert,
                                "--key",
                                options.key.empty() ? files.serverKey : options.key,
                                "--port",
                                "0",
                                "--requests-log",
                                (dir_ / "requests.log").string()};
  auto argvPtr = pointers(argv);
  std::string errPath = (dir_ / "stderr.txt").string();

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A file, unlike a pipe, needs nobody to drain it, so the simulator cannot block on its
    // messages, and they can be read after it has ended.
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    execv(argvPtr[0], argvPtr.data());
    _exit(127);
  }
  // With this copy closed, a simulator that dies early gives end of file at once, and the loop
  // does not sit out its 20 seconds.
  close(out[1]);

  // The port line comes once the server listens; give up after 20 s.
  std::string announced;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (announced.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    // The line may come in parts, say "431" and then "27\n", so the number is converted only after
    // a newline or the end of the output.
    announced.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // atoi gives 0 for empty or non-numeric text, so one check covers a timeout, an early exit and
  // an unexpected message.
  port_ = std::atoi(announced.c_str());
  if (port_ <= 0) {
    // The destructor does not run when a constructor throws, so the child has to be ended here.
    stop();
    throw std::runtime_error("orvane-sim did not start: " + readFile(errPath));
  }
}

SimServer::~SimServer() {
  // A simulator that ended badly (a sanitizer report, a crash) shows why in
  // the test output, since its directory goes away with it.
  if (int status = stop(); status != 0) {
    std::fprintf(stderr, "orvane-sim exited with status %d:\n%s\n", status, stderrText().c_str());
  }
}

// Can be called repeatedly: later calls return the recorded status. Resetting pid_ matters, as the
// number of a reaped process may be reused and a kill of -1 would go to every process it can
// reach.
int SimServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!waitFor(pid_, std::chrono::seconds(10), exitStatus_)) {
      kill(pid_, SIGKILL);
      waitFor(pid_, std::chrono::seconds(10), exitStatus_);
    }
    pid_ = -1;
  }
  return exitStatus_;
}

// The returned reference is to a member that the next call overwrites.
const std::string& SimServer::stderrText() {
  stderr_ = readFile(dir_ / "stderr.txt");
  return stderr_;
}

std::vector<json::object> SimServer::requests() const {
  std::vector<json::object> out;
  for (const auto& line : lines(readFile(dir_ / "requests.log"))) {
    // The log may be read while the simulator is still writing, so a line that does not parse yet
    // is skipped and turns up in a later call.
    json::error_code ec;
    auto value = json::parse(line, ec);
    if (!ec && value.is_object()) out.push_back(std::move(value.get_object()));
  }
  return out;
}

std::vector<json::object> SimServer::requests(std::string_view url) const {
  std::vector<json::object> out;
  for (auto& request : requests()) {
    const auto* u = request.if_contains("url");
    if (u != nullptr && u->is_string() && u->get_string() == url) out.push_back(std::move(request));
  }
  return out;
}

void SimServer::clearRequests() {
  // The simulator appends (O_APPEND), so its next line lands at the new end.
  fs::resize_file(dir_ / "requests.log", 0);
}

HttpAnswer SimServer::get(std::string_view pathAndQuery) const {
  return exchange("https://" + target() + std::string(pathAndQuery), std::nullopt);
}

HttpAnswer SimServer::post(std::string_view path, std::string_view body) const {
  return exchange("https://" + target() + std::string(path), body);
}

HttpAnswer SimServer::post(std::string_view path, std::string_view body,
                           const PostOptions& options) const {
  return exchange("https://" + target() + std::string(path), body, options);
}

// Each call fetches the state anew and replaces the member behind the returned reference.
// sessions() calls this too, so take a copy to compare before and after.
const json::object& SimServer::state() const {
  auto answer = get("/_sim/state");
  json::error_code ec;
  auto value = json::parse(answer.body, ec);
  if (answer.status != 200 || ec || !value.is_object()) {
    throw std::runtime_error("GET /_sim/state failed: " + answer.error);
  }
  state_ = std::move(value.get_object());
  return state_;
}

std::vector<std::string> SimServer::sessions() const {
  std::vector<std::string> out;
  for (const auto& session : state().at("sessions").as_array()) {
    out.emplace_back(session.as_string());
  }
  return out;
}

std::optional<std::string> SimServer::config(std::string_view adom, std::string_view device) const {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  auto escape = [&](std::string_view text) {
    // Names go into a query string, where "A&B" must become "A%26B" or it would end the parameter
    // early. libcurl allocates the result, so it is copied and released with curl_free.
    char* e = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
    std::string out(e);
    curl_free(e);
    return out;
  };
  auto answer = get("/_sim/config?adom=" + escape(adom) + "&device=" + escape(device));
  if (answer.status != 200) return std::nullopt;
  return answer.body;
}

json::object SimServer::updateDevice(std::string_view adom, std::string_view device,
                                     const json::object& members) {
  auto answer =
      post("/_sim/device",
           json::serialize(json::object{{"adom", adom}, {"device", device}, {"set", members}}));
  json::error_code ec;
  auto record = json::parse(answer.body, ec);
  if (answer.status != 200 || ec || !record.is_object()) {
    // The message joins both texts: a failed exchange explains itself in `error`, a refusal by the
    // simulator in its body.
    throw std::runtime_error("POST /_sim/device failed: " + answer.error + answer.body);
  }
  return std::move(record.get_object());
}

void SimServer::replaceFleet(const json::object& fleet) {
  auto answer = post("/_sim/fleet", json::serialize(withStableSecrets(fleet)));
  if (answer.status != 200) throw std::runtime_error("POST /_sim/fleet failed: " + answer.error);
}

}  // namespace e2e
