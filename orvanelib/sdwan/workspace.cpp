#include "orvanelib/sdwan/workspace.hpp"

#include <re2/re2.h>

#include "orvanelib/transport/envelope.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvlib {

namespace {

constexpr std::string_view kNoResult = "the answer holds no result";

OrvaneRequest workspaceRequest(const OrvaneClient& client, const std::string& adom,
                               const std::string& action) {
  return makeRequest("exec", util::goSprintf("/dvmdb/adom/%s/workspace/%s/", adom, action),
                     client.Session);
}

// Compiled on the first call and then shared; the initialisation of a function-local static is
// thread-safe.
const RE2& operationPattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return RE2("(lock|unlock|commit)", options);
  }();
  return pattern;
}

}  // namespace

bool isWorkspaceMode(OrvaneClient& client, const std::string& adom) {
  constexpr std::string_view kCannotState = "IsWorkspaceMode cannot state, returning false: %s";
  // This is a real unlock, not a read, so probe before taking a lock rather than while holding
  // one. After an interrupt the request may not be sent, which also reads as false.
  auto body = sendRequest(client, workspaceRequest(client, adom, "unlock"));
  if (!body) {
    log().error(kCannotState, body.error());
    return false;
  }
  auto answer = decodePostResult(*body);
  if (!answer) {
    log().error(kCannotState, answer.error());
    return false;
  }
  if (answer->Result.empty()) {
    log().error(kCannotState, kNoResult);
    return false;
  }
  // Only a server without workspace mode calls the workspace url invalid;
  // every other answer, refusals included, means the mode is on.
  return answer->Result.front().Status.Message.find("invalid") == std::string::npos;
}

util::Result<void> adomLocker(OrvaneClient& client, const std::string& adom,
                              const std::string& operation) {
  if (!RE2::PartialMatch(operation, operationPattern())) {
    return util::errorf("wrong operation: %s", operation);
  }
  auto body = sendRequest(client, workspaceRequest(client, adom, operation));
  if (!body) return util::errorf("cannot send %s request: %s", operation, body.error());
  auto answer = decodePostResult(*body);
  if (!answer) return util::errorf("cannot unmarshal %s response: %s", operation, answer.error());
  if (answer->Result.empty())
    return util::errorf("cannot %s adom %s: %s", operation, adom, kNoResult);
  if (auto verdict = judge(answer->Result.front().Status); !verdict) {
    // The server's code stays with the error: a refused commit is reported with it.
    return std::unexpected(
        util::Error(util::goSprintf("cannot %s adom %s: %s", operation, adom, verdict.error()),
                    verdict.error().serverCode));
  }
  return {};
}

}  // namespace orvlib
