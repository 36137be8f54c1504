// The audio output service on SDL2. The only place of the core that
// includes SDL.
#pragma once

#include <memory>

#include "engine/output.h"

namespace qd {

class SdlAudioOutput final : public AudioOutputService {
 public:
  SdlAudioOutput();
  ~SdlAudioOutput() override;
  bool has_default_device() override;
  Result<std::string> device_name() override;
  Result<OutputConfig> default_config() override;
  Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig& config, DataCallback data,
                                                     ErrorCallback error) override;

 private:
  bool initialised_ = false;
};

}  // namespace qd
