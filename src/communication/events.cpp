/*
 * Turns event kinds and close reasons into fixed text, and instantiates the event queue template
 * in full. The two lookups share no state and return string literals, so the pointers stay valid
 * for the whole program, are never null and must not be freed.
 */
#include <velka/communication/events.h>

#include <velka/communication/queue.h>

namespace velka {

// Every library build compiles the whole queue of events, as it does the queue of messages.
template class BlockQueue<EndpointEvent>;

const char* eventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::listening:
      return "listening";
    case EventKind::listenFailed:
      return "listenFailed";
    case EventKind::invalidAddress:
      return "invalidAddress";
    case EventKind::accepted:
      return "accepted";
    case EventKind::refused:
      return "refused";
    case EventKind::connected:
      return "connected";
    case EventKind::connectFailed:
      return "connectFailed";
    case EventKind::closed:
      return "closed";
    case EventKind::settingsRefused:
      return "settingsRefused";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  // Without a default label, compilers can warn when a new enumerator has no case.
  return "unknown";
}

const char* closeReasonName(CloseReason reason) {
  switch (reason) {
    case CloseReason::none:
      return "none";
    case CloseReason::peer:
      return "peer";
    case CloseReason::reset:
      return "reset";
    case CloseReason::sendFailed:
      return "sendFailed";
    case CloseReason::overBound:
      return "overBound";
    case CloseReason::application:
      return "application";
    case CloseReason::endpointReset:
      return "endpointReset";
    case CloseReason::overLimit:
      return "overLimit";
    case CloseReason::noResources:
      return "noResources";
    case CloseReason::handshakeFailed:
      return "handshakeFailed";
    case CloseReason::messageTooLarge:
      return "messageTooLarge";
  }
  return "unknown";
}

}  // namespace velka
