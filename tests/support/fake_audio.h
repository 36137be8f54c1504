// Test support: a scripted audio output service. Each step of opening the
// output can be made to fail; the data callback is kept so a test can pull
// periods through it by hand.
#pragma once

#include <optional>
#include <string>

#include "engine/output.h"

namespace qd::testing {

struct FakeAudioOutput : AudioOutputService {
  bool device = true;
  std::optional<std::string> name_error;
  std::optional<std::string> config_error;
  OutputConfig cfg{2, 48000, OutputSampleFormat::F32, "F32", 512};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  DataCallback data;

  struct Stream : OutputStream {
    FakeAudioOutput* svc;
    explicit Stream(FakeAudioOutput* s) : svc(s) {}
    Status play() override {
      if (svc->play_error) return Status::failure(*svc->play_error);
      return ok_status();
    }
    OutputConfig config() const override { return svc->cfg; }
  };

  bool has_default_device() override { return device; }
  Result<std::string> device_name() override {
    if (name_error) return Result<std::string>::failure(*name_error);
    return std::string("Speakers");
  }
  Result<OutputConfig> default_config() override {
    if (config_error) return Result<OutputConfig>::failure(*config_error);
    return cfg;
  }
  Result<std::unique_ptr<OutputStream>> build_stream(const OutputConfig&, DataCallback d,
                                                     ErrorCallback) override {
    using R = Result<std::unique_ptr<OutputStream>>;
    if (build_error) return R::failure(*build_error);
    data = std::move(d);
    return R(std::unique_ptr<OutputStream>(std::make_unique<Stream>(this)));
  }
};

}  // namespace qd::testing
