#include "server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "sim.hpp"

namespace sim {

namespace json = boost::json;

json::object answer(std::int64_t code, std::string_view message, std::string_view url,
                    json::value data) {
  json::object status{{"code", code}, {"message", message}};
  json::object result{{"status", std::move(status)}, {"url", url}};
  if (!data.is_null()) result["data"] = std::move(data);
  return json::object{{"result", json::array{std::move(result)}}};
}

void Router::add(std::string method, std::string urlPattern, Handler handler, bool needsSession) {
  routes_.push_back(Route{std::move(method), std::regex(urlPattern, std::regex::ECMAScript),
                          std::move(handler), needsSession});
}

json::object* findAdom(State& state, std::string_view name) {
  auto* adoms = state.fleet.if_contains("adoms");
  if (adoms == nullptr || !adoms->is_array()) return nullptr;
  for (auto& adom : adoms->get_array()) {
    if (!adom.is_object()) continue;
    auto* adomName = adom.get_object().if_contains("name");
    if (adomName != nullptr && adomName->is_string() && adomName->get_string() == name) {
      return &adom.get_object();
    }
  }
  return nullptr;
}

json::object* findDevice(json::object& adom, std::string_view name) {
  auto* devices = adom.if_contains("devices");
  if (devices == nullptr || !devices->is_array()) return nullptr;
  for (auto& device : devices->get_array()) {
    if (!device.is_object()) continue;
    auto* deviceName = device.get_object().if_contains("name");
    if (deviceName != nullptr && deviceName->is_string() && deviceName->get_string() == name) {
      return &device.get_object();
    }
  }
  return nullptr;
}

json::value publicView(const json::value& value) {
  if (!value.is_object()) return value;
  json::object out;
  for (const auto& member : value.get_object()) {
    if (!member.key().starts_with("_")) out.emplace(member.key(), member.value());
  }
  return out;
}

std::string randomHex() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto bits = engine();
    for (int j = 0; j < 16; ++j, bits >>= 4) out += kDigits[bits & 0xf];
  }
  return out;
}

namespace {

// One JSON line per request received, flushed at once so that a test reading
// the file after the client returned sees every request.
class RequestLog {
 public:
  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
  }
  ~RequestLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void write(const json::object& line) {
    if (file_ == nullptr) return;
    std::string text = json::serialize(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
};

std::string textOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::uint64_t unsignedOf(const json::value* value) {
  if (value == nullptr) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64()) return value->get_int64() < 0 ? 0 : value->get_int64();
  if (value->is_double()) return value->get_double() < 0 ? 0 : value->get_double();
  return 0;
}

// The first entry of the fault table that matches this exchange and still has
// uses left. Its "hits" member counts the uses, so /_sim/state shows them.
std::optional<json::object> takeFault(State& state, std::string_view path, std::string_view method,
                                      std::string_view url) {
  auto* faults = state.fleet.if_contains("faults");
  if (faults == nullptr || !faults->is_array()) return std::nullopt;
  for (auto& entry : faults->get_array()) {
    if (!entry.is_object()) continue;
    auto& fault = entry.get_object();
    std::string faultPath = textOf(fault, "path");
    if ((faultPath.empty() ? std::string_view("/jsonrpc") : faultPath) != path) continue;
    if (fault.contains("method") && textOf(fault, "method") != method) continue;
    if (fault.contains("url") && textOf(fault, "url") != url) continue;
    if (fault.contains("url_regex")) {
      try {
        std::string u(url);
        if (!std::regex_match(u, std::regex(textOf(fault, "url_regex")))) continue;
      } catch (const std::regex_error& e) {
        std::cerr << "orvane-sim: bad url_regex in fault table: " << e.what() << '\n';
        continue;
      }
    }
    std::uint64_t hits = unsignedOf(fault.if_contains("hits"));
    if (fault.contains("times") && hits >= unsignedOf(fault.if_contains("times"))) continue;
    fault["hits"] = hits + 1;
    return fault;
  }
  return std::nullopt;
}

// Finds accepted sockets (cpp-httplib does not hand them to handlers) by
// their local port and, when given, the peer's port, and shuts them down: the
// client then sees the connection end without any answer.
void dropConnections(int serverPort, std::optional<int> remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
        (!remotePort || ntohs(peer.sin_port) == *remotePort)) {
      shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  closedir(dir);
}

class Simulator {
 public:
  Simulator(const ServerOptions& options, json::object fleet)
      : options_(options), server_(options.certFile.c_str(), options.keyFile.c_str()) {
    state_.fleet = std::move(fleet);
    registerAuthRoutes(router_);
    registerInventoryRoutes(router_);
    registerBackupRoutes(router_);
    registerSdwan64Routes(router_);
    registerSdwan70Routes(router_);
  }

