// The RPC port's door: accepts TCP connections itself, up to a cap, and hands
// each accepted socket to the gRPC server, which does all the rest (TLS, the
// HTTP/2 handshake and its deadline, the calls) exactly as on a socket it had
// accepted.
//
//   AcceptDoor door({.max_connections = 1024}, [&](int fd) { acceptor->Take(fd); });
//   int port = 0;
//   if (int fd = BindTcp("0.0.0.0:9090", port); fd >= 0) door.Start(fd);
//   ...
//   door.Close();   // the port is closed; connections handed over live on
//
// Why: the gRPC library of this build neither caps its connections nor
// survives running out of descriptors (after one failed accept its listener
// gives the port up for good while the process lives). The door holds the
// port instead, for the life of the server:
//   - At most max_connections handed-over sockets are open at once. One
//     beyond that is closed at once (the client sees the connection end and
//     may retry), so a flood of connections costs the door only the accepting.
//   - Out of descriptors (EMFILE, ENFILE), the door gives up a descriptor it
//     keeps in reserve, accepts the waiting connection with it, closes it and
//     takes the reserve back, so the backlog drains and new clients learn at
//     once that they are refused. Without a reserve it pauses accepting for
//     kAcceptBackoff instead of spinning.
// Bytes never pass through the door, so a call costs what it costs on the
// library's own listener.
//
// Counting: the library closes a socket without telling anyone, so the door
// remembers each handed-over socket by its descriptor number and inode and
// looks again (fstat) at least every kRecount, and at once, at most every
// kRecountAtCap, before refusing a connection at the cap. A descriptor that is
// closed, or now names another file, is a connection that ended.
//
// Thread safety: Start once; Close from one thread at a time;
// connections() and refused() from any thread. The hand-off runs on the door's thread. Close waits
// for that thread; the destructor calls it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace ostrel::server {

class AcceptDoor {
 public:
  // Takes the accepted socket (non-blocking, close-on-exec) and owns it.
  using HandOff = std::function<void(int fd)>;

  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
  static constexpr std::chrono::milliseconds kRecount{1000};
  static constexpr std::chrono::milliseconds kRecountAtCap{50};

  struct Options {
    int max_connections = 1024;
  };

  AcceptDoor(Options options, HandOff hand_off);
  ~AcceptDoor();

  AcceptDoor(const AcceptDoor&) = delete;
  AcceptDoor& operator=(const AcceptDoor&) = delete;

  // Takes the listening socket (non-blocking) and starts accepting.
  void Start(int listen_fd);
  // Closes the listener; later connections are refused by the system. Later
  // calls do nothing.
  void Close();

  // Handed-over connections open at the last count.
  int connections() const { return connections_.load(); }
  // Connections closed at once since Start: over the cap or out of
  // descriptors.
  uint64_t refused() const { return refused_.load(); }

 private:
  class Loop;

  const Options options_;
  const HandOff hand_off_;
  int wake_ = -1;  // eventfd: a write ends the loop
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace ostrel::server
