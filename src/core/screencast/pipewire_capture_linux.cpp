/*
 * Receives a screen's pictures from PipeWire and hands the newest to a LatestFrame. Open builds
 * loop, context, core and stream in that order, offers the formats it accepts and returns while
 * negotiation goes on in the loop's thread. There onParamChanged stores the agreed size, onProcess
 * uses it to copy pictures into the sink, and onStateChanged and onCoreError turn changes into
 * events. The callbacks share Impl's plain fields without a lock because they run on that one
 * thread; the frame counter is atomic because other threads read it.
 */
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "screencast/pipewire_capture.h"

namespace screencast {

// PipeWire holds this object's raw address as callback data, so it stays at one place on the heap
// until the stream and core are gone. The sink is borrowed and must outlive it.
struct PipeWireCapture::Impl {
  LatestFrame* sink = nullptr;
  Events events;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  spa_video_info_raw format{};
  bool haveFormat = false;
  bool streamed = false;  // reached streaming once: a pause after it is trouble
  std::atomic<std::uint64_t> frames{0};

  ~Impl() {
    // The thread stops first, so no callback runs during the rest. Then each object goes before
    // the one it was made from. The null checks let Open drop a half-built Impl at any step.
    if (loop != nullptr) pw_thread_loop_stop(loop);
    if (stream != nullptr) pw_stream_destroy(stream);
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_thread_loop_destroy(loop);
  }

  void trouble(const std::string& why) {
    if (events.onTrouble) events.onTrouble(why);
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* m = static_cast<Impl*>(data);
    switch (state) {
      case PW_STREAM_STATE_STREAMING:
        // Tested before the flag is set, so the first start reports nothing and only a return to
        // streaming gives onPaused(false).
        if (m->streamed && m->events.onPaused) m->events.onPaused(false);
        m->streamed = true;
        break;
      case PW_STREAM_STATE_PAUSED:
        // The portal's stream pauses when its session ends or its backend
        // dies, without a word of its own.
        if (m->streamed && m->events.onPaused) m->events.onPaused(true);
        break;
      case PW_STREAM_STATE_ERROR:
        m->trouble(std::string("画面共有のストリームでエラーが発生しました: ") + (error ? error : ""));
        break;
      case PW_STREAM_STATE_UNCONNECTED:
        if (m->streamed) m->trouble("画面共有のストリームが切断されました");
        break;
      default: break;
    }
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* m = static_cast<Impl*>(data);
    // A null param withdraws the format; the last agreed one stays until another arrives.
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    m->format = info;
    m->haveFormat = true;
    if (m->events.onSize) m->events.onSize(static_cast<int>(info.size.width), static_cast<int>(info.size.height));
    // Shared memory only: the frames are read by the processor, never a GPU.
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[1];
    // The choice is a bit mask, one bit for each accepted memory type. The pod lies in buf on the
    // stack, so it must be passed on before this function returns.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(m->stream, params, 1);
  }

  static void onProcess(void* data) {
    auto* m = static_cast<Impl*>(data);
    pw_buffer* newest = nullptr;
    // Only the newest queued buffer matters.
    while (pw_buffer* b = pw_stream_dequeue_buffer(m->stream)) {
      // An older buffer goes straight back, or the producer would run short. With three queued,
      // two are returned unread and the third is used.
      if (newest != nullptr) pw_stream_queue_buffer(m->stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    spa_buffer* buf = newest->buffer;
    if (m->haveFormat && buf->n_datas > 0 && buf->datas[0].data != nullptr && buf->datas[0].chunk != nullptr &&
        buf->datas[0].chunk->size > 0) {
      const spa_data& d = buf->datas[0];
      const int w = static_cast<int>(m->format.size.width);
      const int h = static_cast<int>(m->format.size.height);
      int stride = d.chunk->stride;
      // Without a stride the rows count as packed: a width of 1280 gives 5120 bytes.
      if (stride <= 0) stride = w * 4;
      const auto* pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
      if (static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h) <= d.maxsize - d.chunk->offset) {
        m->sink->Put(pixels, w, h, stride);
        m->frames.fetch_add(1);
      }
    }
    // Returned whether or not it was read, and only after Put has made its copy, since the
    // producer may then overwrite it.
    pw_stream_queue_buffer(m->stream, newest);
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* m = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
      m->trouble(std::string("PipeWireとの接続が切れました: ") + (message ? message : ""));
    }
  }
};

namespace {

// A listener keeps a pointer to its table, not a copy, so both tables are static.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = PipeWireCapture::Impl::onStateChanged;
  e.param_changed = PipeWireCapture::Impl::onParamChanged;
  e.process = PipeWireCapture::Impl::onProcess;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = PipeWireCapture::Impl::onCoreError;
  return e;
}();

std::once_flag initOnce;

}  // namespace

