// Login, session check, cloud token and cloud session answers. The first
// byte picks the exchange; the rest holds the answers (NUL separated: the
// cloud login reads a token answer, then a session answer).
#include "fuzz/support.hpp"
#include "orvanelib/transport/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int choice = data[0] % 4;
  fuzzing::ScriptedClient scripted(fuzzing::splitAnswers(fuzzing::asText(data + 1, size - 1), 3));
  orvlib::setCloudSettings(choice == 2 ? orvlib::CloudSettings{"127.0.0.1", "token.example"}
                                       : orvlib::CloudSettings{});
  switch (choice) {
    case 0:
    case 2:
      (void)orvlib::Login(scripted.client);
      break;
    case 1:
      (void)orvlib::checkSession(scripted.client, "stored-session");
      break;
    case 3:
      // A stored session is checked first; a refused one leads to a login.
      (void)orvlib::newClient(scripted.auth, scripted.http, "stored-session");
      break;
  }
  return 0;
}
