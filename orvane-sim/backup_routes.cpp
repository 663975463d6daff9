// The proxy facility as used for configuration backups: "exec" of
// "/sys/proxy/json" fetching /api/v2/monitor/system/config/backup/ from a list
// of devices. The answer is streamed, so that batches of large generated
// configurations never sit whole in memory.
#include <cstdio>

#include "sim.hpp"

namespace sim {

namespace json = boost::json;

namespace {

constexpr std::string_view kBackupResource = "/api/v2/monitor/system/config/backup/?scope=global";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Lenient: skips characters outside the alphabet, stops at padding.
std::string base64Decode(std::string_view in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* pos = std::char_traits<char>::find(kAlphabet, 64, c);
    if (pos == nullptr) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(pos - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// A deterministic configuration of exactly `size` bytes for one device,
// produced line by line on demand.
class ConfigGenerator {
 public:
  ConfigGenerator(std::string name, std::string platform, std::size_t size)
      : name_(std::move(name)),
        platform_(platform.empty() ? "VX-100F" : std::move(platform)),
        size_(size) {}

  // Appends up to `max` further bytes to `out`; returns false at the end.
  bool read(std::string& out, std::size_t max) {
    if (produced_ >= size_) return false;
    while (pending_.size() < max && produced_ + pending_.size() < size_) pending_ += nextLine();
    std::size_t n = std::min({max, pending_.size(), size_ - produced_});
    out.append(pending_, 0, n);
    pending_.erase(0, n);
    produced_ += n;
    return true;
  }

 private:
  std::string nextLine() {
    char line[512];
    if (index_ == 0) {
      std::snprintf(line, sizeof line,
                    "#config-version=%s-7.0.12-FW-build0523-230919:opmode=0:vdom=1:user=admin\n"
                    "#conf_file_ver=%zu\n#buildno=0523\n#global_vdom=1\n"
                    "config system global\n    set hostname \"%s\"\nend\n"
                    "config firewall address\n",
                    platform_.c_str(), size_, name_.c_str());
    } else {
      std::size_t i = index_ - 1;
      std::snprintf(line, sizeof line,
                    "    edit \"net-%07zu\"\n        set subnet 10.%zu.%zu.0 255.255.255.0\n"
                    "        set comment \"%s object %zu\"\n    next\n",
                    i, (i >> 8) & 255, i & 255, name_.c_str(), i);
    }
    ++index_;
    return line;
  }

  std::string name_;
  std::string platform_;
  std::size_t size_;
  std::size_t produced_ = 0;
  std::size_t index_ = 0;
  std::string pending_;
};

const json::object* simSettings(const json::object& device) {
  const auto* settings = device.if_contains("_sim");
  return settings != nullptr && settings->is_object() ? &settings->get_object() : nullptr;
}

std::string textOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::optional<std::size_t> sizeOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  return std::nullopt;
}

// Inserts a line break every `wrap` characters of Base64, continuing the
// count across calls; never after the last character. `lineBreak` is "\\n"
// (the escape) when the text is written straight into a JSON body, a real
// line feed when the JSON writer escapes it later.
class Wrapper {
 public:
  explicit Wrapper(std::size_t wrap, std::string_view lineBreak = "\\n")
      : wrap_(wrap), lineBreak_(lineBreak) {}
  void append(std::string& out, std::string_view base64) {
    for (char c : base64) {
      if (wrap_ != 0 && column_ == wrap_) {
        out += lineBreak_;
        column_ = 0;
      }
      out += c;
      ++column_;
    }
  }

 private:
  std::size_t wrap_;
  std::string_view lineBreak_;
  std::size_t column_ = 0;
};

// One piece of the answer: fixed JSON text, or a generated configuration
// written as the Base64 content of a JSON text.
struct Piece {
  std::string text;
  std::shared_ptr<ConfigGenerator> generator;
};

class BackupStream {
 public:
  BackupStream(std::vector<Piece> pieces, std::size_t wrap)
      : pieces_(std::move(pieces)), wrap_(wrap), wrapper_(wrap) {}

  bool next(std::string& out) {
    while (index_ < pieces_.size()) {
      Piece& piece = pieces_[index_];
      if (!piece.generator) {
        ++index_;
        out = std::move(piece.text);
        wrapper_ = Wrapper(wrap_);  // each configuration starts a new line count
        return true;
      }
      // A multiple of 3 (and of 57, one 76-character line) so that no
      // padding lands inside the text.
      std::string raw;
      if (piece.generator->read(raw, 57 * 1024)) {
        wrapper_.append(out, base64Encode(raw));
        return true;
      }
      ++index_;
    }
    return false;
  }

 private:
  std::vector<Piece> pieces_;
  std::size_t index_ = 0;
  std::size_t wrap_;
  Wrapper wrapper_;
};

json::object statusOf(std::int64_t code, std::string_view message) {
  return json::object{{"code", code}, {"message", message}};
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
  auto fixed = [&](json::object element) { pieces.push_back({json::serialize(element), nullptr}); };
  if (device == nullptr) {
    fixed({{"target", name}, {"status", statusOf(-3, "Object does not exist")}});
    return;
  }
  const json::object* settings = simSettings(*device);
  if (settings == nullptr) {
    fixed({{"target", name}, {"status", statusOf(-1, "No configuration available")}});
    return;
  }
  if (const auto* omit = settings->if_contains("backup_omit");
      omit && omit->is_bool() && omit->get_bool()) {
    return;
  }
  if (settings->contains("backup_target")) name = textOf(*settings, "backup_target");
  if (const auto* status = settings->if_contains("backup_status")) {
    json::object element{{"target", name}, {"status", *status}};
    if (const auto* response = settings->if_contains("response")) element["response"] = *response;
    fixed(std::move(element));
    return;
  }
  json::object okStatus = statusOf(0, "OK");
  if (const auto* config = settings->if_contains("config")) {
    fixed({{"target", name}, {"status", okStatus}, {"response", *config}});
    return;
  }
  std::shared_ptr<ConfigGenerator> generator;
  if (settings->contains("config_text")) {
    // Wrapped the same way as a generated configuration.
    std::string all;
    Wrapper(wrap, "\n").append(all, base64Encode(textOf(*settings, "config_text")));
    fixed({{"target", name}, {"status", okStatus}, {"response", all}});
    return;
  }
  if (auto size = sizeOf(*settings, "config_size")) {
    std::string head = json::serialize(json::object{{"target", name}, {"status", okStatus}});
    head.pop_back();  // reopen the object for the streamed "response"
    pieces.push_back({head + ",\"response\":\"", nullptr});
    pieces.push_back(
        {{}, std::make_shared<ConfigGenerator>(name, textOf(*device, "platform_str"), *size)});
    pieces.push_back({"\"}", nullptr});
    return;
  }
  fixed({{"target", name}, {"status", statusOf(-1, "No configuration available")}});
}

}  // namespace

std::optional<std::string> deviceConfigText(const json::object& device) {
  const json::object* settings = simSettings(device);
  if (settings == nullptr) return std::nullopt;
  if (const auto* config = settings->if_contains("config"); config && config->is_string()) {
    std::string_view text = config->get_string();
    if (text.starts_with("#")) return std::string(text);
    return base64Decode(text);
  }
  if (settings->contains("config_text")) return textOf(*settings, "config_text");
  if (auto size = sizeOf(*settings, "config_size")) {
    ConfigGenerator generator(textOf(device, "name"), textOf(device, "platform_str"), *size);
    std::string out;
    while (generator.read(out, 1 << 20)) {
    }
    return out;
  }
  return std::nullopt;
}

void registerBackupRoutes(Router& router) {
  router.add(
      "exec", "/sys/proxy/json",
      [](State& state, const Call& call, const std::smatch&) -> std::optional<json::object> {
        if (!call.data.is_object() || textOf(call.data.get_object(), "action") != "get" ||
            textOf(call.data.get_object(), "resource") != kBackupResource) {
          return answer(-10, "Unsupported proxy request", call.url);
        }
        const json::object* settings = nullptr;
        if (const auto* backup = state.fleet.if_contains("backup"); backup && backup->is_object()) {
          settings = &backup->get_object();
        }
        std::size_t wrap = settings ? sizeOf(*settings, "wrap_base64").value_or(0) : 0;
        std::string order = settings ? textOf(*settings, "order") : std::string();

        json::array targets;
        if (const auto* t = call.data.get_object().if_contains("target"); t && t->is_array()) {
          targets = t->get_array();
        }
        if (order == "reversed") std::reverse(targets.begin(), targets.end());

        std::vector<Piece> elements;  // one or three pieces per answered target
        std::vector<std::size_t> starts;
        for (const auto& target : targets) {
          std::size_t before = elements.size();
          answerTarget(state, target, wrap, elements);
          if (elements.size() != before) starts.push_back(before);
        }
        if (settings != nullptr) {
          if (const auto* extra = settings->if_contains("extra"); extra && extra->is_array()) {
            for (const auto& element : extra->get_array()) {
              starts.push_back(elements.size());
              elements.push_back({json::serialize(element), nullptr});
            }
          }
        }

        std::string head = json::serialize(ok(call.url, json::array{}));
        // head ends with `"data":[]}]}`: cut before "]}]}" to insert the elements.
        std::vector<Piece> pieces{{head.substr(0, head.size() - 4), nullptr}};
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i != 0 && std::find(starts.begin(), starts.end(), i) != starts.end()) {
            pieces.push_back({",", nullptr});
          }
          pieces.push_back(std::move(elements[i]));
        }
        pieces.push_back({"]}]}", nullptr});
        auto stream = std::make_shared<BackupStream>(std::move(pieces), wrap);
        *call.stream = StreamedBody{"application/json",
                                    [stream](std::string& out) { return stream->next(out); }};
        return json::object{};
      });
}

}  // namespace sim
