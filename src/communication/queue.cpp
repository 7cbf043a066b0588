#include <velka/communication/queue.h>

namespace velka {

// The queue is a header-only template; instantiating the one specialisation the library uses here
// makes every library build compile all of its members.
template class BlockQueue<CommMsg>;

}  // namespace velka
