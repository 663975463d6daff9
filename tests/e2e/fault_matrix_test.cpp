// Every server call of the three commands, crossed with every way its
// exchange can go wrong: the run must end with that call's own error and
// exit status, never crash, leave no partial or temporary file, no
// workspace lock and no session behind, and never send a request twice.
//
// One test per call (one simulator, its fleet replaced with one fault per
// case); a failing cell is named by the call and, in its trace, the fault.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

enum class Fault {
  Refused,        // nothing listens on the port
  Tls,            // the certificate is for another host
  Closed,         // the connection ends before the answer
  Truncated,      // the connection ends in the middle of the answer
  Html500,        // HTTP 500 with an HTML page
  Empty,          // an empty body
  NotJson,        // a text that is not JSON
  ListForObject,  // a JSON list where the answer object is expected
  ObjectForList,  // an object where the "result" list is expected
  EmptyResult,    // "result" is an empty list
  Refusal,        // the first result has a non-zero status
};

constexpr Fault kFaults[] = {Fault::Refused,     Fault::Tls,           Fault::Closed,
                             Fault::Truncated,   Fault::Html500,       Fault::Empty,
                             Fault::NotJson,     Fault::ListForObject, Fault::ObjectForList,
                             Fault::EmptyResult, Fault::Refusal};

const char* nameOf(Fault fault) {
  switch (fault) {
    case Fault::Refused:
      return "connection refused";
    case Fault::Tls:
      return "TLS failure";
    case Fault::Closed:
      return "closed before the answer";
    case Fault::Truncated:
      return "closed mid-answer";
    case Fault::Html500:
      return "HTTP 500 with HTML";
    case Fault::Empty:
      return "empty body";
    case Fault::NotJson:
      return "not JSON";
    case Fault::ListForObject:
      return "list for an object";
    case Fault::ObjectForList:
      return "object for a list";
    case Fault::EmptyResult:
      return "empty result list";
    case Fault::Refusal:
      return "non-zero status";
  }
  return "?";
}

// How a call refuses when it refuses: the JSON-RPC calls with a status,
// the cloud endpoints with HTTP 401 and an "error" member.
enum class RefusalKind { Status, TokenError, SessionError };

// The simulator's entry for a fault. Refused and TLS failures need no entry
// on the call that opens the connection; on a later call the connection is
// up already, so they become what the client then sees: a connection that
// ends before the answer.
json::object actionOf(Fault fault, RefusalKind refusal) {
  const json::object ok{{"code", 0}, {"message", "OK"}};
  switch (fault) {
    case Fault::Refused:
    case Fault::Tls:
    case Fault::Closed:
      return {{"action", "close"}};
    case Fault::Truncated:
      return {{"action", "truncate"}};
    case Fault::Html500:
      return {{"action", "raw"},
              {"http_status", 500},
              {"content_type", "text/html"},
              {"body", "<html><body><h1>500 Internal Server Error</h1></body></html>"}};
    case Fault::Empty:
      return {{"action", "raw"}, {"body", ""}};
    case Fault::NotJson:
      return {{"action", "raw"}, {"body", "Service unavailable"}};
    case Fault::ListForObject: {
      json::object first{{"status", ok}};
      json::object answer{{"result", json::array{first}}};
      return {{"action", "reply"}, {"reply", json::array{answer}}};
    }
    case Fault::ObjectForList: {
      json::object first{{"status", ok}, {"data", json::object{}}};
      return {{"action", "reply"}, {"reply", json::object{{"result", first}}}};
    }
    case Fault::EmptyResult:
      return {{"action", "reply"}, {"reply", json::object{{"result", json::array{}}}}};
    case Fault::Refusal:
      break;
  }
  switch (refusal) {
    case RefusalKind::TokenError:
      return {{"action", "reply"},
              {"http_status", 401},
              {"reply", json::object{{"error", "invalid_grant"}}}};
    case RefusalKind::SessionError:
      return {{"action", "reply"},
              {"http_status", 401},
              {"reply", json::object{{"error", "invalid_token"}}}};
    case RefusalKind::Status:
      break;
  }
  return {{"code", -20}, {"message", "Internal failure"}};
}

