// Encrypted secrets as a device exports them. A device writes every stored
// secret encrypted ("set password ENC <token>", and private keys as a quoted
// PEM block), and encrypts each afresh, with a new random salt, on every
// export: the rest of the configuration stays byte for byte the same.
//
// An export is drawn with a seed: seed 0 keeps the tokens as they are (the
// fleet's "stable" secrets); any other seed gives every token new random
// Base64 characters of the same length, the same for the same seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// `text` with each encrypted token and each private-key body redrawn for
// `seed` (0: unchanged). Line breaks and every other byte stay.
std::string reencryptSecrets(std::string_view text, std::uint64_t seed);

// Whether `text` holds anything reencryptSecrets would redraw.
bool holdsSecrets(std::string_view text);

// The secret-bearing section of a generated configuration of device `name`:
// an admin password, an IPsec pre-shared key and, with `privateKey`, a
// certificate's private key, with tokens of real lengths for `seed` (seed 0
// gives fixed tokens).
std::string deviceSecretSection(std::string_view name, bool privateKey, std::uint64_t seed);

}  // namespace sim
