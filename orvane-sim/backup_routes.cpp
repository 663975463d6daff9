// The proxy facility as used for configuration backups: "exec" of
// "/sys/proxy/json" fetching /api/v2/monitor/system/config/backup/ from a list
// of devices. The answer is streamed, so that batches of large generated
// configurations never sit whole in memory.
#include <algorithm>

#include "configs.hpp"
#include "secrets.hpp"
#include "sim.hpp"

namespace sim {

namespace json = boost::json;

namespace {

constexpr std::string_view kBackupResource = "/api/v2/monitor/system/config/backup/?scope=global";

const json::object* simSettings(const json::object& device) {
  const auto* settings = device.if_contains("_sim");
  return settings != nullptr && settings->is_object() ? &settings->get_object() : nullptr;
}

const json::object* backupSettings(const State& state) {
  const auto* backup = state.fleet.if_contains("backup");
  return backup != nullptr && backup->is_object() ? &backup->get_object() : nullptr;
}

bool flagOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

json::object statusOf(std::int64_t code, std::string_view message) {
  return json::object{{"code", code}, {"message", message}};
}

// One piece of the answer: JSON text (shared with the answer cache), or a
// generated configuration written as the Base64 content of a JSON string.
struct Piece {
  AnswerCache::Text text;
  std::shared_ptr<const GeneratedConfig> config;
};

AnswerCache::Text textPiece(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Hands out the answer's pieces; a generated configuration is read from the
// shared body, wrapped on the way when lines are asked for (the line breaks
// then written as JSON escapes).
class BackupStream {
 public:
  BackupStream(std::vector<Piece> pieces, std::size_t wrap)
      : pieces_(std::move(pieces)), wrapper_(wrap, "\\n"), wrap_(wrap) {}

  std::string_view next() {
    while (index_ < pieces_.size()) {
      const Piece& piece = pieces_[index_];
      if (!piece.config) {
        ++index_;
        wrapper_.restart();  // each configuration starts a new line count
        if (!piece.text->empty()) return *piece.text;
        continue;
      }
      if (!reader_) reader_.emplace(*piece.config);
      std::string_view base64 = reader_->next();
      if (base64.empty()) {
        reader_.reset();
        ++index_;
        continue;
      }
      if (wrap_ == 0) return base64;
      wrapped_.clear();
      wrapper_.append(wrapped_, base64);
      return wrapped_;
    }
    return {};
  }

 private:
  std::vector<Piece> pieces_;
  std::size_t index_ = 0;
  std::optional<GeneratedConfig::Base64Reader> reader_;
  LineWrapper wrapper_;
  std::size_t wrap_;
  std::string wrapped_;
};

// The answer element of a device whose answer is fixed: a status, a stored
// answer, or a plain text answered in Base64 (wrapped like the generated
// ones). Nothing when the device is left out of the answer.
std::optional<json::object> fixedElement(const json::object& settings, std::string name,
                                         std::size_t wrap, std::uint64_t seed) {
  if (flagOf(settings, "backup_omit")) return std::nullopt;
  if (settings.contains("backup_target")) name = textOf(settings, "backup_target");
  if (const auto* status = settings.if_contains("backup_status")) {
    json::object element{{"target", name}, {"status", *status}};
    if (const auto* response = settings.if_contains("response")) element["response"] = *response;
    return element;
  }
  json::object element{{"target", name}, {"status", statusOf(0, "OK")}};
  if (const auto* config = settings.if_contains("config")) {
    element["response"] = *config;
  } else if (settings.contains("config_text")) {
    std::string wrapped;
    LineWrapper(wrap, "\n")
        .append(wrapped, base64Encode(reencryptSecrets(textOf(settings, "config_text"), seed)));
    element["response"] = std::move(wrapped);
  } else {
    element["status"] = statusOf(-1, "No configuration available");
  }
  return element;
}

// The seed of this export of a device (see reencryptSecrets): a new one per
// export unless the fleet keeps its secrets stable. Remembered, so that
// GET /_sim/config shows what was served last.
std::uint64_t exportSeed(State& state, const std::string& adom, const std::string& device) {
  const json::object* settings = backupSettings(state);
  const bool stable = settings != nullptr && textOf(*settings, "secrets") == "stable";
  const std::uint64_t seed = stable ? 0 : ++state.exports;
  state.exportSeeds[adom + "\n" + device] = seed;
  return seed;
}

// The answer element for one requested target, as pieces.
void answerTarget(State& state, const json::value& target, std::size_t wrap,
                  std::vector<Piece>& pieces) {
  // The device name is the rest of the target: names may contain "/".
  static const std::regex kTarget("/adom/([^/]+)/device/(.+)");
  std::string text =
      target.is_string() ? std::string(target.get_string()) : json::serialize(target);
  std::smatch match;
  json::object* device = nullptr;
  std::string name = text;
  if (std::regex_match(text, match, kTarget)) {
    name = match[2].str();
    if (auto* adom = findAdom(state, match[1].str())) device = findDevice(*adom, name);
  }
  auto fixed = [&](const json::object& element) {
    pieces.push_back({textPiece(json::serialize(element)), nullptr});
  };
  if (device == nullptr) {
    fixed({{"target", name}, {"status", statusOf(-3, "Object does not exist")}});
    return;
  }
  const json::object* settings = simSettings(*device);
  if (settings == nullptr) {
    fixed({{"target", name}, {"status", statusOf(-1, "No configuration available")}});
    return;
  }
  const std::uint64_t seed = exportSeed(state, match[1].str(), name);
  auto size = countOf(*settings, "config_size");
  bool generated = size && !settings->contains("config") && !settings->contains("config_text") &&
                   !settings->contains("backup_status") && !flagOf(*settings, "backup_omit");
  if (generated) {
    std::string answeredName =
        settings->contains("backup_target") ? textOf(*settings, "backup_target") : name;
    std::string head =
        json::serialize(json::object{{"target", answeredName}, {"status", statusOf(0, "OK")}});
    head.pop_back();  // reopen the object for the streamed "response"
    pieces.push_back({textPiece(head + ",\"response\":\""), nullptr});
    pieces.push_back({nullptr, std::make_shared<const GeneratedConfig>(
                                   name, textOf(*device, "platform_str"), *size, seed)});
    pieces.push_back({textPiece("\"}"), nullptr});
    return;
  }
  auto build = [&] {
    auto object = fixedElement(*settings, name, wrap, seed);
    return object ? json::serialize(*object) : std::string();  // empty: left out
  };
  // Built once per device until the fleet changes, unless its secrets are
  // encrypted afresh for this export.
  const bool fresh = seed != 0 && settings->contains("config_text") &&
                     holdsSecrets(textOf(*settings, "config_text"));
  std::string key = "backup\n" + match[1].str() + "\n" + name + "\n" + std::to_string(wrap);
  auto element = fresh ? textPiece(build()) : state.cache.get(key, build);
  if (!element->empty()) pieces.push_back({element, nullptr});
}

}  // namespace

std::optional<std::string> deviceConfigText(const json::object& device, std::uint64_t seed) {
  const json::object* settings = simSettings(device);
  if (settings == nullptr) return std::nullopt;
  if (const auto* config = settings->if_contains("config"); config && config->is_string()) {
    std::string_view text = config->get_string();
    if (text.starts_with("#")) return std::string(text);
    return base64Decode(text);
  }
  if (settings->contains("config_text")) {
    return reencryptSecrets(textOf(*settings, "config_text"), seed);
  }
  if (auto size = countOf(*settings, "config_size")) {
    return GeneratedConfig(textOf(device, "name"), textOf(device, "platform_str"), *size, seed)
        .text();
  }
  return std::nullopt;
}

void registerBackupRoutes(Router& router) {
  router.add(
      "exec", "/sys/proxy/json",
      [](State& state, const Call& call, const std::smatch&) -> std::optional<Answer> {
        if (!call.data.is_object() || textOf(call.data, "action") != "get" ||
            textOf(call.data, "resource") != kBackupResource) {
          return answer(-10, "Unsupported proxy request", call.url);
        }
        const json::object* settings = backupSettings(state);
        std::size_t wrap = settings ? countOf(*settings, "wrap_base64").value_or(0) : 0;
        std::string order = settings ? textOf(*settings, "order") : std::string();

        json::array targets;
        if (const auto* t = call.data.get_object().if_contains("target"); t && t->is_array()) {
          targets = t->get_array();
        }
        if (order == "reversed") std::reverse(targets.begin(), targets.end());

        std::vector<Piece> elements;  // one or three pieces per answered target
        std::vector<bool> starts;     // per piece: whether an element begins there
        for (const auto& target : targets) {
          std::size_t before = elements.size();
          answerTarget(state, target, wrap, elements);
          starts.resize(elements.size(), false);
          if (elements.size() != before) starts[before] = true;
        }
        if (settings != nullptr) {
          if (const auto* extra = settings->if_contains("extra"); extra && extra->is_array()) {
            for (const auto& element : extra->get_array()) {
              elements.push_back({textPiece(json::serialize(element)), nullptr});
              starts.push_back(true);
            }
          }
        }

        std::string head = json::serialize(ok(call.url, json::array{}));
        // head ends with `"data":[]}]}`: cut before "]}]}" to insert the elements.
        std::vector<Piece> pieces{{textPiece(head.substr(0, head.size() - 4)), nullptr}};
        auto comma = textPiece(",");
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i != 0 && starts[i]) pieces.push_back({comma, nullptr});
          pieces.push_back(std::move(elements[i]));
        }
        pieces.push_back({textPiece("]}]}"), nullptr});

        auto stream = std::make_shared<BackupStream>(std::move(pieces), wrap);
        StreamedBody body;
        body.next = [stream] { return stream->next(); };
        // A real server fetches each device's configuration before it answers.
        const auto perDevice = settings ? countOf(*settings, "delay_ms_per_device") : std::nullopt;
        body.delay = std::chrono::milliseconds(perDevice.value_or(0) * targets.size());
        return body;
      });
}

}  // namespace sim