enum class Command { List, ListWithSession, CloudList, Backup, Collect, Restore };

// What a run must end with: its status and up to three lines (each text
// follows a line's time stamp).
struct Outcome {
  int status = 0;
  std::array<const char*, 3> lines = {};
  bool lockHeld = false;  // the server refused the unlock itself
};

// Which requests the fault answers.
struct Match {
  const char* method;  // null: a cloud endpoint, matched by its path
  const char* target;  // the url, or the path of a cloud endpoint
  int times = 0;       // 0: every one
};

struct Exception {
  Fault fault = Fault::Refused;
  Outcome outcome = {-1, {}, false};  // status -1: unused
};

struct Call {
  const char* name;
  Command command;
  Match match;
  Outcome transport;    // refused, TLS failure, closed, truncated
  Outcome undecodable;  // HTML, empty, not JSON and both wrong shapes
  Outcome emptyResult;
  Outcome refusal;
  std::array<Exception, 3> exceptions = {};
  // Refused and TLS failures are real: this call opens the connection.
  bool opensConnection = false;
  // The server carries the call out before the fault answers (a refusal
  // stays a refusal), so what is checked is the client's reading.
  bool applied = false;
  RefusalKind refusalKind = RefusalKind::Status;
  // A url the run never sends, whatever the fault (null: none).
  const char* neverSent = nullptr;
};

Outcome expected(const Call& call, Fault fault) {
  for (const auto& exception : call.exceptions) {
    if (exception.outcome.status >= 0 && exception.fault == fault) return exception.outcome;
  }
  switch (fault) {
    case Fault::Refused:
    case Fault::Tls:
    case Fault::Closed:
    case Fault::Truncated:
      return call.transport;
    case Fault::EmptyResult:
      return call.emptyResult;
    case Fault::Refusal:
      return call.refusal;
    default:
      return call.undecodable;
  }
}

// ---------------------------------------------------------------- the table

// Texts shared by many rows, joined to the rest as adjacent literals.
#define SEND_FAILED "send failed: Post \"https://127.0.0.1:"
#define FILL "Restore fails with: impossible to fill SDWAN template hq: "
#define ADD "Restore fails with: impossible to add SDWAN template hq:  "
#define UNLOCKED ADD "Workspace is not locked by this session "
#define RESTORED "Template hq associate with success"
#define COLLECTED "Saved SD-WAN config in: "
#define CHECK "Cannot check session *****: "
#define NO_PERMISSION "Cannot retrieve adoms : error status -11 : No permission for the resource"
#define PROBE "IsWorkspaceMode cannot state, returning false: "
#define NOT_SAVED "Backup summary: selected 2, saved 0, not connected 0, failed 2,"
#define UNSELECTED \
  "Cannot back up the devices of ADOM root: retrieving devices in adom 'root' failed"
#define MEMBERS "/pm/config/adom/branch/wanprof/hq/system/sdwan/members"

constexpr Outcome fails(const char* a, const char* b = nullptr, const char* c = nullptr) {
  return {1, {a, b, c}, false};
}
constexpr Outcome succeeds(const char* a = nullptr, const char* b = nullptr) {
  return {0, {a, b, nullptr}, false};
}
constexpr Outcome heldLock(const char* a, const char* b) { return {1, {a, b, nullptr}, true}; }

// A query of the SD-WAN collection: `what` is the text before "error: ".
#define COLLECT_READ(name, url, what)                                                             \
  Call {                                                                                          \
    name, Command::Collect, {"get", url}, fails(what "error: cannot send request: " SEND_FAILED), \
        fails(what "error: unmarshal error: "), succeeds(COLLECTED),                              \
        fails(what "error: error status -20 : Internal failure")                                  \
  }

