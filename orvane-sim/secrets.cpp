#include "secrets.hpp"

#include <algorithm>

namespace sim {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kEnc = " ENC ";
constexpr std::string_view kKeyBegin = "\"-----BEGIN ENCRYPTED PRIVATE KEY-----";
constexpr std::string_view kKeyEnd = "-----END ENCRYPTED PRIVATE KEY-----";

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Base64 characters drawn from (seed, stream): the same inputs, the same text.
class TokenDraw {
 public:
  TokenDraw(std::uint64_t seed, std::uint64_t stream) : state_(mix(seed ^ mix(stream))) {}
  char next() {
    state_ = mix(state_);
    return kAlphabet[state_ & 63];
  }

 private:
  std::uint64_t state_;
};

bool isTokenChar(char c) { return kAlphabet.find(c) != std::string_view::npos || c == '='; }

std::string_view lineAt(std::string_view text, std::size_t pos) {
  std::size_t end = text.find('\n', pos);
  return text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
}

// Where the token of a "set NAME ENC TOKEN" line starts, or npos: the first
// value of a set line, not text inside a quoted value.
std::size_t encTokenStart(std::string_view line) {
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos || !line.substr(i).starts_with("set ")) return line.npos;
  std::size_t name = line.find_first_not_of(' ', i + 4);
  if (name == line.npos || line[name] == '"') return line.npos;
  std::size_t after = line.find(' ', name);
  if (after == line.npos || !line.substr(after).starts_with(kEnc)) return line.npos;
  return after + kEnc.size();
}

bool opensKey(std::string_view line) {
  std::string_view trimmed = line;
  while (!trimmed.empty() && trimmed.back() == '\r') trimmed.remove_suffix(1);
  std::size_t i = trimmed.find_first_not_of(' ');
  return trimmed.ends_with(kKeyBegin) && i != trimmed.npos && trimmed.substr(i).starts_with("set ");
}

}  // namespace

std::string reencryptSecrets(std::string_view text, std::uint64_t seed) {
  std::string out(text);
  if (seed == 0) return out;
  std::uint64_t stream = 0;
  bool inKey = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::string_view line = lineAt(text, pos);
    if (inKey) {
      if (line.find(kKeyEnd) != line.npos) {
        inKey = false;
      } else {
        TokenDraw draw(seed, ++stream);
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (isTokenChar(line[i]) && line[i] != '=') out[pos + i] = draw.next();
        }
      }
    } else if (std::size_t token = encTokenStart(line); token != line.npos) {
      TokenDraw draw(seed, ++stream);
      for (std::size_t i = token; i < line.size() && isTokenChar(line[i]); ++i) {
        out[pos + i] = draw.next();
      }
    } else {
      inKey = opensKey(line);
    }
    pos += line.size() + 1;
  }
  return out;
}

bool holdsSecrets(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::string_view line = lineAt(text, pos);
    if (encTokenStart(line) != line.npos || opensKey(line)) return true;
    pos += line.size() + 1;
  }
  return false;
}

std::string deviceSecretSection(std::string_view name, bool privateKey, std::uint64_t seed) {
  // Fixed tokens for seed 0 come from a seed of their own; the device's name
  // keeps two devices' tokens apart.
  std::uint64_t base = mix(seed == 0 ? 0x5eed : seed);
  for (char c : name) base = mix(base ^ static_cast<unsigned char>(c));
  std::uint64_t stream = 0;
  auto token = [&](std::size_t length) {
    TokenDraw draw(base, ++stream);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += draw.next();
    return out;
  };
  std::string out = "config system admin\n    edit \"admin\"\n        set password ENC SH2" +
                    token(60) + "\n    next\nend\n";
  out += "config vpn ipsec phase1-interface\n    edit \"hq-tunnel\"\n        set psksecret ENC " +
         token(120) + "\n    next\nend\n";
  if (privateKey) {
    out += "config vpn certificate local\n    edit \"device-cert\"\n        set private-key " +
           std::string(kKeyBegin) + "\n";
    for (int i = 0; i < 20; ++i) out += token(64) + "\n";
    out += token(28) + "==\n" + std::string(kKeyEnd) + "\"\n    next\nend\n";
  }
  return out;
}

}  // namespace sim
