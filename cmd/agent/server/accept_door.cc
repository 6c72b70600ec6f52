#include "cmd/agent/server/accept_door.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/core/text.h"
#include "pkg/logger/std_log.h"

namespace ostrel::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often, at most, the standard log says that connections are refused.
constexpr std::chrono::seconds kRefusalLogEvery{60};
// Connections taken per wake-up, so that the door looks at its wake-up (a
// stop) now and then during a flood.
constexpr int kAcceptsPerWake = 256;

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The inode of the file that `fd` names now; 0 when `fd` is closed.
ino_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

int MillisUntil(steady_clock::time_point when) {
  const auto left = std::chrono::ceil<milliseconds>(when - steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// The door's thread and what only it touches.
class AcceptDoor::Loop {
 public:
  Loop(AcceptDoor& door, int listen_fd, int reserve)
      : door_(door), listen_fd_(listen_fd), reserve_(reserve) {}
  ~Loop() {
    ::close(listen_fd_);
    if (reserve_ >= 0) ::close(reserve_);
  }

  void Run() {
    while (!door_.closing_.load()) {
      const auto now = steady_clock::now();
      if (now - last_count_ >= kRecount) Recount();
      pollfd p[2] = {{door_.wake_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      const bool paused = now < paused_until_;
      const int wait = MillisUntil(paused ? std::min(paused_until_, last_count_ + kRecount)
                                          : last_count_ + kRecount);
      if (::poll(p, paused ? 1 : 2, wait) < 0 && errno != EINTR) {
        // Cannot happen with valid descriptors; pause rather than spin.
        Pause();
        continue;
      }
      if (p[0].revents != 0 || door_.closing_.load()) return;
      if (!paused && (p[1].revents & POLLIN) != 0) Accept();
    }
  }

 private:
  void Pause() { paused_until_ = steady_clock::now() + kAcceptBackoff; }

  void Recount() {
    for (auto it = open_.begin(); it != open_.end();) {
      it = InodeOf(it->first) == it->second ? std::next(it) : open_.erase(it);
    }
    last_count_ = steady_clock::now();
    door_.connections_.store(static_cast<int>(open_.size()));
  }

  void Refuse(int fd, const std::string& why) {
    door_.refused_.fetch_add(1);  // before the client can see the close
    ::close(fd);
    const auto now = steady_clock::now();
    if (last_refusal_log_ != steady_clock::time_point{} &&
        now - last_refusal_log_ < kRefusalLogEvery) {
      return;
    }
    last_refusal_log_ = now;
    stdlog::Print("Rpc connections refused: " + why + "; new ones are closed at once meanwhile");
  }

  // Out of descriptors: the reserve makes room to take one waiting connection
  // and close it. False when there is no reserve to give.
  bool ShedOne() {
    if (reserve_ < 0) reserve_ = OpenReserve();
    if (reserve_ < 0) return false;
    ::close(reserve_);
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Refuse(fd, "the process is out of descriptors");
    reserve_ = OpenReserve();  // after the close, which freed the room for it
    return fd >= 0;
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(fd);
        continue;
      }
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
          if (ShedOne()) continue;
          Pause();
          return;
        case EAGAIN:
          return;
        default:
          // Out of memory or something unforeseen: the port is kept and
          // accepting tried again shortly.
          Pause();
          return;
      }
    }
  }

  void Admit(int fd) {
    const int cap = door_.options_.max_connections;
    if (static_cast<int>(open_.size()) >= cap &&
        steady_clock::now() - last_count_ >= kRecountAtCap) {
      Recount();
    }
    if (static_cast<int>(open_.size()) >= cap) {
      Refuse(fd, "at the limit of " + std::to_string(cap) + " connections");
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const ino_t inode = InodeOf(fd);
    // A number the library closed may come back for this connection: the
    // entry is replaced, since that connection is over.
    open_[fd] = inode;
    door_.connections_.store(static_cast<int>(open_.size()));
    door_.hand_off_(fd);
  }

  AcceptDoor& door_;
  const int listen_fd_;
  int reserve_;                          // -1 when it could not be had
  std::unordered_map<int, ino_t> open_;  // handed over: descriptor -> inode
  steady_clock::time_point last_count_ = steady_clock::now();
  steady_clock::time_point paused_until_{};
  steady_clock::time_point last_refusal_log_{};
};

AcceptDoor::AcceptDoor(Options options, HandOff hand_off)
    : options_(options),
      hand_off_(std::move(hand_off)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AcceptDoor::~AcceptDoor() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

void AcceptDoor::Start(int listen_fd) {
  // Taken here, while the process surely has room for it.
  const int reserve = OpenReserve();
  thread_ = std::thread([this, listen_fd, reserve] { Loop(*this, listen_fd, reserve).Run(); });
}

void AcceptDoor::Close() {
  if (!thread_.joinable()) return;
  closing_.store(true);  // seen within kRecount even without the wake-up
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof(one));
  thread_.join();
}

}  // namespace ostrel::server