const Call kCalls[] = {
    // Connection set-up, the session and its end.
    {"Login",
     Command::List,
     {"exec", "sys/login/user"},
     fails("Failed to connect Post \"https://127.0.0.1:"),
     fails("Failed to connect failed to connect\n"),
     fails("Failed to connect failed to login\n"),
     fails("Failed to connect failed to login, please verify IP and credentials"),
     {Exception{Fault::ObjectForList, fails("Failed to connect failed to login\n")}},
     true},
    // A stored session that cannot be checked is followed by a login.
    {"SessionCheck",
     Command::ListWithSession,
     {"get", "/sys/status", 1},
     succeeds(CHECK "Post \"https://127.0.0.1:"),
     succeeds(CHECK "Failed to connect\n"),
     succeeds(CHECK "Failed to verify session\n"),
     succeeds(CHECK "Failed to verify session, code: -20"),
     {Exception{Fault::Refused, fails(CHECK "Post \"https://127.0.0.1:", "Failed to connect Post")},
      Exception{Fault::Tls, fails(CHECK "Post \"https://127.0.0.1:", "Failed to connect Post")},
      Exception{Fault::ObjectForList, succeeds(CHECK "Failed to verify session\n")}},
     true},
    // The logout's answer is not read.
    {"Logout",
     Command::List,
     {"exec", "sys/logout"},
     succeeds("Send failed: Post \"https://127.0.0.1:"),
     succeeds(),
     succeeds(),
     succeeds(),
     {},
     false,
     true},
    {"CloudToken",
     Command::CloudList,
     {nullptr, "/api/v1/oauth/token/"},
     fails("Failed to connect Post \"https://127.0.0.1:"),
     fails("Failed to connect syntax error\n"),
     // An answer with neither token nor error sends the token "<nil>",
     // which the server does not take.
     fails(NO_PERMISSION),
     fails("Failed to connect invalid_grant\n"),
     {Exception{Fault::Empty, fails("Failed to connect unexpected end of JSON input\n")},
      Exception{Fault::ListForObject,
                fails("Failed to connect json: cannot unmarshal array into value of type map")},
      Exception{Fault::ObjectForList, fails(NO_PERMISSION)}},
     true,
     false,
     RefusalKind::TokenError},
    {"CloudSession",
     Command::CloudList,
     {nullptr, "/p/nimbrel_jsonrpc_login/"},
     fails("Failed to connect Post \"https://127.0.0.1:"),
     fails("Failed to connect syntax error\n"),
     fails(NO_PERMISSION),
     fails(NO_PERMISSION),
     {Exception{Fault::Empty, fails("Failed to connect unexpected end of JSON input\n")},
      Exception{Fault::ListForObject,
                fails("Failed to connect json: cannot unmarshal array into value of type map")},
      Exception{Fault::ObjectForList, fails(NO_PERMISSION)}},
     false,
     false,
     RefusalKind::SessionError},

    // Queries. The backup reads the server's status for its log only.
    {"StatusOfBackup",
     Command::Backup,
     {"get", "/sys/status"},
     fails("fail to get Orvane informations, error: impossible to send request: " SEND_FAILED),
     fails("fail to get Orvane informations, error: cannot unmarshal response: "),
     succeeds("Backup summary: selected 2, saved 2,"),
     succeeds("Backup summary: selected 2, saved 2,")},
    {"StatusOfCollect",
     Command::Collect,
     {"get", "/sys/status"},
     fails("cannot retrieve ORV informations : cannot send request: " SEND_FAILED),
     fails("cannot retrieve ORV informations : unmarshal error: "),
     fails("cannot process ORV as the version is 0.0.0-build and not 6.4"),
     fails("cannot retrieve ORV informations : error status -20 : Internal failure")},
    // The restore writes only to a server of 7.0 or later.
    {"StatusOfRestore",
     Command::Restore,
     {"get", "/sys/status"},
     fails("Restore fails with: cannot retrieve ORV informations : cannot send "
           "request: " SEND_FAILED),
     fails("Restore fails with: cannot retrieve ORV informations : unmarshal error: "),
     fails("Cannot restore to this server: its version is 0.0.0 and the restore needs 7.0 or "
           "later"),
     fails("Restore fails with: cannot retrieve ORV informations : error status -20 : Internal "
           "failure")},
    {"AdomListOfBackup",
     Command::Backup,
     {"get", "/dvmdb/adom"},
     fails("List adom error : cannot send request: " SEND_FAILED),
     fails("List adom error : unmarshal error: "),
     succeeds("The ADOM list answer holds no result: no ADOM to back up"),
     fails("List adom error : error status -20 : Internal failure"),
     {},
     false,
     false,
     RefusalKind::Status,
     "/sys/proxy/json"},
    {"AdomListOfListing",
     Command::List,
     {"get", "/dvmdb/adom"},
     fails("Cannot retrieve adoms : cannot send request: " SEND_FAILED),
     fails("Cannot retrieve adoms : unmarshal error: "),
     succeeds(),
     fails("Cannot retrieve adoms : error status -20 : Internal failure")},
    {"AdomListOfCollect",
     Command::Collect,
     {"get", "/dvmdb/adom"},
     fails("cannot retrieve ADOMs : cannot send request: " SEND_FAILED),
     fails("cannot retrieve ADOMs : unmarshal error: "),
     succeeds(COLLECTED),
     fails("cannot retrieve ADOMs : error status -20 : Internal failure")},
    {"AdomInfo",
     Command::Restore,
     {"get", "/dvmdb/adom/branch"},
     fails(FILL "impossible to retrieve adom infos"),
     fails(FILL "impossible to retrieve adom infos"),
     fails(FILL "impossible to retrieve adom infos: the server has no adom branch"),
     fails(FILL "impossible to retrieve adom infos: the server has no adom branch")},
    {"DeviceListOfBackup",
     Command::Backup,
     {"get", "/dvmdb/adom/root/device"},
     fails("List device error : impossible to send request: " SEND_FAILED),
     fails(UNSELECTED),
     fails(UNSELECTED),
     fails("Cannot back up the devices of ADOM root: error status -20 : Internal failure"),
     {},
     false,
     false,
     RefusalKind::Status,
     "/sys/proxy/json"},
    // The listing reads the first result's device list; a JSON answer
    // without one lists no device of that ADOM.
    {"DeviceListOfListing",
     Command::List,
     {"get", "/dvmdb/adom/root/device"},
     fails("Cannot list the devices of ADOM root: impossible to send request: " SEND_FAILED),
     fails("Cannot list the devices of ADOM root: unmarshal error: the answer is not JSON"),
     succeeds(),
     fails("Cannot list the devices of ADOM root: error status -20 : Internal failure"),
     {Exception{Fault::ListForObject, succeeds()}, Exception{Fault::ObjectForList, succeeds()}}},
    {"DeviceStatus",
     Command::Collect,
     {"get", "/dvmdb/device/FW1"},
     fails("fail get device status, error: cannot send request: " SEND_FAILED),
     fails("fail get device status, error: unmarshal error: "),
     succeeds(COLLECTED),
     succeeds(COLLECTED)},
    {"ProxyBackup",
     Command::Backup,
     {"exec", "/sys/proxy/json"},
     fails("error to backup configuration error: Post \"https://127.0.0.1:",
           "Device FW1 (root) config file not retrieved", NOT_SAVED),
     fails("Device FW1 (root) config file not retrieved", NOT_SAVED),
     fails("Device FW1 (root) config file not retrieved", NOT_SAVED),
     fails("Device FW1 (root) config file not retrieved", NOT_SAVED)},

    // The four reads of the SD-WAN collection.
    COLLECT_READ("SdwanProfiles", "/pm/wanprof/adom/branch", "fail to get SD-WAN profiles, "),
    COLLECT_READ("SdwanProfileMembers", "/pm/config/adom/branch/wanprof/hq/system/sdwan",
                 "fail to get SD-WAN profile detail (not 6.2) for ADOM: branch, "),
    COLLECT_READ("SdwanNormalizedInterfaces",
                 "/pm/config/adom/branch/obj/dynamic/virtual-wan-link/members",
                 "fail to get SD-WAN normalized interfaces for ADOM: branch, "),
    {"SdwanInterfaceMapping",
     Command::Collect,
     {"get", "/pm/config/adom/branch/obj/dynamic/interface/"},
     fails("fail to get SD-WAN mapping for ADOM: branch, error: cannot send request: " SEND_FAILED),
     fails("fail to get SD-WAN mapping for ADOM: branch, error: unmarshal error: "),
     succeeds("Cannot get physical mapping for interface \"wan1\" on platform \"VX-60F\"",
              COLLECTED),
     fails("fail to get SD-WAN mapping for ADOM: branch, error: error status -20 : Internal "
           "failure")},

    // Workspace: a probe that fails reads as "no workspace mode", so the
    // writes go unlocked and the server refuses them; lock, commit and
    // unlock failures do not stop the restore.
    {"WorkspaceProbe",
     Command::Restore,
     {"exec", "/dvmdb/adom/root/workspace/unlock/"},
     fails(PROBE SEND_FAILED, UNLOCKED),
     fails(PROBE, UNLOCKED),
     fails(PROBE "the answer holds no result", UNLOCKED),
     // A refusal that does not call the request invalid means the server
     // knows workspaces.
     succeeds(RESTORED)},
    {"WorkspaceLock",
     Command::Restore,
     {"exec", "/dvmdb/adom/branch/workspace/lock/"},
     fails(UNLOCKED),
     fails(UNLOCKED),
     fails(UNLOCKED),
     fails(UNLOCKED)},
    // A commit or unlock that fails leaves writes uncommitted or the ADOM
    // locked: the run fails, and the unlocks are still sent.
    {"WorkspaceCommit",
     Command::Restore,
     {"exec", "/dvmdb/adom/branch/workspace/commit/", 1},
     fails("cannot send commit request: " SEND_FAILED),
     fails("cannot unmarshal commit response: "),
     fails("cannot commit adom branch: the answer holds no result"),
     fails("cannot commit adom branch: Internal failure (code -20)")},
    {"WorkspaceUnlock",
     Command::Restore,
     {"exec", "/dvmdb/adom/branch/workspace/unlock/"},
     fails(RESTORED, "cannot send unlock request: " SEND_FAILED),
     fails(RESTORED, "cannot unmarshal unlock response: "),
     fails(RESTORED, "cannot unlock adom branch: the answer holds no result"),
     heldLock(RESTORED, "cannot unlock adom branch: Internal failure (code -20)"),
     {},
     false,
     true},

    // Metafields: a listing that fails counts as none declared.
    {"MetafieldList",
     Command::Restore,
     {"get", "/dvmdb/_meta_fields/vdom"},
     succeeds(RESTORED),
     succeeds(RESTORED),
     succeeds(RESTORED),
     succeeds(RESTORED)},
    {"MetafieldAdd",
     Command::Restore,
     {"add", "/dvmdb/_meta_fields/vdom", 1},
     fails(
         FILL
         "error creating Metafield: impossible to create variable 1_hq underlay 1if: " SEND_FAILED),
     fails(FILL "error creating Metafield: cannot unmarshal response: "),
     fails(FILL "error creating Metafield: no result in the answer"),
     fails(FILL "error creating Metafield: error for 1_hq underlay 1if: {Data:<nil> "
                "Status:{Code:-20 Message:Internal failure} Url:/dvmdb/_meta_fields/vdom}")},
    {"MetafieldSet",
     Command::Restore,
     {"set", "/dvmdb/adom/branch/device/FW1/vdom/root", 1},
     fails(FILL "impossible to set variable 1_hq underlay 1if: " SEND_FAILED),
     fails(FILL "cannot unmarshal response: "),
     fails(FILL "no result in the answer"),
     fails(FILL "Internal failure ")},

    // Template and member writes.
    {"TemplateAdd",
     Command::Restore,
     {"add", "/pm/wanprof/adom/branch"},
     fails(ADD "impossible to send request: " SEND_FAILED),
     fails(ADD "cannot unmarshal response: "),
     fails(ADD "no result in the answer "),
     fails(ADD "Internal failure ")},
    {"MemberList",
     Command::Restore,
     {"get", MEMBERS "/"},
     fails(FILL "impossible to get Interfaces: impossible to get interfaces details: " SEND_FAILED),
     fails(FILL "impossible to get Interfaces: cannot unmarshal response: "),
     fails(FILL "impossible to get Interfaces: no result in the answer"),
     fails(FILL "impossible to get Interfaces: Internal failure ")},
    {"MemberDelete",
     Command::Restore,
     {"delete", MEMBERS "/4"},
     fails(FILL "impossible to get interfaces details: " SEND_FAILED),
     fails(FILL "cannot unmarshal response: "),
     fails(FILL "no result in the answer"),
     fails(FILL "delete all interface fails Internal failure ")},
    {"MemberAdd",
     Command::Restore,
     {"add", MEMBERS},
     fails(FILL "impossible to add member interface: " SEND_FAILED),
     fails(FILL "cannot unmarshal response: "),
     fails(FILL "no result in the answer"),
     fails(FILL "impossible to add member interface: Internal failure ")},
    {"Assignment",
     Command::Restore,
     {"update", "/pm/wanprof/adom/branch/hq"},
     fails(FILL "impossible to associate template hq: impossible to send association "
                "request: " SEND_FAILED),
     fails(FILL "impossible to associate template hq: cannot unmarshal response: "),
     fails(FILL "impossible to associate template hq: no result in the answer"),
     fails(FILL "impossible to associate template hq: template hq update error: Internal "
                "failure ")},
};

