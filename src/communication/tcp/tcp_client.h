#pragma once

// TcpClient: a TCP endpoint that connects to one IPv4 server and reconnects by itself after any
// failure, exchanging whole messages with the application through a read queue and a write queue.

#include <cstdint>
#include <memory>
#include <string>

#include <velka/communication/queue.h>
#include <velka/export.h>

namespace velka {

// Three background threads run from construction to destruction: a read thread (every receive
// becomes one CommMsg on the read queue), a write thread (sends what the write queue holds) and a
// connection thread (connects, and reconnects about a second after a receive or send failure).
// The client starts connecting on its own; open() is needed only after close() or after an invalid
// address stopped it. There is no framing: one receive call is one message, one message is sent
// with one send call.
//
// Failures are reported through glog records only ("[TCP] client ..."), except for the results of
// read() and write().
//
// Thread safety: open, close, clear, read and write may be called from any number of application
// threads. Once the destructor has started, no other thread may call into the client. The client is
// neither copied nor moved.
class VELKA_EXPORT TcpClient {
 public:
  // port, ip: the server to connect to; ip is a dotted quad and must not be empty. Port 0, an empty
  // or an invalid address stops the client (an error record, no retry until open()).
  // readQueue, writeQueue: queues to use, or null to make the client create its own with
  // readQueueCapacity / writeQueueCapacity (0: no bound) and delete them in its destructor. A
  // given queue stays the caller's and must outlive the client; its capacity argument is unused.
  // Throws only when the system cannot provide a thread.
  TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity);
  // Closes the socket, stops the three threads (bounded: at most about one connect wait plus
  // 100 ms) and deletes the queues the client created. Messages still on the write queue are lost.
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  TcpClient(TcpClient&&) = delete;
  TcpClient& operator=(TcpClient&&) = delete;

  // Restarts a client that close() or an invalid address stopped; otherwise changes nothing. May
  // wait up to about a second while a connect is in progress.
  void open();
  // Closes the socket and keeps the client disconnected until open(). Only the first close() in
  // the whole process, of any client, writes the client-closed record. May wait up to about a
  // second while a connect is in progress.
  void close();
  // Discards every message on the read queue; the write queue keeps its messages. Always 0.
  int32_t clear();

  // Takes the oldest received message, waiting up to timeout microseconds (negative: no limit,
  // 0: no wait). The raw form copies the payload to buffer, which must have room for
  // MAX_PAYLOAD_SIZE bytes; the message form replaces all four fields of message. Returns the
  // payload size, or -1 (with a warning record) when the queue stayed empty; on -1 nothing is
  // written to buffer or message. Works in every state.
  int32_t read(void* buffer, int32_t timeout);
  int32_t read(CommMsg& message, int32_t timeout);

  // Queues a copy of length bytes (fd -1, port 0, empty ip), waiting up to timeout microseconds
  // for room. Returns length, or -1: more than MAX_PAYLOAD_SIZE bytes (error record, nothing
  // queued) or the queue stayed full (warning record). data may be null only when length is 0.
  // Success means queued: the write thread drops what it takes while the client is not connected.
  int32_t write(const void* data, uint32_t length, int32_t timeout);
  // Queues a copy of message. Its fd must be 0 or negative, or this client's current socket (as
  // carried by a message read from this client over the current connection); any other fd gives
  // -1 with an error record and queues nothing. Returns the payload size, or -1 (warning record)
  // when the queue stayed full. The message's fd, port and ip are not used for sending.
  int32_t write(const CommMsg& message, int32_t timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velka
