// The HTTPS wiring: cpp-httplib's server, its endpoints, and the path of one
// request through decoding, the fault table, dispatch and the answer.
#include "server.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "control.hpp"
#include "dispatch.hpp"
#include "envelope.hpp"
#include "faults.hpp"
#include "request_log.hpp"
#include "responses.hpp"
#include "sim.hpp"
#include "sockets.hpp"
#include "stop_signal.hpp"

namespace sim {

namespace json = boost::json;

namespace {

// The fleet-wide wait before every JSON-RPC answer ("server": {"delay_ms"}).
std::chrono::milliseconds answerDelay(const json::object& fleet) {
  const auto* server = fleet.if_contains("server");
  if (server == nullptr || !server->is_object()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(countOf(server->get_object(), "delay_ms").value_or(0));
}

class Simulator {
 public:
  Simulator(const ServerOptions& options, json::object fleet)
      : options_(options), server_(options.certFile.c_str(), options.keyFile.c_str()) {
    installFleet(state_, faults_, std::move(fleet));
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
    return listenAndAnnounce() ? 0 : 1;
  }

  // Handlers waiting on purpose (delays, drips, hung connections) give up
  // first; idle keep-alive connections would hold their worker threads (and
  // so the end of the process) until the keep-alive timeout: end them too.
  // The HTTP library ignores a stop before its accept loop runs, so the
  // request is also kept for listenAndAnnounce to honour.
  void stop() {
    stop_.raise();
    stopServer(true);
    if (port_ > 0) dropConnections(port_, std::nullopt);
  }

 private:
  // The port line goes out once the accept loop runs, so that a client (or
  // a stop signal) that follows it finds a server that answers.
  bool listenAndAnnounce() {
    std::atomic<bool> ended{false};
    bool listened = false;
    std::thread listener([&] {
      listened = server_.listen_after_bind();
      ended.store(true);
    });
    while (!server_.is_running() && !ended.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!stopServer(false) && !ended.load()) {
      std::printf("%d\n", port_);
      std::fflush(stdout);
    }
    listener.join();
    return listened;
  }

  // Stops the accept loop once, when a stop was asked for (`request` asks
  // now) and the loop runs; true when a stop was asked for.
  bool stopServer(bool request) {
    std::lock_guard lock(stopMutex_);
    stopRequested_ = stopRequested_ || request;
    if (stopRequested_ && !serverStopped_ && server_.is_running()) {
      server_.stop();
      serverStopped_ = true;
    }
    return stopRequested_;
  }

  void configure() {
    // cpp-httplib's defaults (Nagle on, few keep-alive requests) would stall
    // every request of a keep-alive client by tens of milliseconds.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    server_.set_keep_alive_timeout(60);
    server_.set_read_timeout(60);
    server_.set_write_timeout(120);
    // One worker per connection: clients with several connections (parallel
    // batches) and connections held on purpose must not wait for each other.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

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
    registerControlEndpoints(server_, state_, faults_);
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

  // The call takes effect at once, under the state lock; the waits asked for
  // (fleet-wide, then the fault's own) delay only its answer, outside it.
  void handleJsonRpc(const httplib::Request& req, httplib::Response& res) {
    Envelope envelope(req.path, req.remote_port, req.body);
    if (log_.on()) log_.write(envelope.logLine());
    const Call& call = envelope.call();

    std::shared_ptr<const Fault> fault;
    std::optional<Answer> reply;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(state_.mutex);
      delay = answerDelay(state_.fleet);
      fault = faults_.take(state_.fleet, req.path, call.method, call.url);
      if (fault && fault->action == FaultAction::EndSession) {
        // The session is gone before the call is judged: the routes answer
        // as they do for any session the server no longer knows.
        state_.sessions.erase(call.session);
        fault = nullptr;
      }
      if (!fault || fault->apply || dripsRouteAnswer(*fault)) {
        reply = dispatch(router_, state_, envelope);
      }
    }
    Exchange exchange{res, port_, req.remote_port, stop_};
    if (fault) delay += fault->delay;
    if (!pause(exchange, delay)) return;
    if (fault && fault->action == FaultAction::Status) {
      if (const auto* echo = fault->entry.if_contains("echo");
          echo && echo->is_bool() && echo->get_bool()) {
        // A server that quotes the request in its refusal, secrets and all.
        auto echoed = std::make_shared<Fault>(*fault);
        echoed->entry["message"] =
            std::string(textOf(fault->entry, "message")) + ": request " + req.body;
        fault = std::move(echoed);
      }
    }
    if (fault) {
      sendFault(exchange, *fault, call.url, std::move(reply));
    } else {
      sendAnswer(exchange, std::move(*reply));
    }
  }

  static bool dripsRouteAnswer(const Fault& fault) {
    return fault.action == FaultAction::Drip && !fault.entry.contains("reply");
  }

  using PlainHandler = PlainAnswer (*)(State&, const json::value&);

  void handlePlain(const httplib::Request& req, httplib::Response& res, PlainHandler handler) {
    json::error_code ec;
    json::value body = parseJson(req.body, ec);
    if (ec) body = nullptr;
    if (log_.on()) {
      log_.write(json::object{
          {"path", req.path}, {"port", req.remote_port}, {"raw", req.body}, {"body", body}});
    }
    std::shared_ptr<const Fault> fault;
    PlainAnswer reply;
    {
      std::lock_guard lock(state_.mutex);
      fault = faults_.take(state_.fleet, req.path, "", "");
      if (!fault || fault->apply || dripsRouteAnswer(*fault)) reply = handler(state_, body);
    }
    Exchange exchange{res, port_, req.remote_port, stop_};
    if (fault) {
      std::optional<Answer> own;
      if (dripsRouteAnswer(*fault) && reply.body.is_object()) {
        res.status = reply.httpStatus;
        own = std::move(reply.body.get_object());
      }
      if (pause(exchange, fault->delay)) sendFault(exchange, *fault, "", std::move(own));
      return;
    }
    res.status = reply.httpStatus;
    res.set_content(json::serialize(reply.body), "application/json");
  }

  static constexpr std::size_t kWorkers = 32;

  ServerOptions options_;
  httplib::SSLServer server_;
  Router router_;
  State state_;
  FaultTable faults_;
  RequestLog log_;
  StopSignal stop_;
  std::mutex stopMutex_;
  bool stopRequested_ = false;
  bool serverStopped_ = false;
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
  json::value fleet = parseJson(text.str(), ec);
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
