// The playback engine: one decoded track at a time on the default output,
// and the state it shares with the real-time render callback.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "decode/decoder.h"
#include "engine/output.h"

namespace qd {

// Floats kept in atomics as their bit patterns.
class AtomicF64 {
 public:
  explicit AtomicF64(double v = 0.0) : bits_(std::bit_cast<std::uint64_t>(v)) {}
  double load() const { return std::bit_cast<double>(bits_.load()); }
  void store(double v) { bits_.store(std::bit_cast<std::uint64_t>(v)); }
  // Stores `desired` only while the value is still bit-identical to `expected`.
  bool compare_exchange(double expected, double desired) {
    auto e = std::bit_cast<std::uint64_t>(expected);
    return bits_.compare_exchange_strong(e, std::bit_cast<std::uint64_t>(desired));
  }

 private:
  std::atomic<std::uint64_t> bits_;
};

class AtomicF32 {
 public:
  explicit AtomicF32(float v = 0.0f) : bits_(std::bit_cast<std::uint32_t>(v)) {}
  float load() const { return std::bit_cast<float>(bits_.load()); }
  void store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v)); }
  float exchange(float v) { return std::bit_cast<float>(bits_.exchange(std::bit_cast<std::uint32_t>(v))); }
  // Keeps the larger of the stored and the new value. Both are never
  // negative, so their bit patterns order like the floats.
  void raise_to(float v) {
    const auto nb = std::bit_cast<std::uint32_t>(v);
    auto cur = bits_.load();
    while (nb > cur && !bits_.compare_exchange_weak(cur, nb)) {
    }
  }

 private:
  std::atomic<std::uint32_t> bits_;
};

struct PlaybackShared {
  // Guards `track`. Engine::load also makes its other changes under it, and
  // the callback stores a period's results under it (tried, never waited
  // for), so neither sees half of the other's changes.
  std::mutex track_mutex;
  DecodedTrackPtr track;  // guarded by track_mutex

  std::atomic<std::uint64_t> generation{0};
  AtomicF64 position{0.0};  // source frames, fractional
  std::atomic<std::uint64_t> loop_start{0};
  std::atomic<std::uint64_t> loop_end{0};
  AtomicF32 speed{1.0f};
  AtomicF32 volume{1.0f};
  AtomicF32 peak_l{0.0f};
  AtomicF32 peak_r{0.0f};
  std::atomic<bool> playing{false};
  std::atomic<bool> reached_end{false};
  std::atomic<bool> looping{false};
};

// What the callback owns: its current track and the device's format.
struct RenderState {
  std::shared_ptr<PlaybackShared> shared;
  std::uint64_t cached_generation = std::numeric_limits<std::uint64_t>::max();
  DecodedTrackPtr current;
  double output_rate = 48000.0;
  std::size_t output_channels = 2;
};

// One period of output in each device sample form; `n` is the buffer's
// length in samples.
void render_f32(RenderState& state, float* out, std::size_t n) noexcept;
void render_i32(RenderState& state, std::int32_t* out, std::size_t n) noexcept;
void render_i16(RenderState& state, std::int16_t* out, std::size_t n) noexcept;

// The sample conversions of the three forms (NaN gives 0 in all three).
float to_output_f32(float x) noexcept;
std::int32_t to_output_i32(float x) noexcept;
std::int16_t to_output_i16(float x) noexcept;

class Engine {
 public:
  // Opens and starts the default output; never fails. Without output the
  // reason is kept in error() and everything else keeps working silently.
  explicit Engine(AudioOutputService& service);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void load(DecodedTrackPtr track);
  void play() { shared_->playing.store(true); }
  void pause() { shared_->playing.store(false); }
  bool is_playing() const { return shared_->playing.load(); }
  void seek(double frames) { shared_->position.store(frames > 0.0 ? frames : 0.0); }
  double position() const { return shared_->position.load(); }
  void set_loop(bool looping, std::uint64_t start, std::uint64_t end);
  void set_speed(float factor) { shared_->speed.store(factor); }
  void set_volume(float gain) { shared_->volume.store(gain); }

  bool has_stream() const { return stream_ != nullptr; }
  // The output service's id of the open device (0 without a stream).
  std::uint32_t device_id() const { return stream_ ? stream_->device_id() : 0; }
  const std::string& device_name() const { return device_name_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::shared_ptr<PlaybackShared>& shared() const { return shared_; }

  // A running stream reported an error (or the device went away): one line
  // on the standard error stream, nothing else.
  static void on_stream_error(const std::string& error);

 private:
  static std::string fmt_format_error(const std::string& name);

  std::shared_ptr<PlaybackShared> shared_;
  std::unique_ptr<RenderState> render_;  // outlives the stream
  std::unique_ptr<OutputStream> stream_;
  std::string device_name_;
  std::optional<std::string> error_;
};

}  // namespace qd