#undef COLLECT_READ
#undef MEMBERS
#undef UNSELECTED
#undef NOT_SAVED
#undef PROBE
#undef NO_PERMISSION
#undef CHECK
#undef COLLECTED
#undef RESTORED
#undef UNLOCKED
#undef ADD
#undef FILL
#undef SEND_FAILED

// ---------------------------------------------------------------- fleets

json::object device(std::string_view name, std::string_view platform = "VX-100F") {
  json::object record = deviceRecord(name);
  record["platform_str"] = platform;
  return record;
}

Fleet inventoryFleet() {
  Fleet fleet;
  fleet.adom("root");
  fleet.device("root", device("FW1"));
  fleet.device("root", device("FW2"));
  return fleet;
}

// A 6.4 server with one ADOM, one profile, one member and its interface.
Fleet collectFleet() {
  Fleet fleet;
  auto& server = fleet.value()["server"].as_object();
  server["Major"] = 6;
  server["Minor"] = 4;
  fleet.adom("branch", {{"os_ver", "6.0"}, {"mr", 4}});
  fleet.device("branch", device("FW1", "VX-60F"));
  fleet.set("sdwan64", json::parse(R"({"branch": {
      "profiles": [{"name": "hq", "scope member": [{"name": "FW1", "vdom": "root"}],
                    "members": [{"seq-num": 1, "zone": ["underlay"],
                                 "_dynamic-member": ["wan1-member"], "cost": 0,
                                 "status": "enable"}]}],
      "normalized": [{"name": "wan1-member", "interface": ["wan1"], "cost": 5, "priority": 1,
                      "volume-ratio": 1, "weight": 10, "gateway": "192.0.2.1", "gateway6": "",
                      "source": "", "source6": "", "status": "enable",
                      "dynamic_mapping": [{"_scope": [{"name": "FW1", "vdom": "root"}],
                                           "cost": 7, "gateway": "198.51.100.1"}]}],
      "interfaces": [{"name": "wan1", "defmap-intf": "port1",
                      "dynamic_mapping": [{"_scope": [{"name": "FW1", "vdom": "root"}],
                                           "local-intf": ["port9"]}]}]}})"));
  return fleet;
}