  int run() {
    if (!server_.is_valid()) {
      std::cerr << "orvane-sim: cannot set up TLS with " << options_.certFile << " and "
                << options_.keyFile << '\n';
      return 1;
    }
    if (!options_.requestsLog.empty() && !log_.open(options_.requestsLog)) {
      std::cerr << "orvane-sim: cannot open " << options_.requestsLog << '\n';
      return 1;
    }
    configure();
    // Loopback only: the simulator is a test peer, never a service.
    if (options_.port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
      if (port_ < 0) port_ = 0;
    } else if (server_.bind_to_port("127.0.0.1", options_.port)) {
      port_ = options_.port;
    }
    if (port_ <= 0) {
      std::cerr << "orvane-sim: cannot bind 127.0.0.1:" << options_.port << '\n';
      return 1;
    }
    std::printf("%d\n", port_);
    std::fflush(stdout);
    return server_.listen_after_bind() ? 0 : 1;
  }

  // Idle keep-alive connections would hold their worker threads (and so the
  // end of the process) until the keep-alive timeout: end them as well.
  void stop() {
    server_.stop();
    if (port_ > 0) dropConnections(port_, std::nullopt);
  }

 private:
  void configure() {
    // cpp-httplib's defaults (Nagle on, few keep-alive requests) would stall
    // every request of a keep-alive client by tens of milliseconds.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    server_.set_keep_alive_timeout(60);
    server_.set_read_timeout(60);
    server_.set_write_timeout(120);
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };

