#include "store/use_lock.hpp"

#include "store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace cvg::store {
namespace {

int open_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// flock, retried when a signal interrupts the wait; the errno of a failure.
int lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

UseLock UseLock::shared(const std::string& db_path) {
  const int fd = open_lock_file(path_for(db_path));
  if (const int err = lock(fd, LOCK_SH); err != 0) {
    ::close(fd);
    throw StoreError("cannot lock " + path_for(db_path) + ": " + std::strerror(err));
  }
  return UseLock(fd);
}

std::optional<UseLock> UseLock::try_exclusive(const std::string& db_path) {
  const int fd = open_lock_file(path_for(db_path));
  const int err = lock(fd, LOCK_EX | LOCK_NB);
  if (err == 0) return UseLock(fd);
  ::close(fd);
  if (err == EWOULDBLOCK) return std::nullopt;
  throw StoreError("cannot lock " + path_for(db_path) + ": " + std::strerror(err));
}

UseLock::UseLock(UseLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UseLock& UseLock::operator=(UseLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UseLock::~UseLock() {
  if (fd_ >= 0) ::close(fd_);
}

BatchTurn::BatchTurn(const std::string& db_path) : fd_(open_lock_file(path_for(db_path))) {}

BatchTurn::~BatchTurn() { ::close(fd_); }

BatchTurn::Held::Held(BatchTurn* turn) {
  if (turn != nullptr && lock(turn->fd_, LOCK_EX) == 0) turn_ = turn;
}

BatchTurn::Held::~Held() {
  if (turn_ != nullptr) lock(turn_->fd_, LOCK_UN);
}

}  // namespace cvg::store
