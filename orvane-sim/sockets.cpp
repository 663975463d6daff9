#include "sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace sim {

namespace {

// The sockets of this process accepted on `serverPort`, from `remotePort`
// when given.
std::vector<int> acceptedSockets(int serverPort, std::optional<int> remotePort) {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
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
      out.push_back(static_cast<int>(fd));
    }
  }
  closedir(dir);
  return out;
}

}  // namespace

void dropConnections(int serverPort, std::optional<int> remotePort) {
  for (int fd : acceptedSockets(serverPort, remotePort)) shutdown(fd, SHUT_RDWR);
}

void holdConnection(int serverPort, int remotePort, StopSignal& stop) {
  auto sockets = acceptedSockets(serverPort, remotePort);
  // The handler keeps its connection open while it runs, so the descriptor
  // cannot be reused under us. A client going away shows as a hang-up.
  while (!stop.raised()) {
    if (sockets.empty()) {
      stop.sleep(std::chrono::milliseconds(200));
      continue;
    }
    pollfd watch{sockets.front(), POLLRDHUP, 0};
    if (poll(&watch, 1, 100) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      break;
    }
  }
  dropConnections(serverPort, remotePort);
}

}  // namespace sim
