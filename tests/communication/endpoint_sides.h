#pragma once

// The three endpoints as sides of one typed test: each side is an endpoint on 127.0.0.1 with the
// queues the test gives, and a raw peer that talks to it. TcpServer's peer is a raw client,
// TcpClient's the socket a raw listener accepted, Udp's a raw UDP socket. A side is ready once its
// endpoint says so: connected, and for the server the peer's connection accepted.

#include <velka/communication/tcp/tcp.h>
#include <velka/communication/udp/udp.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <type_traits>

#include "net.h"
#include "wait.h"

namespace velka {
namespace test {

const std::string kLoopback = "127.0.0.1";

// A TcpServer with one raw client connected; the client is the peer.
struct ServerSide {
  static constexpr const char* kOpening = "[TCP] server ";
  static constexpr const char* kFile = "tcp.cpp";
  static constexpr const char* kFullQueueEvent = "recv write queue err";
  static constexpr bool kKeepsChunkOnFullQueue = true;
  // The peer's part of the send-error record.
  std::string sendErrDetails() const {
    return " " + kLoopback + ":" + std::to_string(localPort(peer.get()));
  }

  static uint16_t freePort() { return freeTcpPort(); }
  static std::unique_ptr<TcpServer> make(uint16_t port, BlockQueue<CommMsg>* readQueue,
                                         BlockQueue<CommMsg>* writeQueue, uint32_t capacity,
                                         BlockQueue<EndpointEvent>* events = nullptr) {
    return std::make_unique<TcpServer>(port, kLoopback, 0, readQueue, writeQueue, capacity,
                                       capacity, events);
  }

  ServerSide(BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
             BlockQueue<EndpointEvent>* events = nullptr)
      : port(freePort()), label(kLoopback + ":" + std::to_string(port)) {
    endpoint = make(port, readQueue, writeQueue, 0, events);
    if (!waitUntil([&] { return endpoint->state() == STATE_CONNECTED; })) return;
    peer = connectTcp(port);
    ready = peer.valid() && waitUntil([&] { return endpoint->stats().connectionsAccepted == 1; });
  }
  bool send(const std::string& bytes) { return sendAll(peer.get(), bytes); }
  uint16_t peerPort() const { return localPort(peer.get()); }

  uint16_t port;
  std::string label;
  std::unique_ptr<TcpServer> endpoint;
  Socket peer;
  bool ready = false;
};

// A TcpClient connected to a raw listener; the accepted socket is the peer.
struct ClientSide {
  static constexpr const char* kOpening = "[TCP] client ";
  static constexpr const char* kFile = "tcp.cpp";
  static constexpr const char* kFullQueueEvent = "recv write queue err";
  static constexpr bool kKeepsChunkOnFullQueue = true;

  std::string sendErrDetails() const { return ""; }

  // Nothing listens on a free port: the client made here keeps trying.
  static uint16_t freePort() { return freeTcpPort(); }
  static std::unique_ptr<TcpClient> make(uint16_t port, BlockQueue<CommMsg>* readQueue,
                                         BlockQueue<CommMsg>* writeQueue, uint32_t capacity,
                                         BlockQueue<EndpointEvent>* events = nullptr) {
    return std::make_unique<TcpClient>(port, kLoopback, readQueue, writeQueue, capacity, capacity,
                                       events);
  }

  ClientSide(BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
             BlockQueue<EndpointEvent>* events = nullptr)
      : listener(listenTcp()),
        port(localPort(listener.get())),
        label(kLoopback + ":" + std::to_string(port)) {
    endpoint = make(port, readQueue, writeQueue, 0, events);
    peer = acceptTcp(listener.get());
    ready = peer.valid() && waitUntil([&] { return endpoint->state() == STATE_CONNECTED; });
  }
  bool send(const std::string& bytes) { return sendAll(peer.get(), bytes); }
  uint16_t peerPort() const { return port; }  // the configured server's

  Socket listener;
  uint16_t port;
  std::string label;
  std::unique_ptr<TcpClient> endpoint;
  Socket peer;
  bool ready = false;
};

// A Udp bound to a port of 127.0.0.1 without a fixed peer; a raw UDP socket is the peer.
struct UdpSide {
  static constexpr const char* kOpening = "[UDP] ";
  static constexpr const char* kFile = "udp.cpp";
  static constexpr const char* kFullQueueEvent = "recv queue err";
  static constexpr bool kKeepsChunkOnFullQueue = false;

  static uint16_t freePort() { return freeUdpPort(); }
  static std::unique_ptr<Udp> make(uint16_t port, BlockQueue<CommMsg>* readQueue,
                                   BlockQueue<CommMsg>* writeQueue, uint32_t capacity,
                                   BlockQueue<EndpointEvent>* events = nullptr) {
    return std::make_unique<Udp>(port, kLoopback, 0, "", readQueue, writeQueue, capacity, capacity,
                                 events);
  }

  UdpSide(BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
          BlockQueue<EndpointEvent>* events = nullptr)
      : port(freePort()), label(kLoopback + ":" + std::to_string(port) + " :0"), peer(bindUdp()) {
    endpoint = make(port, readQueue, writeQueue, 0, events);
    ready = peer.valid() && waitUntil([&] { return endpoint->state() == STATE_CONNECTED; });
  }
  bool send(const std::string& bytes) {
    const sockaddr_in to = loopbackAddress(port);
    return ::sendto(peer.get(), bytes.data(), bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }
  uint16_t peerPort() const { return localPort(peer.get()); }

  uint16_t port;
  std::string label;
  std::unique_ptr<Udp> endpoint;
  Socket peer;
  bool ready = false;
};

using Sides = ::testing::Types<ServerSide, ClientSide, UdpSide>;
using TcpSides = ::testing::Types<ServerSide, ClientSide>;

class SideNames {
 public:
  template <typename Side>
  static std::string GetName(int) {
    if (std::is_same<Side, ServerSide>::value) return "TcpServer";
    if (std::is_same<Side, ClientSide>::value) return "TcpClient";
    return "Udp";
  }
};

}  // namespace test
}  // namespace velka
