// Owners of the decoding library's codec context, frame and packet.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qd::detail {

// Copying is deleted because two owners would free the same context twice; a context still null is
// fine to free.
struct CodecCtx {
  AVCodecContext* ctx = nullptr;
  CodecCtx() = default;
  CodecCtx(const CodecCtx&) = delete;
  CodecCtx& operator=(const CodecCtx&) = delete;
  ~CodecCtx() { avcodec_free_context(&ctx); }
};
struct FramePtr {
  // Null when the allocation fails, so test it before use. Freeing the frame also drops its
  // references to data buffers.
  AVFrame* f = av_frame_alloc();
  FramePtr() = default;
  FramePtr(const FramePtr&) = delete;
  FramePtr& operator=(const FramePtr&) = delete;
  ~FramePtr() { av_frame_free(&f); }
};
struct PacketPtr {
  AVPacket* p = av_packet_alloc();
  PacketPtr() = default;
  PacketPtr(const PacketPtr&) = delete;
  PacketPtr& operator=(const PacketPtr&) = delete;
  ~PacketPtr() { av_packet_free(&p); }
};

}  // namespace qd::detail
