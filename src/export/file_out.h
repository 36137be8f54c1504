// A small buffered file writer with the system's error texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "text/result.h"
#include "text/text.h"  // system_error_text

namespace qd {

using text::system_error_text;


class FileOut {
 public:
  explicit FileOut(std::size_t buffer_size) { buf_.reserve(buffer_size); cap_ = buffer_size; }
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  ~FileOut();

  // Creates or truncates the file.
  Status open(const std::string& path);
  Status write(const void* data, std::size_t size);
  // Writes out the buffer.
  Status flush();
  // Flushes and closes; errors of close are reported.
  Status close();

 private:
  Status write_out(const unsigned char* p, std::size_t size);
  int fd_ = -1;
  std::size_t cap_ = 0;
  std::vector<unsigned char> buf_;
};

}  // namespace qd
