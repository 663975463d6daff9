#include "orvanelib/backup/config_secrets.hpp"

#include <optional>

namespace orvlib {

namespace {

constexpr std::string_view kEnc = "ENC ";

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The first value of a "set NAME VALUE..." line, from its first byte to the
// end of the line (its line break left out); nullopt for any other line.
std::optional<std::string_view> setValue(std::string_view line, std::size_t* offset) {
  line = withoutLineEnd(line);
  std::size_t i = line.find_first_not_of(" \t");
  if (i == line.npos || !line.substr(i).starts_with("set ")) return std::nullopt;
  std::size_t name = line.find_first_not_of(' ', i + 4);
  if (name == line.npos || line[name] == '"') return std::nullopt;
  std::size_t gap = line.find(' ', name);
  if (gap == line.npos) return std::nullopt;
  std::size_t value = line.find_first_not_of(' ', gap);
  if (value == line.npos) return std::nullopt;
  *offset = value;
  return line.substr(value);
}

bool opensPrivateKey(std::string_view value) {
  return value.starts_with("\"-----BEGIN ") && value.ends_with("PRIVATE KEY-----");
}

bool closesPrivateKey(std::string_view line) {
  line = withoutLineEnd(line);
  std::size_t i = line.find_first_not_of(" \t");
  return i != line.npos && line.substr(i).starts_with("-----END ") &&
         line.find("PRIVATE KEY-----", i) != line.npos;
}

// The line ending of `line` ("\n", "\r\n", or nothing at the text's end).
std::string_view lineEnd(std::string_view line) { return line.substr(withoutLineEnd(line).size()); }

// `line` with the token of "set NAME ENC TOKEN" redacted; true when it was.
bool redactEncrypted(std::string_view line, std::string& out) {
  std::size_t offset = 0;
  auto value = setValue(line, &offset);
  if (!value || !value->starts_with(kEnc) || value->size() == kEnc.size()) return false;
  std::size_t token = offset + kEnc.size();
  std::size_t end = line.find_first_of(" \t\r\n", token);
  if (end == line.npos) end = line.size();
  out.append(line.substr(0, token));
  out.append(kRedacted);
  out.append(line.substr(end));
  return true;
}

}  // namespace

std::string redactSecrets(std::string_view config) {
  std::string out;
  out.reserve(config.size());
  bool inKey = false;
  for (std::size_t pos = 0; pos < config.size();) {
    std::size_t next = config.find('\n', pos);
    next = next == config.npos ? config.size() : next + 1;
    std::string_view line = config.substr(pos, next - pos);
    pos = next;
    if (inKey) {
      if (!closesPrivateKey(line)) continue;  // the key's body
      inKey = false;
      out.append(line);
      continue;
    }
    if (redactEncrypted(line, out)) continue;
    out.append(line);
    std::size_t offset = 0;
    auto value = setValue(line, &offset);
    if (value && opensPrivateKey(*value)) {
      inKey = true;
      std::string_view end = lineEnd(line);
      if (end.empty()) end = "\n";  // the text ends on the BEGIN line
      if (!line.ends_with('\n')) out.append(end);
      out.append(kRedacted);
      out.append(end);
    }
  }
  return out;
}

bool onlySecretsDiffer(std::string_view a, std::string_view b) {
  return a != b && redactSecrets(a) == redactSecrets(b);
}

}  // namespace orvlib
