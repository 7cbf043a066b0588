#include <velka/communication/internal/framing.h>

#include <algorithm>
#include <cstring>

namespace velka {
namespace detail {

namespace {

uint32_t readPrefix(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

const uint8_t* findLineFeed(const uint8_t* data, size_t size) {
  return static_cast<const uint8_t*>(std::memchr(data, '\n', size));
}

// The storage of a message under way: growth by doubling (so the copies of a large message stay
// within twice its size), never beyond limit, the message's own bound.
void appendBounded(std::vector<uint8_t>& storage, const uint8_t* data, size_t size, size_t limit) {
  if (size == 0) return;
  const size_t needed = storage.size() + size;
  if (needed > storage.capacity()) {
    storage.reserve(std::min(std::max(needed, storage.capacity() * 2), limit));
  }
  storage.insert(storage.end(), data, data + size);
}

}  // namespace

bool validFraming(Framing value) {
  switch (value) {
    case Framing::none:
    case Framing::lengthPrefixed:
    case Framing::lines:
      return true;
  }
  return false;
}

FrameFault checkOutgoing(FramingSetting setting, const uint8_t* data, size_t size) {
  if (!setting.framed()) return FrameFault::kNone;
  if (size > setting.largest) return FrameFault::kTooLarge;
  if (setting.framing == Framing::lines && size != 0 &&
      (findLineFeed(data, size) != nullptr || data[size - 1] == '\r')) {
    return FrameFault::kLineBreak;
  }
  return FrameFault::kNone;
}

bool frameFor(FramingSetting setting, size_t size, FrameBytes& frame) {
  frame = FrameBytes();
  switch (setting.framing) {
    case Framing::none:
      return true;
    case Framing::lengthPrefixed:
      if (size > kLargestPrefixed) return false;
      frame.head[0] = static_cast<uint8_t>(size >> 24);
      frame.head[1] = static_cast<uint8_t>(size >> 16);
      frame.head[2] = static_cast<uint8_t>(size >> 8);
      frame.head[3] = static_cast<uint8_t>(size);
      frame.headSize = kLengthPrefixSize;
      return true;
    case Framing::lines:
      frame.tailSize = 1;
      return true;
  }
  return false;
}

void FrameDecoder::reframe(FramingSetting setting) {
  if (setting == current) return;
  // Everything not yet cut, in the order it came: the message under way (its prefix too), the
  // bytes kept, the bytes fed.
  std::vector<uint8_t> rest;
  const size_t total = pending();
  if (total != 0) {
    rest.reserve(total);
    rest.insert(rest.end(), prefix, prefix + prefixFill);
    rest.insert(rest.end(), partial.begin(), partial.end());
    rest.insert(rest.end(), saved.begin() + static_cast<std::ptrdiff_t>(savedHead), saved.end());
    if (fed != nullptr) rest.insert(rest.end(), fed + fedHead, fed + fedSize);
  }
  std::vector<uint8_t>().swap(partial);
  prefixFill = 0;
  announced = 0;
  saved.swap(rest);
  savedHead = 0;
  fed = nullptr;
  fedSize = 0;
  fedHead = 0;
  current = setting;
}

void FrameDecoder::drop() {
  std::vector<uint8_t>().swap(partial);
  prefixFill = 0;
  announced = 0;
  std::vector<uint8_t>().swap(saved);
  savedHead = 0;
  fed = nullptr;
  fedSize = 0;
  fedHead = 0;
}

void FrameDecoder::feed(const uint8_t* data, size_t size) {
  fed = data;
  fedSize = size;
  fedHead = 0;
}

void FrameDecoder::keep() {
  if (fed != nullptr && fedHead < fedSize) {
    if (savedHead != 0) {
      saved.erase(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(savedHead));
      savedHead = 0;
    }
    saved.insert(saved.end(), fed + fedHead, fed + fedSize);
  }
  fed = nullptr;
  fedSize = 0;
  fedHead = 0;
}

size_t FrameDecoder::pending() const {
  return prefixFill + partial.size() + (saved.size() - savedHead) + (fedSize - fedHead);
}

FrameDecoder::Range FrameDecoder::source() const {
  if (savedHead < saved.size()) return {saved.data() + savedHead, saved.size() - savedHead};
  return {fed + fedHead, fedSize - fedHead};
}

void FrameDecoder::consume(size_t size) {
  if (savedHead < saved.size()) {
    savedHead += size;
    // Kept bytes exist only while cutting lags behind; their storage goes once they are used.
    if (savedHead == saved.size()) {
      std::vector<uint8_t>().swap(saved);
      savedHead = 0;
    }
    return;
  }
  fedHead += size;
}

bool FrameDecoder::underWay() const { return prefixFill != 0 || !partial.empty(); }

FrameDecoder::Status FrameDecoder::next(std::vector<uint8_t>& payload) {
  if (failed) return kTooLarge;
  if (current.framing == Framing::none) return cutRaw(payload);
  // Each step either gives a message or a fault, or uses its whole range up.
  for (;;) {
    const Range range = source();
    if (range.size == 0) return kNeedMore;
    const Status status = underWay() ? continueUnderWay(range, payload) : cut(range, payload);
    if (status != kNeedMore) return status;
  }
}

FrameDecoder::Status FrameDecoder::cut(Range range, std::vector<uint8_t>& payload) {
  return current.framing == Framing::lines ? cutLine(range, payload) : cutPrefixed(range, payload);
}

FrameDecoder::Status FrameDecoder::continueUnderWay(Range range, std::vector<uint8_t>& payload) {
  if (current.framing == Framing::lines) {
    return continueLine(range, findLineFeed(range.data, range.size), payload);
  }
  return continuePrefixed(range, payload);
}

FrameDecoder::Status FrameDecoder::cutRaw(std::vector<uint8_t>& payload) {
  const size_t total = pending();
  if (total == 0) return kNeedMore;
  payload.clear();
  payload.reserve(total);
  payload.insert(payload.end(), saved.begin() + static_cast<std::ptrdiff_t>(savedHead),
                 saved.end());
  if (fed != nullptr) payload.insert(payload.end(), fed + fedHead, fed + fedSize);
  std::vector<uint8_t>().swap(saved);
  savedHead = 0;
  fedHead = fedSize;
  return kMessage;
}

// The fast path: a whole line inside one range is cut straight out of it.
FrameDecoder::Status FrameDecoder::cutLine(Range range, std::vector<uint8_t>& payload) {
  const uint8_t* end = findLineFeed(range.data, range.size);
  if (end == nullptr) return continueLine(range, end, payload);
  const auto through = static_cast<size_t>(end - range.data) + 1;
  size_t size = through - 1;
  if (size != 0 && range.data[size - 1] == '\r') --size;
  if (size > current.largest) return fault(size);
  payload.assign(range.data, range.data + size);
  consume(through);
  return kMessage;
}

// A carriage return at the end of the bytes so far may still be dropped, if a line feed follows;
// anything else counts. So a line is too long as soon as what counts exceeds the bound, and its
// storage never needs more than the bound and one byte.
FrameDecoder::Status FrameDecoder::continueLine(Range range, const uint8_t* end,
                                                std::vector<uint8_t>& payload) {
  const size_t take = end != nullptr ? static_cast<size_t>(end - range.data) : range.size;
  const size_t total = partial.size() + take;
  const uint8_t last = take != 0 ? range.data[take - 1] : partial.back();
  const size_t counted = total - (last == '\r' ? 1 : 0);
  if (counted > current.largest) return fault(counted);
  appendBounded(partial, range.data, take, static_cast<size_t>(current.largest) + 1);
  if (end == nullptr) {
    consume(take);
    return kNeedMore;
  }
  partial.resize(counted);
  payload.swap(partial);
  std::vector<uint8_t>().swap(partial);
  consume(take + 1);
  return kMessage;
}

// The fast path: a whole message inside one range is cut straight out of it.
FrameDecoder::Status FrameDecoder::cutPrefixed(Range range, std::vector<uint8_t>& payload) {
  if (range.size >= kLengthPrefixSize) {
    const uint32_t length = readPrefix(range.data);
    if (length > current.largest) return fault(length);
    if (range.size - kLengthPrefixSize >= length) {
      payload.assign(range.data + kLengthPrefixSize, range.data + kLengthPrefixSize + length);
      consume(kLengthPrefixSize + length);
      return kMessage;
    }
  }
  return continuePrefixed(range, payload);
}

FrameDecoder::Status FrameDecoder::continuePrefixed(Range range, std::vector<uint8_t>& payload) {
  size_t used = 0;
  if (prefixFill < kLengthPrefixSize) {
    used = std::min(kLengthPrefixSize - prefixFill, range.size);
    std::memcpy(prefix + prefixFill, range.data, used);
    prefixFill += used;
    if (prefixFill < kLengthPrefixSize) {
      consume(used);
      return kNeedMore;
    }
    announced = readPrefix(prefix);
    if (announced > current.largest) return fault(announced);
  }
  const size_t take = std::min<size_t>(announced - partial.size(), range.size - used);
  appendBounded(partial, range.data + used, take, announced);
  consume(used + take);
  if (partial.size() < announced) return kNeedMore;
  payload.swap(partial);
  std::vector<uint8_t>().swap(partial);
  prefixFill = 0;
  announced = 0;
  return kMessage;
}

FrameDecoder::Status FrameDecoder::fault(uint64_t size) {
  failed = true;
  tooLarge = size;
  return kTooLarge;
}

}  // namespace detail
}  // namespace velka
