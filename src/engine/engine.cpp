#include "engine/engine.h"

#include <cstdio>

#include "i18n/i18n.h"

namespace qd {

Engine::Engine(AudioOutputService& service) : shared_(std::make_shared<PlaybackShared>()) {
  auto fail = [this](std::string why) {
    stream_.reset();
    render_.reset();
    device_name_.clear();
    error_ = std::move(why);
  };

  if (!service.has_default_device()) {
    fail(tr("kein Ausgabegerät", "no output device"));
    return;
  }
  auto name = service.device_name();
  device_name_ = name ? *name : std::string("?");

  auto cfg = service.default_config();
  if (!cfg) {
    fail(cfg.error());
    return;
  }
  const OutputSampleFormat format = cfg->format;
  if (format == OutputSampleFormat::Other) {
    fail(fmt_format_error(cfg->format_name));
    return;
  }

  render_ = std::make_unique<RenderState>();
  render_->shared = shared_;
  render_->output_rate = static_cast<double>(cfg->sample_rate);
  render_->output_channels = cfg->channels;

  RenderState* st = render_.get();
  DataCallback data;
  switch (format) {
    case OutputSampleFormat::F32:
      data = [st](void* buf, std::size_t n) { render_f32(*st, static_cast<float*>(buf), n); };
      break;
    case OutputSampleFormat::I32:
      data = [st](void* buf, std::size_t n) { render_i32(*st, static_cast<std::int32_t*>(buf), n); };
      break;
    default:
      data = [st](void* buf, std::size_t n) { render_i16(*st, static_cast<std::int16_t*>(buf), n); };
      break;
  }
  auto stream = service.build_stream(*cfg, std::move(data), &Engine::on_stream_error);
  if (!stream) {
    fail(stream.error());
    return;
  }
  // The device may run at another rate or channel count than asked for; the
  // stream has not started yet, so the render state can still follow it.
  const OutputConfig got = (*stream)->config();
  if (got.sample_rate > 0) render_->output_rate = static_cast<double>(got.sample_rate);
  render_->output_channels = got.channels;
  stream_ = std::move(*stream);
  if (auto started = stream_->play(); !started) {
    fail(started.error());
    return;
  }
}

Engine::~Engine() {
  stream_.reset();  // stops the audio thread before the render state goes
  render_.reset();
}

std::string Engine::fmt_format_error(const std::string& name) {
  return std::string(tr("Ausgabeformat ", "Output format ")) + name +
         tr(" nicht unterstützt", " not supported");
}

void Engine::load(DecodedTrackPtr track) {
  // All of it under the lock: the callback stores the results of a period
  // (its position, the end of its track) only while it holds the lock and
  // the generation is still the one of its track, so those stores can never
  // fall between the resets here and the new generation.
  {
    std::lock_guard<std::mutex> lock(shared_->track_mutex);
    shared_->playing.store(false);
    shared_->reached_end.store(false);
    shared_->track.swap(track);
    shared_->position.store(0.0);
    shared_->generation.fetch_add(1);
  }
  // The old track (now in `track`) is released here, outside the lock.
  track.reset();
}

void Engine::set_loop(bool looping, std::uint64_t start, std::uint64_t end) {
  shared_->loop_start.store(start);
  shared_->loop_end.store(end);
  shared_->looping.store(looping);
}

void Engine::on_stream_error(const std::string& error) {
  std::fprintf(stderr, "Audio-Fehler: %s\n", error.c_str());
}

}  // namespace qd
