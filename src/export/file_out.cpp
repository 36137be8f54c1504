#include "export/file_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qd {

FileOut::~FileOut() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileOut::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return Status::failure(system_error_text(errno));
  return ok_status();
}

Status FileOut::write_out(const unsigned char* p, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::failure(system_error_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

Status FileOut::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (buf_.size() + size <= cap_) {
    buf_.insert(buf_.end(), p, p + size);
    return ok_status();
  }
  if (auto s = flush(); !s) return s;
  if (size >= cap_) return write_out(p, size);
  buf_.insert(buf_.end(), p, p + size);
  return ok_status();
}

Status FileOut::flush() {
  if (buf_.empty()) return ok_status();
  auto s = write_out(buf_.data(), buf_.size());
  buf_.clear();
  return s;
}

Status FileOut::close() {
  auto s = flush();
  if (fd_ >= 0) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && s) return Status::failure(system_error_text(errno));
  }
  return s;
}

}  // namespace qd
