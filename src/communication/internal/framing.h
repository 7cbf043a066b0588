#pragma once

// Internal (not installed): how a TCP connection's byte stream is cut into whole messages, and
// the bytes put around a message on its way out. The server and the client share it: each Link
// holds one FrameDecoder for its input (read thread only), and each endpoint one FramingControl,
// the setting that setFraming() writes and the read, write and application threads read.
//
// The decoder works above the link's receive: it is handed bytes as they come (from the socket,
// or from whatever layer decrypts them) and never calls into a socket itself.
//
// Memory: the bytes of one message under way are kept in storage that never grows beyond the
// message's own size (length-prefixed: what the length announced; lines: the bytes so far), and
// neither beyond the largest message, whatever a peer announces; beside it only the bytes of one
// receive wait, when the caller stops cutting before they are used up.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <velka/communication/tcp/tcp.h>

namespace velka {
namespace detail {

// Bytes of a length prefix, and the largest length one can announce.
constexpr size_t kLengthPrefixSize = 4;
constexpr uint64_t kLargestPrefixed = 0xFFFFFFFFu;

struct FramingSetting {
  Framing framing = Framing::none;
  uint32_t largest = DEFAULT_LARGEST_MESSAGE;

  bool framed() const { return framing != Framing::none; }
  friend bool operator==(const FramingSetting& a, const FramingSetting& b) {
    return a.framing == b.framing && a.largest == b.largest;
  }
  friend bool operator!=(const FramingSetting& a, const FramingSetting& b) { return !(a == b); }
};

// Whether value is one of Framing's three.
bool validFraming(Framing value);

// An endpoint's setting, written by setFraming() and read by every thread: one atomic word, so a
// reader always sees a framing and a bound that were set together.
class FramingControl {
 public:
  FramingSetting load() const { return unpack(packed.load(std::memory_order_acquire)); }
  void store(FramingSetting setting) { packed.store(pack(setting), std::memory_order_release); }

 private:
  static uint64_t pack(FramingSetting setting) {
    return (static_cast<uint64_t>(setting.framing) << 32) | setting.largest;
  }
  static FramingSetting unpack(uint64_t word) {
    return {static_cast<Framing>(word >> 32), static_cast<uint32_t>(word)};
  }

  std::atomic<uint64_t> packed{pack(FramingSetting{})};
};

// The bytes that go before and after a payload on the wire.
struct FrameBytes {
  uint8_t head[kLengthPrefixSize] = {};
  size_t headSize = 0;
  uint8_t tail = '\n';
  size_t tailSize = 0;
};

// Why a message cannot be written under a setting.
enum class FrameFault { kNone, kTooLarge, kLineBreak };

// Checks an outgoing message against the setting: beyond the largest message, or for lines one
// whose bytes hold a line feed or end in a carriage return (the peer would cut it there, or drop
// the carriage return).
FrameFault checkOutgoing(FramingSetting setting, const uint8_t* data, size_t size);
// The framing bytes of a message of size bytes; false when the framing cannot carry it (a length
// prefix announces at most kLargestPrefixed bytes).
bool frameFor(FramingSetting setting, size_t size, FrameBytes& frame);

// Cuts one connection's input into whole messages under a setting. Bytes go in through feed(),
// messages come out, oldest first, through next(), and keep() saves what the caller did not cut
// before it reuses its receive buffer. Not thread-safe: one thread uses it at a time.
class FrameDecoder {
 public:
  enum Status {
    kMessage,   // payload holds the next whole message
    kNeedMore,  // no whole message in what was given; whatever there is stays for the next bytes
    kTooLarge,  // a message announced or grown beyond the largest; the decoder is done
  };

  FrameDecoder() = default;
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  const FramingSetting& setting() const { return current; }
  // Whether received bytes must go through the decoder: the framing cuts them, or bytes that an
  // earlier framing left wait to be delivered.
  bool active() const { return current.framed() || pending() != 0; }

  // Reads every byte given and not yet cut into a message (a message under way included) again
  // under setting, from its first byte; with none, next() gives them as one message. A decoder
  // that found a message too large stays so.
  void reframe(FramingSetting setting);

  // Bytes received after everything given before; data must stay valid until keep().
  void feed(const uint8_t* data, size_t size);
  // The oldest whole message of what was given. With none, whatever waits, as one message.
  Status next(std::vector<uint8_t>& payload);
  // Copies the bytes fed and not yet looked at, so the caller may reuse its buffer.
  void keep();

  // Forgets every byte given and not yet cut (the connection ended); the setting stays.
  void drop();
  // Bytes given and not yet cut into a message: what a connection that ends now drops.
  size_t pending() const;
  // A message was too large: the connection is done.
  bool faulted() const { return failed; }
  // kTooLarge: the size announced (length-prefixed) or reached (lines) that exceeded the bound.
  uint64_t faultSize() const { return tooLarge; }
  // The storage held for the message under way, in bytes (never above the message's bound).
  size_t underWayCapacity() const { return partial.capacity(); }

 private:
  struct Range {
    const uint8_t* data;
    size_t size;
  };
  // The bytes to look at next: what keep() saved, then what was fed; empty when both are used up.
  Range source() const;
  void consume(size_t size);
  bool underWay() const;
  Status cut(Range range, std::vector<uint8_t>& payload);
  Status continueUnderWay(Range range, std::vector<uint8_t>& payload);
  Status cutLine(Range range, std::vector<uint8_t>& payload);
  // end: the first line feed in range, or null.
  Status continueLine(Range range, const uint8_t* end, std::vector<uint8_t>& payload);
  Status cutPrefixed(Range range, std::vector<uint8_t>& payload);
  Status continuePrefixed(Range range, std::vector<uint8_t>& payload);
  Status cutRaw(std::vector<uint8_t>& payload);
  Status fault(uint64_t size);
  // Appends size bytes to the message under way, growing its storage at most to limit bytes.
  void append(const uint8_t* data, size_t size, size_t limit);

  FramingSetting current;
  // The message under way: its bytes so far (length-prefixed: after the prefix; lines: all of
  // them, a carriage return at the end included).
  std::vector<uint8_t> partial;
  uint8_t prefix[kLengthPrefixSize] = {};
  size_t prefixFill = 0;   // bytes of the length prefix received; a message is under way from 1
  uint32_t announced = 0;  // the length, once the prefix is whole
  // Bytes kept from earlier feeds, not yet looked at, from saved[savedHead] on: they follow the
  // message under way, and the bytes fed follow them.
  std::vector<uint8_t> saved;
  size_t savedHead = 0;
  // What the last feed() gave, from fed + fedHead on.
  const uint8_t* fed = nullptr;
  size_t fedSize = 0;
  size_t fedHead = 0;
  uint64_t tooLarge = 0;
  bool failed = false;
};

}  // namespace detail
}  // namespace velka