// A 7.0 server in workspace mode whose template "hq" holds one old member:
// a restore locks, adds, commits, reads the ADOM, lists and deletes the old
// member, declares and sets variables, adds the member, assigns, commits
// and unlocks.
Fleet restoreFleet() {
  Fleet fleet;
  fleet.adom("root");
  fleet.adom("branch", {{"os_ver", "6.0"}, {"mr", 4}});
  fleet.device("branch", device("FW1"));
  fleet.set("sdwan70", json::parse(R"({"workspace": true, "templates": {"branch": [
      {"name": "hq", "description": "", "type": "wanprof", "scope member": [],
       "members": [{"interface": ["old"], "seq-num": 4}], "_next_seq": 5}]}})"));
  return fleet;
}

Fleet fleetFor(Command command) {
  switch (command) {
    case Command::Collect:
      return collectFleet();
    case Command::Restore:
      return restoreFleet();
    default:
      return inventoryFleet();
  }
}

// One template whose member has a device value other than the default.
void writeDocument(const fs::path& file) {
  orvlib::SDWANTemplateInterfaceParameters defaults;
  defaults.Default = true;
  defaults.Cost = 5;
  defaults.Gateway = "192.0.2.1";
  defaults.Status = "enable";
  orvlib::SDWANTemplateInterfaceParameters fw1 = defaults;
  fw1.Default = false;
  fw1.Device = "FW1";
  fw1.Vdom = "root";
  fw1.Cost = 7;
  fw1.Gateway = "198.51.100.1";
  orvlib::SDWANTemplateInterface iface;
  iface.Member = "wan1-member";
  iface.Normalized = "wan1";
  iface.Physical.push_back({"FW1", "root", "device", "port9"});
  iface.Parameters = {defaults, fw1};
  orvlib::SDWANTemplate tmpl;
  tmpl.Adom = "branch";
  tmpl.Version = "6.4";
  tmpl.Name = "hq";
  tmpl.Zone.push_back({"underlay", {iface}});
  orvlib::SDWANData document;
  document.Version = 1;
  document.Template = {tmpl};
  writeFile(file, orvlib::encodeSDWANData(document));
}

