// A device configuration (any bytes) through the redaction of its encrypted
// secrets: never a crash, and redacting twice changes nothing more.
#include <cstdlib>

#include "fuzz/support.hpp"
#include "orvanelib/backup/config_secrets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view config = fuzzing::asText(data, size);
  const std::string redacted = orvlib::redactSecrets(config);
  if (orvlib::redactSecrets(redacted) != redacted) std::abort();
  if (orvlib::onlySecretsDiffer(config, redacted) && redacted == config) std::abort();
  return 0;
}
