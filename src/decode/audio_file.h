// Opening an audio file for reading. Only regular files are read: a FIFO or
// a device under an audio file's name would block the reader or never end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/result.h"

namespace qd {

// An open regular file, read by offset (several readers may share it, each
// with its own position). Move-only; closes the file when destroyed.
class AudioFile {
 public:
  AudioFile() = default;
  AudioFile(AudioFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  AudioFile& operator=(AudioFile&& o) noexcept;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;
  ~AudioFile();

  bool is_open() const { return fd_ >= 0; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to n bytes at `offset`: the count read (0 at the end), or -1
  // on an error with errno set.
  ssize_t read_at(void* out, std::size_t n, std::uint64_t offset) const;

 private:
  friend Result<AudioFile> open_audio_file(const std::string& path);
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A read position in an AudioFile that sees the file up to `end`, with the
// moves that the libraries' read and seek callbacks ask for; or only the
// bytes from `begin` to `end`, which it sees as a file of their own.
class FileCursor {
 public:
  FileCursor(const AudioFile& file, std::uint64_t end) : file_(&file), end_(end) {}
  FileCursor(const AudioFile& file, std::uint64_t begin, std::uint64_t end)
      : file_(&file), begin_(begin), end_(end > begin ? end - begin : 0) {}
  // Reads up to n bytes, never past the end: the count (0 at the end), or
  // -1 on an error with errno set.
  ssize_t read(void* out, std::size_t n);
  // Moves like fseek (SEEK_SET, SEEK_CUR, or SEEK_END counted from the
  // end); false for another `whence` or a position before the start.
  bool seek(std::int64_t offset, int whence);
  std::uint64_t pos() const { return pos_; }
  std::uint64_t end() const { return end_; }

 private:
  const AudioFile* file_;
  std::uint64_t begin_ = 0;  // in the file
  std::uint64_t end_;        // from begin_
  std::uint64_t pos_ = 0;    // from begin_
};

// Opens without blocking and checks that it is a regular file. Errors: the
// system's text of the open error unchanged, or "not a regular file" in the
// current interface language.
Result<AudioFile> open_audio_file(const std::string& path);

// How much of a file the decoding library may see. In a WAV or AIFF file a
// chunk other than the audio data that claims more bytes than the file
// holds ends the view where that chunk begins: the library never reads it
// and never allocates the size it claims. Every other file is seen whole.
// `head` is the file's first bytes (at least 12 to be recognised).
std::uint64_t readable_length(const AudioFile& file, std::string_view head);

}  // namespace qd
