// The audio output service as the engine sees it: the default device, its
// mix format, and a stream whose own thread calls a data callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "text/result.h"

namespace qd {

enum class OutputSampleFormat { F32, I32, I16, Other };

struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  OutputSampleFormat format = OutputSampleFormat::F32;
  std::string format_name;  // the service's name for the format ("F32", "I24", …)
  std::uint32_t buffer_frames = 0;  // frames per period, when known
};

// Called on the audio thread with the device buffer and its length in
// samples (of the format the stream was built for).
using DataCallback = std::function<void(void* buffer, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Status play() = 0;
  // The configuration the device actually runs with.
  virtual OutputConfig config() const = 0;
  // The service's id of the opened device (0 when it has none).
  virtual std::uint32_t device_id() const { return 0; }
};

class AudioOutputService {
 public:
  virtual ~AudioOutputService() = default;
  virtual bool has_default_device() = 0;
  virtual Result<std::string> device_name() = 0;
  virtual Result<OutputConfig> default_config() = 0;
  virtual Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& config,
                                                             DataCallback data,
                                                             ErrorCallback error) = 0;
};

}  // namespace qd
