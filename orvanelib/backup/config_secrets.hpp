// The encrypted secrets of a device configuration. A Vexor device writes each
// stored secret encrypted ("set password ENC <token>", "set psksecret ENC
// <token>", ...) and each private key as a quoted PEM block, and encrypts
// them afresh, with a new random salt, on every export: two exports of an
// untouched device differ in those tokens only.
//
// The redacted form replaces each token after "ENC " with "<redacted>" and
// the body of each private-key block with the one line "<redacted>" between
// its BEGIN and END lines; every other byte stays. Two configurations whose
// redacted forms are equal differ at most in their encrypted secrets.
#pragma once

#include <string>
#include <string_view>

namespace orvlib {

inline constexpr std::string_view kRedacted = "<redacted>";

// `config` with every encrypted value and private-key body redacted. Only a
// set line's first value counts ("set NAME ENC TOKEN"): "ENC" inside a
// quoted text or in a longer word is left alone. A key block without its END
// line is redacted to the end of the text.
std::string redactSecrets(std::string_view config);

// Whether `a` and `b` differ, and only in their encrypted secrets.
bool onlySecretsDiffer(std::string_view a, std::string_view b);

}  // namespace orvlib
