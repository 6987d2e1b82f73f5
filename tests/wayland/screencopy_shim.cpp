// LD_PRELOAD library for xdg-desktop-portal-wlr 0.7 in a test's headless
// session. Without a GPU, sway offers screen copies in shared memory only,
// and that portal then refuses to start a screen cast: it asks for a
// DMA-BUF format whenever its own interface version is 3 or more. This
// reports, after each shared-memory `buffer` event of a screen-copy frame,
// the same layout as a `linux_dmabuf` event too; PipeWire still negotiates
// shared memory. Desktops with a GPU never need it.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

extern "C" {

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

}  // extern "C"

namespace {

using Fn = void (*)(void);
using AddListener = int (*)(struct wl_proxy*, Fn*, void*);

// zwlr_screencopy_frame_v1's events, in protocol order (version 3).
enum Event { Buffer, Flags, Ready, Failed, Damage, LinuxDmabuf, BufferDone, EventCount };

struct Hook {
  Fn* original;  // the portal's own listener
  void* data;
};

template <typename... A>
void forward(Hook* h, Event e, struct wl_proxy* p, A... a) {
  if (h->original[e] != nullptr) {
    reinterpret_cast<void (*)(void*, struct wl_proxy*, A...)>(h->original[e])(h->data, p, a...);
  }
}

// wl_shm's two mandatory formats have codes of their own; the others are
// the DRM fourcc already.
std::uint32_t drmFourcc(std::uint32_t shm) {
  if (shm == 0) return 0x34325241;  // AR24
  if (shm == 1) return 0x34325258;  // XR24
  return shm;
}

void onBuffer(void* d, struct wl_proxy* p, std::uint32_t format, std::uint32_t w, std::uint32_t h,
              std::uint32_t stride) {
  auto* hook = static_cast<Hook*>(d);
  forward(hook, Buffer, p, format, w, h, stride);
  forward(hook, LinuxDmabuf, p, drmFourcc(format), w, h);
}
void onFlags(void* d, struct wl_proxy* p, std::uint32_t f) { forward(static_cast<Hook*>(d), Flags, p, f); }
void onReady(void* d, struct wl_proxy* p, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  forward(static_cast<Hook*>(d), Ready, p, a, b, c);
}
void onFailed(void* d, struct wl_proxy* p) { forward(static_cast<Hook*>(d), Failed, p); }
void onDamage(void* d, struct wl_proxy* p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  forward(static_cast<Hook*>(d), Damage, p, x, y, w, h);
}
void onLinuxDmabuf(void* d, struct wl_proxy* p, std::uint32_t f, std::uint32_t w, std::uint32_t h) {
  forward(static_cast<Hook*>(d), LinuxDmabuf, p, f, w, h);
}
void onBufferDone(void* d, struct wl_proxy* p) { forward(static_cast<Hook*>(d), BufferDone, p); }

Fn ours[EventCount] = {
    reinterpret_cast<Fn>(onBuffer), reinterpret_cast<Fn>(onFlags),       reinterpret_cast<Fn>(onReady),
    reinterpret_cast<Fn>(onFailed), reinterpret_cast<Fn>(onDamage),      reinterpret_cast<Fn>(onLinuxDmabuf),
    reinterpret_cast<Fn>(onBufferDone)};

}  // namespace

extern "C" int wl_proxy_add_listener(struct wl_proxy* proxy, Fn* implementation, void* data) {
  static auto next = reinterpret_cast<AddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
  const char* cls = wl_proxy_get_class(proxy);
  if (cls == nullptr || std::strcmp(cls, "zwlr_screencopy_frame_v1") != 0) return next(proxy, implementation, data);
  // One per frame for the life of the test's portal: a few bytes a frame.
  auto* hook = new Hook{implementation, data};
  return next(proxy, ours, hook);
}
