/*
 * Finds the LAME library at run time and uses it to turn interleaved float samples into MP3 bytes
 * in memory. The process-wide library is opened once, on first use, from a list of candidate
 * paths, so a replacement opener has to be installed before that. An encoding call looks up the
 * functions it needs by name, sets up an encoder handle, feeds it cleaned samples chunk by chunk,
 * flushes it and then writes the info tag over the start of the output. Failures come back as a
 * Result with a message.
 */
#include "mp3/mp3.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "i18n/i18n.h"
#include "text/numeric.h"
#include "text/text.h"

namespace qd {

// ---------------------------------------------------------------- loading

std::vector<std::string> lame_candidate_paths() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("QUILLENDRIFT_LAME"); env != nullptr && *env != '\0') out.emplace_back(env);
  std::array<char, PATH_MAX> buf{};
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    const std::string exe(buf.data(), static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    if (slash != std::string::npos) {
      const std::string dir = slash == 0 ? "/" : exe.substr(0, slash + 1);
      out.push_back(dir + "libmp3lame.so.0");
      out.push_back(dir + "libmp3lame.so");
    }
  }
  out.emplace_back("libmp3lame.so.0");
  out.emplace_back("libmp3lame.so");
  return out;
}

void* LameLibrary::dlopen_opener(const std::string& path) {
  if (path.empty()) return nullptr;  // dlopen("") would give the main program
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Empty paths are skipped here as well as in dlopen_opener, so a custom opener is not called with
// one. When nothing opens, the result has a null handle and available() is false.
LameLibrary LameLibrary::load_first(const std::vector<std::string>& candidates, const Opener& open) {
  for (const auto& path : candidates) {
    if (path.empty()) continue;
    if (void* h = open(path)) return LameLibrary(h);
  }
  return LameLibrary();
}

namespace {

// Built on first use, so that an opener installed during static
// initialisation of another file is not lost.
struct LoaderState {
  // Guards both fields below.
  std::mutex mutex;
  LameLibrary::Opener opener;  // empty: dlopen
  // Set when the load begins, before a file is opened; from then on set_lame_opener refuses.
  bool loaded = false;
};

LoaderState& loader_state() {
  static LoaderState s;
  return s;
}

}  // namespace

bool set_lame_opener(LameLibrary::Opener open) {
  auto& st = loader_state();
  std::lock_guard lock(st.mutex);
  if (st.loaded) return false;
  st.opener = std::move(open);
  return true;
}

// The static's initialiser runs once even with concurrent callers, and a failed load is kept too:
// installing the package later has no effect until the program restarts.
const LameLibrary& load_lame_library() {
  static const LameLibrary lib = [] {
    LameLibrary::Opener open;
    {
      // The opener is copied under the lock but called after it is released, so an opener that
      // calls set_lame_opener gets false instead of deadlocking.
      auto& st = loader_state();
      std::lock_guard lock(st.mutex);
      st.loaded = true;
      open = st.opener;
    }
    if (!open) open = &LameLibrary::dlopen_opener;
    return LameLibrary::load_first(lame_candidate_paths(), open);
  }();
  return lib;
}

bool mp3_available() { return load_lame_library().available(); }

std::string mp3_missing_dll_message() {
  return tr("MP3-Export benötigt das Paket libmp3lame0", "MP3 export needs the package libmp3lame0");
}

// Rounds up to the next step and caps at 320: 0 gives 96, 129 gives 160, 500 gives 320.
// mp3_encode_with passes its rate on unsnapped, so a caller who wants these steps applies this
// first.
std::uint32_t snap_mp3_kbps(std::uint32_t kbps) {
  if (kbps <= 96) return 96;
  if (kbps <= 128) return 128;
  if (kbps <= 160) return 160;
  if (kbps <= 192) return 192;
  if (kbps <= 224) return 224;
  if (kbps <= 256) return 256;
  return 320;
}

// ---------------------------------------------------------------- encoding

namespace {

// LAME's C interface, declared here: the library is only ever loaded at run
// time, never linked or included.
using LameHandle = void*;
using FnInit = LameHandle (*)();
using FnSetInt = int (*)(LameHandle, int);
using FnInitParams = int (*)(LameHandle);
using FnEncodeInterleaved = int (*)(LameHandle, const float*, int, unsigned char*, int);
using FnEncodeLr = int (*)(LameHandle, const float*, const float*, int, unsigned char*, int);
using FnFlush = int (*)(LameHandle, unsigned char*, int);
using FnClose = int (*)(LameHandle);
using FnLametag = std::size_t (*)(LameHandle, unsigned char*, std::size_t);

struct LameApi {
  FnInit init;
  FnSetInt set_num_channels;
  FnSetInt set_in_samplerate;
  FnSetInt set_brate;
  FnSetInt set_quality;
  FnSetInt set_mode;
  FnInitParams init_params;
  FnEncodeInterleaved encode_interleaved;
  FnEncodeLr encode_lr;
  FnFlush flush;
  FnClose close;
  FnLametag lametag;
};

// Clears the pending dlerror text first, so that a message read after a failed lookup belongs to
// this symbol. On failure fn stays as it was and error is filled.
template <typename F>
bool resolve(void* lib, const char* name, F& fn, std::string& error) {
  ::dlerror();
  void* p = ::dlsym(lib, name);
  if (p == nullptr) {
    const char* e = ::dlerror();
    error = fmt::format("LAME: {}", e != nullptr ? text::utf8_lossy(e) : fmt::format("{}: undefined symbol", name));
    return false;
  }
  fn = reinterpret_cast<F>(p);
  return true;
}

// All or nothing: the && chain stops at the first missing symbol, so err names that one and no
// partly filled table gets out.
Result<LameApi> resolve_api(void* lib) {
  LameApi a{};
  std::string err;
  const bool ok = resolve(lib, "lame_init", a.init, err) &&
                  resolve(lib, "lame_set_num_channels", a.set_num_channels, err) &&
                  resolve(lib, "lame_set_in_samplerate", a.set_in_samplerate, err) &&
                  resolve(lib, "lame_set_brate", a.set_brate, err) &&
                  resolve(lib, "lame_set_quality", a.set_quality, err) &&
                  resolve(lib, "lame_set_mode", a.set_mode, err) &&
                  resolve(lib, "lame_init_params", a.init_params, err) &&
                  resolve(lib, "lame_encode_buffer_interleaved_ieee_float", a.encode_interleaved, err) &&
                  resolve(lib, "lame_encode_buffer_ieee_float", a.encode_lr, err) &&
                  resolve(lib, "lame_encode_flush", a.flush, err) && resolve(lib, "lame_close", a.close, err) &&
                  resolve(lib, "lame_get_lametag_frame", a.lametag, err);
  if (!ok) return Result<LameApi>::failure(err);
  return a;
}

// kChunkBytes is derived from this value (10240 + 7200 = 17440), so the two must change together.
constexpr int kChunkFrames = 8192;
constexpr int kChunkBytes = 17440;  // 1.25 × 8192 + 7200, LAME's worst case
constexpr int kModeJointStereo = 1;
constexpr int kModeMono = 3;

}  // namespace

Result<std::vector<unsigned char>> mp3_encode_with(const LameLibrary& lib, std::span<const float> samples,
                                                   std::size_t channels, std::uint32_t rate, std::uint32_t kbps,
                                                   const std::atomic<bool>* cancel) {
  using R = Result<std::vector<unsigned char>>;
  if (!lib.available()) return R::failure(mp3_missing_dll_message());
  if (channels != 1 && channels != 2) {
    return R::failure(tr("MP3 unterstützt nur Mono und Stereo", "MP3 supports mono and stereo only"));
  }
  auto api = resolve_api(lib.handle());
  if (!api) return R::failure(api.error());
  const LameApi& a = *api;

  LameHandle h = a.init();
  if (h == nullptr) return R::failure(tr("LAME konnte nicht initialisiert werden", "LAME could not be initialized"));
  // Closes the encoder on every return from here on. It refers to the table inside api, which is
  // declared earlier and so outlives it.
  struct Closer {
    const LameApi& a;
    LameHandle h;
    ~Closer() { a.close(h); }
  } closer{a, h};

  // Clamps instead of wrapping to a negative number: 4000000000 becomes 2147483647.
  const auto to_int = [](std::uint32_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); };
  a.set_num_channels(h, static_cast<int>(channels));
  a.set_in_samplerate(h, to_int(rate));
  a.set_brate(h, to_int(kbps));
  a.set_quality(h, 2);
  a.set_mode(h, channels == 1 ? kModeMono : kModeJointStereo);
  // The setters' return values are not looked at; a combination LAME rejects shows up here.
  if (a.init_params(h) < 0) {
    return R::failure(tr("LAME: ungültige Parameter (Rate/Bitrate)", "LAME: invalid parameters (rate/bitrate)"));
  }

  // Whole frames only: a trailing sample without its partner is dropped.
  const std::size_t frames = samples.size() / channels;
  std::vector<unsigned char> out;
  // Just a starting size; the vector grows when needed. One second at 44100 Hz reserves 11025
  // bytes, while 320 kbit/s produces about 40000.
  out.reserve(frames / 4);
  std::vector<unsigned char> chunk(kChunkBytes);
  // LAME's analysis takes only finite samples (NaN or infinity trips its
  // internal checks and ends the process).
  std::vector<float> finite(static_cast<std::size_t>(kChunkFrames) * channels);
  // 20000 frames go in as chunks of 8192, 8192 and 3616.
  for (std::size_t f = 0; f < frames; f += kChunkFrames) {
    // The empty error text is how a caller tells cancelling from a real failure.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return R::failure(std::string());
    const int n = static_cast<int>(std::min<std::size_t>(kChunkFrames, frames - f));
    const float* src = samples.data() + f * channels;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) * channels; ++i) finite[i] = finite_sample(src[i]);
    const float* p = finite.data();
    // The interleaved call reads two floats per frame and would run past a mono buffer, so mono
    // uses the two-pointer call with the same data for left and right.
    const int got = channels == 2 ? a.encode_interleaved(h, p, n, chunk.data(), kChunkBytes)
                                  : a.encode_lr(h, p, p, n, chunk.data(), kChunkBytes);
    if (got < 0) {
      return R::failure(fmt::format(fmt::runtime(tr("LAME: Fehler {} beim Kodieren", "LAME: error {} while encoding")),
                                    got));
    }
    // got may be 0 while LAME is still collecting input; then nothing is appended.
    out.insert(out.end(), chunk.begin(), chunk.begin() + std::min(got, kChunkBytes));
  }
  // Fetches the frames LAME still holds back. It has to come before the tag, which describes the
  // finished stream.
  const int tail = a.flush(h, chunk.data(), kChunkBytes);
  if (tail < 0) {
    return R::failure(
        fmt::format(fmt::runtime(tr("LAME: Fehler {} beim Abschluss", "LAME: error {} while finishing")), tail));
  }
  out.insert(out.end(), chunk.begin(), chunk.begin() + std::min(tail, kChunkBytes));

  std::vector<unsigned char> tag(4096, 0);
  const std::size_t tag_size = a.lametag(h, tag.data(), tag.size());
  // The tag replaces the placeholder frame LAME put at the start of the stream, so the length of
  // out stays the same. A size of 0, or one larger than the buffer or the output, leaves the bytes
  // untouched.
  if (tag_size >= 1 && tag_size <= tag.size() && tag_size <= out.size()) {
    std::memcpy(out.data(), tag.data(), tag_size);
  }
  return R(std::move(out));
}

Result<std::vector<unsigned char>> mp3_encode(std::span<const float> samples, std::size_t channels,
                                              std::uint32_t rate, std::uint32_t kbps,
                                              const std::atomic<bool>* cancel) {
  return mp3_encode_with(load_lame_library(), samples, channels, rate, kbps, cancel);
}

}  // namespace qd