PipeWireCapture::PipeWireCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireCapture::~PipeWireCapture() = default;

std::uint64_t PipeWireCapture::Frames() const { return impl_->frames.load(); }

std::unique_ptr<PipeWireCapture> PipeWireCapture::Open(int fd, std::uint32_t node, LatestFrame& sink, Events events,
                                                       platform::MaybeError* error) {
  std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
  // Returning its nullptr also destroys Impl, which waits for the loop's thread to end. The loop's
  // lock must therefore be released before that, or the thread could not finish.
  auto fail = [&](const std::string& why) -> std::unique_ptr<PipeWireCapture> {
    if (error != nullptr) *error = platform::Error(why);
    return nullptr;
  };
  auto m = std::make_unique<Impl>();
  m->sink = &sink;
  m->events = std::move(events);
  m->loop = pw_thread_loop_new("wrenfield-capture", nullptr);
  if (m->loop == nullptr) {
    ::close(fd);
    return fail("PipeWireを初期化できません");
  }
  m->context = pw_context_new(pw_thread_loop_get_loop(m->loop), nullptr, 0);
  if (m->context == nullptr) {
    ::close(fd);
    return fail("PipeWireを初期化できません");
  }
  if (pw_thread_loop_start(m->loop) < 0) {
    ::close(fd);
    return fail("PipeWireのスレッドを開始できません");
  }
  // The thread already runs, so core and stream are set up under its lock.
  pw_thread_loop_lock(m->loop);
  // Takes the descriptor, failure included.
  m->core = pw_context_connect_fd(m->context, fd, nullptr, 0);
  if (m->core == nullptr) {
    pw_thread_loop_unlock(m->loop);
    return fail("画面共有のPipeWireに接続できません");
  }
  pw_core_add_listener(m->core, &m->coreListener, &kCoreEvents, m.get());
  m->stream = pw_stream_new(m->core, "wrenfield-share",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (m->stream == nullptr) {
    pw_thread_loop_unlock(m->loop);
    return fail("画面共有のストリームを作れません");
  }
  pw_stream_add_listener(m->stream, &m->streamListener, &kStreamEvents, m.get());

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  const spa_rectangle minSize = SPA_RECTANGLE(1, 1), defSize = SPA_RECTANGLE(1280, 720),
                      maxSize = SPA_RECTANGLE(8192, 8192);
  // A rate of 0/1 stands for a variable one, with frames coming as the screen changes; the limit
  // is maxFramerate, at most 10.
  const spa_fraction noRate = SPA_FRACTION(0, 1), minRate = SPA_FRACTION(0, 1), defRate = SPA_FRACTION(10, 1),
                     maxRate = SPA_FRACTION(10, 1);
  const spa_pod* params[1];
  // The first value of a choice is the preferred one, which is why BGRx appears twice among the
  // three. BGRA has the same byte order, with alpha in the byte that Frame leaves unused.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&noRate), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  // MAP_BUFFERS makes the memory readable through datas[0].data. Success only means the request
  // was made: later failures come through onTrouble, and events may arrive before Open returns.
  const int rc = pw_stream_connect(
      m->stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(m->loop);
  if (rc < 0) return fail("画面共有のストリームに接続できません");
  return std::unique_ptr<PipeWireCapture>(new PipeWireCapture(std::move(m)));
}

}  // namespace screencast