// ---------------------------------------------------------------- the runs

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

Strings commandArgs(Command command, const fs::path& cell, const fs::path& shared) {
  switch (command) {
    case Command::List:
    case Command::CloudList:
      return {"listDevices"};
    case Command::ListWithSession:
      return {"-session", (shared / "session").string(), "listDevices"};
    case Command::Backup:
      return {"getConfigs", "-directory", cell.string()};
    case Command::Collect:
      return {"workaroundSDWAN70", "-collect", "-file", (cell / "sdwan.xml").string()};
    case Command::Restore:
      return {"workaroundSDWAN70", "-restore", "-file", (shared / "sdwan.xml").string()};
  }
  return {};
}

// gtest names a failing parameter by this.
void PrintTo(const Call& call, std::ostream* out) { *out << call.name; }

bool connectionLevel(Fault fault) { return fault == Fault::Refused || fault == Fault::Tls; }

class FaultMatrixTest : public ::testing::TestWithParam<Call> {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimServer>(fleetFor(GetParam().command));
    if (GetParam().command == Command::Restore) writeDocument(shared_ / "sdwan.xml");
    if (GetParam().command == Command::ListWithSession) {
      // The session file every case starts from.
      auto run = runZuvedur(
          withLogin(*sim_, commandArgs(Command::ListWithSession, shared_.path(), shared_.path())));
      ASSERT_EQ(run.status, 0) << run.err;
    }
  }

  // The port the failing exchange goes to.
  int portFor(Fault fault) {
    if (!GetParam().opensConnection || !connectionLevel(fault)) return sim_->port();
    if (fault == Fault::Refused) return refusing_.port();
    if (!wrongHost_) {
      wrongHost_ =
          std::make_unique<SimServer>(Fleet{}, SimOptions{tls().wrongHostCert, tls().wrongHostKey});
    }
    return wrongHost_->port();
  }

  // Sets the fault on the running simulator, with a fresh fleet each time
  // so that no write of an earlier case stays.
  void install(Fault fault) {
    const Call& call = GetParam();
    json::object entry = actionOf(fault, call.refusalKind);
    if (call.match.method != nullptr) {
      entry["method"] = call.match.method;
      entry["url"] = call.match.target;
    } else {
      entry["path"] = call.match.target;
    }
    if (call.match.times > 0) entry["times"] = call.match.times;
    if (call.applied && fault != Fault::Refusal) entry["apply"] = true;
    Fleet fleet = fleetFor(call.command);
    fleet.fault(entry);
    sim_->replaceFleet(fleet.value());
    sim_->clearRequests();
  }

  RunResult run(Fault fault, const fs::path& cell) {
    const Call& call = GetParam();
    const int port = portFor(fault);
    RunOptions options;
    options.cwd = cell;
    int serverPort = sim_->port();
    if (call.command == Command::CloudList) {
      // The token issuer is the one that cannot be reached.
      options.env = {{"ZUVEDUR_CLOUD_HOST_PATTERN", "127.0.0.1"},
                     {"ZUVEDUR_CLOUD_TOKEN_HOST", "127.0.0.1:" + std::to_string(port)}};
    } else {
      serverPort = port;
    }
    Strings args = {"-host", "127.0.0.1",        "-port",     std::to_string(serverPort),
                    "-user", std::string(kUser), "-password", std::string(kPassword)};
    for (auto& arg : commandArgs(call.command, cell, shared_.path())) args.push_back(arg);
    return runZuvedur(args, options);
  }

  std::unique_ptr<SimServer> sim_;
  std::unique_ptr<SimServer> wrongHost_;
  RefusingPort refusing_;
  TempDir shared_;
};

