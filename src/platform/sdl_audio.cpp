/*
 * Plays audio through SDL2: reports the default output device and opens streams whose samples come
 * from a caller's callback. A caller can take default_config, which describes the device or falls
 * back to common values, and hand it to build_stream. That opens an SdlStream, still paused, and
 * its config then tells the rate, channels and buffer size obtained. After play, SDL calls back on
 * its own thread and the data callback fills each buffer. The audio subsystem is held from the
 * constructor to the destructor of the service, so streams should be gone before it is.
 */
#include "platform/sdl_audio.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "text/text.h"

namespace qd {

namespace {

std::string sdl_error() { return text::utf8_lossy(SDL_GetError()); }

// What the engine renders for an SDL sample format, and the format's name.
std::pair<OutputSampleFormat, std::string> classify(SDL_AudioFormat f) {
  switch (f) {
    case AUDIO_F32SYS: return {OutputSampleFormat::F32, "F32"};
    case AUDIO_S32SYS: return {OutputSampleFormat::I32, "I32"};
    case AUDIO_S16SYS: return {OutputSampleFormat::I16, "I16"};
    case AUDIO_U8: return {OutputSampleFormat::Other, "U8"};
    case AUDIO_S8: return {OutputSampleFormat::Other, "I8"};
    case AUDIO_U16LSB: case AUDIO_U16MSB: return {OutputSampleFormat::Other, "U16"};
    default: break;
  }
  // Other-endian forms: SDL converts those for us, so render natively.
  if (SDL_AUDIO_ISFLOAT(f) && SDL_AUDIO_BITSIZE(f) == 32) return {OutputSampleFormat::F32, "F32"};
  // The float test has to come first: SDL's float formats also carry the signed bit, so a
  // byte-swapped 32-bit float would otherwise be taken for I32.
  if (SDL_AUDIO_ISSIGNED(f) && SDL_AUDIO_BITSIZE(f) == 32) return {OutputSampleFormat::I32, "I32"};
  if (SDL_AUDIO_ISSIGNED(f) && SDL_AUDIO_BITSIZE(f) == 16) return {OutputSampleFormat::I16, "I16"};
  char name[16];
  std::snprintf(name, sizeof name, "0x%04X", static_cast<unsigned>(f));
  return {OutputSampleFormat::Other, name};
}

SDL_AudioFormat sdl_format(OutputSampleFormat f) {
  switch (f) {
    case OutputSampleFormat::I32: return AUDIO_S32SYS;
    case OutputSampleFormat::I16: return AUDIO_S16SYS;
    // Other lands here too: for a U8 device the stream is opened as F32 and SDL converts.
    default: return AUDIO_F32SYS;
  }
}

class SdlStream final : public OutputStream {
 public:
  SdlStream(DataCallback data, ErrorCallback error)
      : data_(std::move(data)), error_(std::move(error)) {}
  // Closing waits for a running callback to return, so data_ is still alive whenever the audio
  // thread uses it.
  ~SdlStream() override {
    if (device_ != 0) SDL_CloseAudioDevice(device_);
  }

  Result<Unit> open(const OutputConfig& want_cfg) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(want_cfg.sample_rate);
    want.channels = static_cast<Uint8>(want_cfg.channels);
    want.format = sdl_format(want_cfg.format);
    want.samples = static_cast<Uint16>(want_cfg.buffer_frames > 0 ? want_cfg.buffer_frames : 1024);
    want.callback = &SdlStream::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // Rate and channel count may follow the device; the sample format never
    // changes (SDL converts when the device wants another).
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device_ == 0) return Status::failure(sdl_error());
    config_ = want_cfg;
    // A request for 44100 Hz may come back as 48000; the data callback must produce the rate and
    // channels in config_, not those asked for.
    config_.sample_rate = have.freq > 0 ? static_cast<std::uint32_t>(have.freq) : want_cfg.sample_rate;
    config_.channels = have.channels;
    config_.buffer_frames = have.samples;
    bytes_per_sample_ = SDL_AUDIO_BITSIZE(have.format) / 8;
    return ok_status();
  }

  Status play() override {
    SDL_PauseAudioDevice(device_, 0);
    // SDL_PauseAudioDevice returns nothing, so the status is what shows whether the device runs.
    if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING) return Status::failure(sdl_error());
    return ok_status();
  }

  OutputConfig config() const override { return config_; }
  std::uint32_t device_id() const override { return device_; }

 private:
  static void SDLCALL callback(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<SdlStream*>(userdata);
    // Counts single samples over all channels, not frames: 1024 stereo frames of F32 are 8192
    // bytes, so n is 2048.
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) / self->bytes_per_sample_ : 0;
    self->data_(stream, n);
  }

  DataCallback data_;
  ErrorCallback error_;  // SDL reports device loss as an event; see the window loop
  SDL_AudioDeviceID device_ = 0;
  OutputConfig config_;
  std::size_t bytes_per_sample_ = 4;
};

}  // namespace

SdlAudioOutput::SdlAudioOutput() {
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "quillendrift");
  initialised_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

SdlAudioOutput::~SdlAudioOutput() {
  if (initialised_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlAudioOutput::has_default_device() {
  // SDL gives -1 when it cannot list the devices; that counts as none.
  return initialised_ && SDL_GetNumAudioDevices(0) > 0;
}

Result<std::string> SdlAudioOutput::device_name() {
  char* name = nullptr;
  SDL_AudioSpec spec{};
  if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name != nullptr) {
    // Copied before SDL_free, as the caller owns the string SDL allocated.
    std::string s = text::utf8_lossy(name);
    SDL_free(name);
    return s;
  }
  if (name != nullptr) SDL_free(name);
  return Result<std::string>::failure(sdl_error());
}

Result<OutputConfig> SdlAudioOutput::default_config() {
  OutputConfig cfg;
  char* name = nullptr;
  SDL_AudioSpec spec{};
  const bool known = SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0;
  if (name != nullptr) SDL_free(name);
  if (known && spec.freq > 0 && spec.channels > 0) {
    cfg.sample_rate = static_cast<std::uint32_t>(spec.freq);
    cfg.channels = spec.channels;
    std::tie(cfg.format, cfg.format_name) = classify(spec.format);
    cfg.buffer_frames = spec.samples;
  } else {
    // Only some backends can tell the device's own format: ask for a common
    // one and let the device adjust rate and channels.
    cfg.sample_rate = 48000;
    cfg.channels = 2;
    cfg.format = OutputSampleFormat::F32;
    cfg.format_name = "F32";
    cfg.buffer_frames = 1024;
  }
  return cfg;
}

Result<std::unique_ptr<OutputStream>> SdlAudioOutput::build_stream(const OutputConfig& config,
                                                                   DataCallback data,
                                                                   ErrorCallback error) {
  using R = Result<std::unique_ptr<OutputStream>>;
  // The stream lives on the heap because SDL keeps its address as userdata; moving the unique_ptr
  // leaves that address unchanged. When open fails, device_ is 0 and the destructor closes
  // nothing.
  auto stream = std::make_unique<SdlStream>(std::move(data), std::move(error));
  if (auto opened = stream->open(config); !opened) return R::failure(opened.error());
  return R(std::unique_ptr<OutputStream>(std::move(stream)));
}

}  // namespace qd