    server_.Post("/jsonrpc", [this](const httplib::Request& req, httplib::Response& res) {
      guarded(res, [&] { handleJsonRpc(req, res); });
    });
    server_.Post("/api/v1/oauth/token/",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   guarded(res, [&] { handlePlain(req, res, cloudToken); });
                 });
    server_.Post("/p/nimbrel_jsonrpc_login/",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   guarded(res, [&] { handlePlain(req, res, cloudSession); });
                 });
    server_.Get("/_sim/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(state_.mutex);
      json::array sessions(state_.sessions.begin(), state_.sessions.end());
      json::array tokens(state_.tokens.begin(), state_.tokens.end());
      json::object out{{"fleet", state_.fleet}, {"sessions", sessions}, {"tokens", tokens}};
      res.set_content(json::serialize(out), "application/json");
    });
    server_.Get("/_sim/config", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(state_.mutex);
      auto* adom = findAdom(state_, req.get_param_value("adom"));
      auto* device = adom == nullptr ? nullptr : findDevice(*adom, req.get_param_value("device"));
      auto text = device == nullptr ? std::nullopt : deviceConfigText(*device);
      if (!text) {
        res.status = 404;
        return;
      }
      res.set_content(*text, "application/octet-stream");
    });
    server_.Post("/_sim/fleet", [this](const httplib::Request& req, httplib::Response& res) {
      json::error_code ec;
      auto fleet = json::parse(req.body, ec);
      if (ec || !fleet.is_object()) {
        res.status = 400;
        return;
      }
      std::lock_guard lock(state_.mutex);
      state_.fleet = std::move(fleet.get_object());
      res.set_content("{}", "application/json");
    });
  }

  template <class F>
  void guarded(httplib::Response& res, F&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      // A broken fleet file must show up in the test, not end the simulator.
      std::cerr << "orvane-sim: handler failed: " << e.what() << '\n';
      res.status = 500;
      res.set_content(std::string("orvane-sim internal error: ") + e.what(), "text/plain");
    }
  }

  void applyFault(const json::object& fault, std::string_view url, int remotePort,
                  httplib::Response& res) {
    std::string action = textOf(fault, "action");
    if (action.empty()) action = "status";
    if (auto* httpStatus = fault.if_contains("http_status"); httpStatus != nullptr) {
      res.status = static_cast<int>(unsignedOf(httpStatus));
    }
    if (action == "status") {
      std::int64_t code = -1;
      if (auto* c = fault.if_contains("code"); c != nullptr && c->is_int64()) code = c->get_int64();
      const auto* data = fault.if_contains("data");
      auto body = answer(code, textOf(fault, "message"), url, data ? *data : json::value());
      res.set_content(json::serialize(body), "application/json");
    } else if (action == "reply") {
      const auto* reply = fault.if_contains("reply");
      res.set_content(json::serialize(reply ? *reply : json::value()), "application/json");
    } else if (action == "raw") {
      std::string type = textOf(fault, "content_type");
      res.set_content(textOf(fault, "body"), type.empty() ? "text/plain" : type);
    } else if (action == "close") {
      dropConnections(port_, remotePort);
    } else if (action == "truncate") {
      // Announces a body longer than what is written, then gives up: the
      // client gets the headers and a cut body.
      res.set_content_provider(
          4096, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset != 0) return false;
            static constexpr std::string_view kStart = R"({"result":[{"status":)";
            sink.write(kStart.data(), kStart.size());
            return true;
          });
    } else {
      res.status = 500;
      res.set_content("orvane-sim: unknown fault action " + action, "text/plain");
    }
  }

  void handleJsonRpc(const httplib::Request& req, httplib::Response& res) {
    json::object line{{"path", req.path}, {"port", req.remote_port}, {"raw", req.body}};
    json::error_code ec;
    json::value envelope = json::parse(req.body, ec);
    Call call;
    if (!ec && envelope.is_object()) {
      const auto& object = envelope.get_object();
      call.method = textOf(object, "method");
      call.session = textOf(object, "session");
      call.verbose = unsignedOf(object.if_contains("verbose"));
      const auto* params = object.if_contains("params");
      if (params != nullptr && params->is_array() && !params->get_array().empty() &&
          params->get_array()[0].is_object()) {
        call.param = &params->get_array()[0].get_object();
        call.url = textOf(*call.param, "url");
        if (const auto* data = call.param->if_contains("data")) call.data = *data;
      }
      line["method"] = call.method;
      line["url"] = call.url;
      line["params"] = params != nullptr ? *params : json::value();
      line["session"] = call.session;
      line["verbose"] = call.verbose;
    }
    log_.write(line);

    std::lock_guard lock(state_.mutex);
    if (auto fault = takeFault(state_, req.path, call.method, call.url)) {
      applyFault(*fault, call.url, req.remote_port, res);
      return;
    }
    if (ec || !envelope.is_object()) {
      res.set_content(json::serialize(answer(-9, "Invalid JSON request", "")), "application/json");
      return;
    }
    json::object reply = dispatch(call);
    if (call.stream->has_value()) {
      auto body = std::make_shared<StreamedBody>(std::move(**call.stream));
      res.set_chunked_content_provider(body->contentType,
                                       [body](std::size_t, httplib::DataSink& sink) {
                                         std::string piece;
                                         if (!body->next(piece)) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(piece.data(), piece.size());
                                       });
      return;
    }
    res.set_content(json::serialize(reply), "application/json");
  }

  json::object dispatch(const Call& call) {
    bool sessionValid = state_.sessions.contains(call.session);
    for (const auto& route : router_.routes()) {
      if (route.method != call.method) continue;
      std::smatch match;
      if (!std::regex_match(call.url, match, route.pattern)) continue;
      if (route.needsSession && !sessionValid) {
        return answer(-11, "No permission for the resource", call.url);
      }
      if (auto reply = route.handler(state_, call, match)) return *reply;
    }
    if (!sessionValid) return answer(-11, "No permission for the resource", call.url);
    return answer(-6, "Invalid url", call.url);
  }

  using PlainHandler = PlainAnswer (*)(State&, const json::value&);

  void handlePlain(const httplib::Request& req, httplib::Response& res, PlainHandler handler) {
    json::error_code ec;
    json::value body = json::parse(req.body, ec);
    if (ec) body = nullptr;
    log_.write(json::object{
        {"path", req.path}, {"port", req.remote_port}, {"raw", req.body}, {"body", body}});
    std::lock_guard lock(state_.mutex);
    if (auto fault = takeFault(state_, req.path, "", "")) {
      applyFault(*fault, "", req.remote_port, res);
      return;
    }
    PlainAnswer reply = handler(state_, body);
    res.status = reply.httpStatus;
    res.set_content(json::serialize(reply.body), "application/json");
  }

  ServerOptions options_;
  httplib::SSLServer server_;
  Router router_;
  State state_;
  RequestLog log_;
  int port_ = 0;
};

std::optional<json::object> loadFleet(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "orvane-sim: cannot read " << path << '\n';
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  json::error_code ec;
  json::value fleet = json::parse(text.str(), ec);
  if (ec || !fleet.is_object()) {
    std::cerr << "orvane-sim: " << path << " is not a JSON object"
              << (ec ? ": " + ec.message() : std::string()) << '\n';
    return std::nullopt;
  }
  return std::move(fleet.get_object());
}

}  // namespace

int runServer(const ServerOptions& options) {
  auto fleet = loadFleet(options.fleetFile);
  if (!fleet) return 1;

  // A client that goes away mid-answer must not kill the simulator.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by one waiting thread, which stops the
  // server so that the process ends through the normal path.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Simulator simulator(options, std::move(*fleet));
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    simulator.stop();
  });
  int status = simulator.run();
  // Wakes the waiter when the server ended by itself (setup failure).
  kill(getpid(), SIGTERM);
  waiter.join();
  return status;
}

}  // namespace sim