// How many requests the fault answered.
std::int64_t faultHits(const json::object& state) {
  const auto& faults = state.at("fleet").at("faults").as_array();
  const auto* hits = faults.at(0).as_object().if_contains("hits");
  return hits ? hits->to_number<std::int64_t>() : 0;
}

Strings heldLocks(const json::object& state) {
  Strings held;
  const auto* sdwan70 = state.at("fleet").as_object().if_contains("sdwan70");
  const auto* locks = sdwan70 ? sdwan70->as_object().if_contains("locks") : nullptr;
  if (!locks) return held;
  for (const auto& [adom, lock] : locks->as_object()) {
    const auto* depth = lock.as_object().if_contains("depth");  // none: never locked
    if (depth && depth->to_number<std::int64_t>() > 0) held.emplace_back(adom);
  }
  return held;
}

// What a run left where backups and the collection are written.
Strings filesIn(const fs::path& dir) {
  Strings names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST_P(FaultMatrixTest, EndsWithTheCallsOwnError) {
  const Call& call = GetParam();
  for (Fault fault : kFaults) {
    // Over a connection made already, a refused or TLS-failed connection
    // is the connection ending before the answer: that case covers it.
    if (!call.opensConnection && connectionLevel(fault)) continue;
    SCOPED_TRACE(nameOf(fault));
    const Outcome want = expected(call, fault);
    install(fault);
    TempDir cell;
    const RunResult result = run(fault, cell.path());

    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, want.status) << result.err;
    for (const char* line : want.lines) {
      if (line == nullptr) continue;
      EXPECT_NE(result.err.find(std::string("] ") + line), std::string::npos) << line << "\n"
                                                                              << result.err;
    }
    if (call.opensConnection && connectionLevel(fault)) {
      // The address that could not be reached is named.
      EXPECT_NE(result.err.find("127.0.0.1:" + std::to_string(portFor(fault))), std::string::npos)
          << result.err;
    }
    EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;

    // A failed run writes nothing; a good one leaves no temporary file.
    for (const auto& name : filesIn(cell.path())) {
      EXPECT_EQ(result.status, 0) << "left " << name;
      EXPECT_FALSE(name.starts_with(".")) << "left " << name;
    }
    const json::object& state = sim_->state();
    if (!call.opensConnection || !connectionLevel(fault)) {
      EXPECT_EQ(faultHits(state), 1) << "the failed request was sent again";
    }
    EXPECT_LE(sim_->requests("sys/logout").size(), 1u) << "the logout was sent again";
    if (call.neverSent != nullptr) {
      EXPECT_TRUE(sim_->requests(call.neverSent).empty()) << call.neverSent << " was sent";
    }
    EXPECT_EQ(heldLocks(state), want.lockHeld ? Strings{"branch"} : Strings{});
    if (call.command != Command::ListWithSession) {
      // Logged out after every failure; a refused logout leaves its session.
      const bool refusedLogout = std::string_view(call.name) == "Logout" && fault == Fault::Refusal;
      EXPECT_EQ(state.at("sessions").as_array().size(), refusedLogout ? 1u : 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultMatrixTest, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
