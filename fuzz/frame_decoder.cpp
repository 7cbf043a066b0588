// Feeds a byte stream to the connection input's decoder in pieces of arbitrary sizes, cutting an
// arbitrary number of messages after each piece and changing the framing at arbitrary points, and
// checks every result against a reference that reads the whole stream plainly, one message at a
// time from where the last one ended. Also checks that the storage of a message under way never
// exceeds the message's bound.
//
// Input: byte 0 the first framing (bit 0: lines instead of length prefixes) and whether the
// framing changes on the way (bit 1); byte 1 the largest message; bytes 2 to 5 the seed of the
// piece sizes, cut counts and changes; the rest is the stream.

#include <velka/communication/internal/framing.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using velka::Framing;
using velka::detail::FrameDecoder;
using velka::detail::FramingSetting;

void expect(bool condition) {
  if (!condition) std::abort();
}

// xorshift32: the harness's own choices, from the input's seed.
struct Choices {
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

struct Expected {
  FrameDecoder::Status status;
  std::vector<uint8_t> payload;
  size_t end;         // where the message ends in the stream
  uint64_t tooLarge;  // kTooLarge: the length announced
};

// The message that begins at from, with the stream known up to end.
Expected reference(const uint8_t* stream, size_t from, size_t end, FramingSetting setting) {
  const size_t have = end - from;
  const uint8_t* at = stream + from;
  switch (setting.framing) {
    case Framing::none:
      if (have == 0) return {FrameDecoder::kNeedMore, {}, from, 0};
      return {FrameDecoder::kMessage, {at, at + have}, end, 0};
    case Framing::lengthPrefixed: {
      if (have < 4) return {FrameDecoder::kNeedMore, {}, from, 0};
      const uint32_t length = (static_cast<uint32_t>(at[0]) << 24) |
                              (static_cast<uint32_t>(at[1]) << 16) |
                              (static_cast<uint32_t>(at[2]) << 8) | at[3];
      if (length > setting.largest) return {FrameDecoder::kTooLarge, {}, from, length};
      if (have - 4 < length) return {FrameDecoder::kNeedMore, {}, from, 0};
      return {FrameDecoder::kMessage, {at + 4, at + 4 + length}, from + 4 + length, 0};
    }
    case Framing::lines: {
      const auto* feed = static_cast<const uint8_t*>(std::memchr(at, '\n', have));
      if (feed == nullptr) {
        const size_t counted = have - (have != 0 && at[have - 1] == '\r' ? 1 : 0);
        if (counted > setting.largest) return {FrameDecoder::kTooLarge, {}, from, counted};
        return {FrameDecoder::kNeedMore, {}, from, 0};
      }
      size_t size = static_cast<size_t>(feed - at);
      if (size != 0 && at[size - 1] == '\r') --size;
      if (size > setting.largest) return {FrameDecoder::kTooLarge, {}, from, size};
      return {FrameDecoder::kMessage, {at, at + size}, static_cast<size_t>(feed - stream) + 1, 0};
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const bool changes = (data[0] & 2) != 0;
  FramingSetting setting{(data[0] & 1) != 0 ? Framing::lines : Framing::lengthPrefixed, data[1]};
  Choices choices{(static_cast<uint32_t>(data[2]) << 24 | static_cast<uint32_t>(data[3]) << 16 |
                   static_cast<uint32_t>(data[4]) << 8 | data[5]) |
                  1u};
  const uint8_t* stream = data + 6;
  const size_t length = size - 6;

  FrameDecoder decoder;
  decoder.reframe(setting);
  size_t fed = 0;      // stream bytes given to the decoder
  size_t cutUpTo = 0;  // where the reference's next message begins
  // Cuts up to most messages and checks each; false once the stream was found too large.
  const auto cut = [&](size_t most) {
    for (size_t i = 0; i < most; ++i) {
      std::vector<uint8_t> payload(choices.next() % 3, 0xEE);  // whatever the caller had there
      const FrameDecoder::Status status = decoder.next(payload);
      const Expected expected = reference(stream, cutUpTo, fed, setting);
      expect(status == expected.status);
      if (status == FrameDecoder::kNeedMore) return true;
      if (status == FrameDecoder::kTooLarge) {
        // A line is given up at the first piece that takes it beyond the bound, whatever came on.
        expect(decoder.faultSize() > setting.largest);
        if (setting.framing == Framing::lengthPrefixed) {
          expect(decoder.faultSize() == expected.tooLarge);
        }
        expect(decoder.faulted());
        return false;
      }
      expect(payload == expected.payload);
      cutUpTo = expected.end;
    }
    return true;
  };
  while (fed < length) {
    // A piece in storage of its own, gone after keep(): the decoder must have copied what it kept.
    const size_t piece = std::min<size_t>(length - fed, 1 + choices.next() % 97);
    std::vector<uint8_t> received(stream + fed, stream + fed + piece);
    decoder.feed(received.data(), received.size());
    fed += piece;
    const size_t most = choices.next() % 4 == 0 ? 1 + choices.next() % 3 : SIZE_MAX;
    if (!cut(most)) return 0;
    decoder.keep();
    expect(decoder.pending() == fed - cutUpTo);
    expect(decoder.underWayCapacity() <= static_cast<size_t>(setting.largest) + 1);
    if (changes && choices.next() % 8 == 0) {
      const uint32_t pick = choices.next();
      setting = {static_cast<Framing>(pick % 3), (pick >> 8) & 0xFF};
      decoder.reframe(setting);
      expect(decoder.pending() == fed - cutUpTo);
    }
  }
  if (!cut(SIZE_MAX)) return 0;
  // Whatever is left is a message under way: nothing the reference could cut.
  expect(reference(stream, cutUpTo, fed, setting).status == FrameDecoder::kNeedMore);
  expect(decoder.pending() == fed - cutUpTo);
  decoder.drop();
  expect(decoder.pending() == 0);
  return 0;
}
