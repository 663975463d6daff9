/*
 * Walks the routes in table order until a handler returns an answer; an empty result passes the
 * call on to later routes.
 */
#include "dispatch.hpp"

namespace sim {

Answer dispatch(const Router& router, State& state, const Envelope& envelope) {
  if (!envelope.valid()) return answer(-9, "Invalid JSON request", "");
  const Call& call = envelope.call();
  const bool sessionValid = state.sessions.contains(call.session);
  for (const auto& route : router.routes()) {
    if (route.method != call.method) continue;
    std::smatch match;
    if (!std::regex_match(call.url, match, route.pattern)) continue;
    if (route.needsSession && !sessionValid) {
      return answer(-11, "No permission for the resource", call.url);
    }
    if (auto reply = route.handler(state, call, match)) return std::move(*reply);
  }
  // Without a live session an unmatched URL answers -11 too, so -6 is given only to callers with a
  // valid session.
  if (!sessionValid) return answer(-11, "No permission for the resource", call.url);
  return answer(-6, "Invalid url", call.url);
}

}  // namespace sim
