// What the decoding paths share inside the decoder: the library's error
// texts and the codec facts the dispatcher routes by. Not for callers
// outside the decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "decode/decoder.h"

namespace qd {

class VorbisStream;

namespace detail {

// The decoding library's text for an error code, as UTF-8.
std::string av_error_text(int err);
// Errors of the byte source itself (the file went away, a read failed), as
// opposed to errors about the data.
bool is_io_error(int err);
bool is_pcm(AVCodecID id);
bool is_ogg(const AVFormatContext* fmt);

// Ogg Vorbis through libvorbisfile, sample-exact.
Result<DecodedTrack> decode_vorbis(VorbisStream& vs, std::optional<std::uint32_t> bits,
                                   const DecodeStop& should_stop, const DecodeWatch& watch);

// Every other codec through the decoding library, packet by packet, from the
// stream `stream_index` of the opened container.
Result<DecodedTrack> decode_packets(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                    const DecodeWatch& watch);

}  // namespace detail
}  // namespace qd
