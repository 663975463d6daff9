#include "orv-cli/sdwan/sdwan_restore.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include "orv-cli/sdwan/sdwan_migration.hpp"
#include "orvanelib/inventory/queries.hpp"
#include "orvanelib/sdwan/metafields.hpp"
#include "orvanelib/sdwan/sdwan_document.hpp"
#include "orvanelib/sdwan/sdwan_fill.hpp"
#include "orvanelib/sdwan/sdwan_writes.hpp"
#include "orvanelib/sdwan/workspace.hpp"
#include "orvanelib/transport/liblog.hpp"
#include "util/file.hpp"
#include "util/interrupt.hpp"
#include "util/progress.hpp"

namespace orvcli {

namespace {

using orvlib::log;

// The system's reason text in the lower-case form of Go's os errors.
std::string reason(const util::Error& error) {
  std::string text = error.text;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Reads the whole document file: "error opening the XML conf file: %s" or
// "error reading file: %s".
util::Result<std::string> readDocument(const std::string& filename) {
  // A FIFO or a device is refused at once, not waited on.
  auto file = util::openRegularFile(filename);
  if (!file) {
    return util::errorf("error opening the XML conf file: %s",
                        util::goSprintf("open %s: %s", filename, reason(file.error())));
  }
  auto bytes = util::readAll(file->file);
  if (!bytes) {
    return util::errorf("error reading file: %s",
                        util::goSprintf("read %s: %s", filename, reason(bytes.error())));
  }
  return bytes;
}

struct RestoreRun {
  orvlib::OrvaneClient& client;
  const std::string& adom;
  const std::string& filename;
  const std::string& templateName;
  bool noDefaultMeta;
  bool noIpv6;
  bool dryRun;
  bool workspace;
  orvlib::MetafieldColletcion collection;
  int callCount = 0;
  std::vector<std::string> pendingUnlocks;   // ADOMs, in locking order
  std::vector<std::optional<bool>> layouts;  // read for the plan, by template index
  bool stepFailed = false;                   // a commit or unlock failed (logged)
};

// Whether a refused lock is the server saying the ADOM is locked already.
// The server gives that refusal no code of its own, so its message tells.
bool heldElsewhere(const util::Error& refusal) {
  if (!refusal.serverCode) return false;
  std::string text = refusal.text;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("locked by") != std::string::npos;
}

// Takes the ADOM's lock for the writes. An ADOM another session holds ends
// the restore with what the user can do about it; any other failure is not
// examined: a server that refuses the lock refuses the writes too, and that
// error is the one the user needs to see.
util::Result<void> lockAdom(RestoreRun& run, const std::string& adom) {
  auto locked = orvlib::adomLocker(run.client, adom, "lock");
  if (!locked && heldElsewhere(locked.error())) {
    return util::errorf(
        "%s (code %d): ADOM %s is locked by another session (for example that of an earlier "
        "run that was killed); the lock goes when that session ends or an administrator "
        "unlocks it; a rerun with -session and the session file of the run that took the lock "
        "reuses the session that holds it",
        locked.error().text, *locked.error().serverCode, adom);
  }
  run.pendingUnlocks.push_back(adom);
  return {};
}

// A commit or unlock that fails leaves the writes uncommitted or the ADOM
// locked, which the user must hear of: one ERROR, and the run fails.
bool workspaceStep(RestoreRun& run, const std::string& adom, const std::string& operation) {
  auto done = orvlib::adomLocker(run.client, adom, operation);
  if (done) return true;
  if (done.error().serverCode) {
    log().error("%s (code %d)", done.error().text, *done.error().serverCode);
  } else {
    log().error("%s", done.error().text);
  }
  run.stepFailed = true;
  return false;
}

// The fill; the ADOM's layout is not asked again when the plan has read it.
util::Result<void> fillTemplate(RestoreRun& run, const orvlib::SDWANTemplate& tmpl,
                                std::size_t index) {
  if (index < run.layouts.size() && run.layouts[index]) {
    orvlib::SDWANServerWriter writer(run.client);
    return orvlib::sdwanFillTemplateIn(writer, tmpl, *run.layouts[index], run.noDefaultMeta,
                                       run.noIpv6, run.dryRun, run.callCount, run.collection);
  }
  return orvlib::sdwanFillTemplate(run.client, tmpl, run.noDefaultMeta, run.noIpv6, run.dryRun,
                                   run.callCount, run.collection);
}

// How many templates of the document the run restores.
std::size_t selectedTemplates(const RestoreRun& run, const orvlib::SDWANData& document) {
  return static_cast<std::size_t>(
      std::count_if(document.Template.begin(), document.Template.end(), [&](const auto& tmpl) {
        return (run.adom.empty() || run.adom == tmpl.Adom) &&
               (run.templateName.empty() || run.templateName == tmpl.Name);
      }));
}

util::Result<void> restoreTemplates(RestoreRun& run, const orvlib::SDWANData& document) {
  const bool writing = run.workspace && !run.dryRun;
  bool found = false;
  std::size_t restored = 0;
  util::ProgressLine progress(log(), "templates", selectedTemplates(run, document));
  for (std::size_t index = 0; index < document.Template.size(); ++index) {
    const auto& tmpl = document.Template[index];
    if (!run.adom.empty() && run.adom != tmpl.Adom) continue;
    if (util::interruptRequested())
      return util::errorf("interrupted by %s", util::interruptSignalName());
    if (writing) {
      if (auto locked = lockAdom(run, tmpl.Adom); !locked) return locked;
    }
    if (!run.templateName.empty() && run.templateName != tmpl.Name) continue;
    if (!run.dryRun) {
      if (auto added = orvlib::SDWANAddTemplate(run.client, tmpl.Name, tmpl.Adom); !added) {
        return util::errorf("impossible to add SDWAN template %s:  %s ", tmpl.Name, added.error());
      }
    }
    if (writing && !workspaceStep(run, tmpl.Adom, "commit")) return {};
    if (!run.dryRun) {
      log().info("Retrieving information and restoring template %s for adom %s", tmpl.Name,
                 tmpl.Adom);
      if (run.noIpv6) log().info("IPv6 will not be restored for template %s", tmpl.Name);
      if (run.noDefaultMeta)
        log().info("Default values will not be restored for template %s", tmpl.Name);
    }
    if (auto filled = fillTemplate(run, tmpl, index); !filled) {
      return util::errorf("impossible to fill SDWAN template %s: %s ", tmpl.Name, filled.error());
    }
    if (writing && !workspaceStep(run, tmpl.Adom, "commit")) return {};
    found = true;
    progress.update(++restored);
  }
  if (run.dryRun) log().info("Maximum number of generated metafields %d", run.callCount);
  if (!found)
    return util::errorf("template %s not found in file %s", run.templateName, run.filename);
  return {};
}

}  // namespace

util::Result<bool> checkRestoreTarget(orvlib::OrvaneClient& client) {
  auto status = orvlib::GetORVStatus(client);
  if (!status) return util::errorf("cannot retrieve ORV informations : %s", status.error());
  const auto& server = status->Result[0].Data;
  if (server.Major >= 7) return true;
  log().error(
      "Cannot restore to this server: its version is %d.%d.%d and the restore needs %s or "
      "later",
      server.Major, server.Minor, server.Patch, "7.0");
  return false;
}

util::Result<RestoreEnd> restoreSdWAN(orvlib::OrvaneClient& client, const std::string& adom,
                                      const std::string& filename, const std::string& templateName,
                                      bool noDefaultMeta, bool noIpv6, bool dryRun,
                                      const std::string& planFile) {
  auto bytes = readDocument(filename);
  if (!bytes) return std::unexpected(bytes.error());
  auto document = orvlib::decodeSDWANData(*bytes);
  if (!document) return util::errorf("error unmarshaling file: %s", document.error());

  // The locks of a restore belong to its session: when the server ends it,
  // the restore stops rather than carry on under a new one.
  if (client.Config.Auth != nullptr) client.Config.Auth->RenewEndedSession = false;
  auto target = checkRestoreTarget(client);
  if (!target) return std::unexpected(target.error());
  if (!*target) return RestoreEnd::Failed;

  const bool workspace = orvlib::isWorkspaceMode(client, "root");
  log().debug("Environment in Workspace mode : %v", workspace);

  RestoreRun run{client, adom, filename, templateName, noDefaultMeta, noIpv6, dryRun, workspace, {},
                 0,      {},   {}};
  run.collection.newMFC();
  std::set<std::string> serverNames;  // for the plan, which reads them in a dry run too
  if (!dryRun || !planFile.empty()) {
    // A failed listing is treated as an empty one: the names then get
    // declared again and the server refuses the duplicates, which the fill
    // reports.
    auto metafields = orvlib::GetAllMetafields(client);
    if (metafields) {
      for (const auto& metafield : *metafields) serverNames.insert(metafield.Name);
    }
    if (dryRun) {
      // A dry run counts as if the server had no names.
    } else if (metafields && !metafields->empty()) {
      for (const auto& metafield : *metafields) {
        run.collection.addElement(adom, "", util::goSprintf("$(%s)", metafield.Name), "");
      }
    } else {
      log().debug("No metafield found");
    }
  }
  if (noDefaultMeta && noIpv6) {
    return util::fail("please use either -no-default-meta or -no-ipv6 but not both");
  }
  if (dryRun) {
    log().info(
        "This is a dry run used just to count the number of call to the API for metafield "
        "creation");
  }

  if (!planFile.empty()) {
    RestorePlanRequest request{planFile,      filename, adom,  templateName,
                               noDefaultMeta, noIpv6,   dryRun};
    if (auto planned = writeRestorePlan(client, *document, request, serverNames, run.layouts);
        !planned) {
      return std::unexpected(planned.error());
    }
  }

  auto result = restoreTemplates(run, *document);
  // Every lock taken is released, most recent first, whatever the outcome,
  // an interrupt included.
  {
    util::CleanupScope cleanup;
    for (auto it = run.pendingUnlocks.rbegin(); it != run.pendingUnlocks.rend(); ++it) {
      (void)workspaceStep(run, *it, "unlock");
    }
  }
  // The error of a step cut short by the interrupt is not the user's problem.
  if (util::interruptRequested()) return RestoreEnd::Interrupted;
  if (!result) return std::unexpected(result.error());
  return run.stepFailed ? RestoreEnd::Failed : RestoreEnd::Completed;
}

}  // namespace orvcli
