#include "decode/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "decode/byte_order.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

AudioFile& AudioFile::operator=(AudioFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

AudioFile::~AudioFile() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t AudioFile::read_at(void* out, std::size_t n, std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t FileCursor::read(void* out, std::size_t n) {
  if (pos_ >= end_) return 0;
  const std::uint64_t left = end_ - pos_;
  const ssize_t r = file_->read_at(out, left < n ? static_cast<std::size_t>(left) : n, begin_ + pos_);
  if (r > 0) pos_ += static_cast<std::uint64_t>(r);
  return r;
}

bool FileCursor::seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: base = static_cast<std::int64_t>(pos_); break;
    case SEEK_END: base = static_cast<std::int64_t>(end_); break;
    default: return false;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return false;
  pos_ = static_cast<std::uint64_t>(base + offset);
  return true;
}

Result<AudioFile> open_audio_file(const std::string& path) {
  using R = Result<AudioFile>;
  AudioFile file;
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes
  // nothing for a regular file.
  file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd_ < 0) return R::failure(text::system_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return R::failure(text::system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return R::failure(tr("keine reguläre Datei", "not a regular file"));
  file.size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return R(std::move(file));
}

namespace {

// Chunk headers looked at before the rest is left to the library's own
// bounds (a single allocation of the library is capped as well).
constexpr int kMaxHeaders = 4096;

}  // namespace

std::uint64_t readable_length(const AudioFile& file, std::string_view head) {
  const std::uint64_t size = file.size();
  if (head.size() < 12) return size;
  const std::string_view magic = head.substr(0, 4), kind = head.substr(8, 4);
  bool little;
  std::string_view audio_id;
  if ((magic == "RIFF" || magic == "RF64") && kind == "WAVE") {
    little = true;
    audio_id = "data";
  } else if (magic == "FORM" && (kind == "AIFF" || kind == "AIFC")) {
    little = false;
    audio_id = "SSND";
  } else {
    return size;
  }
  std::uint64_t pos = 12;
  for (int i = 0; i < kMaxHeaders && pos + 8 <= size; ++i) {
    char h[8];
    if (file.read_at(h, sizeof h, pos) != static_cast<ssize_t>(sizeof h)) break;
    const std::uint64_t body = little ? le32(h + 4) : be32(h + 4);
    const std::uint64_t end = pos + 8 + body;
    if (end > size) {
      // Audio data may run past the end (a recording cut short, a size
      // left open by a streaming writer): the library reads what is there.
      if (std::string_view(h, 4) == audio_id) return size;
      return pos;
    }
    pos = end + (body & 1u);
  }
  return size;
}

}  // namespace qd
