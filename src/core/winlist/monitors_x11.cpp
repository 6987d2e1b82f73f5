#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "winlist/internal.h"
#include "winlist/winlist.h"
#include "winlist/x11.h"

namespace winlist {

namespace {

// One monitor enumeration at a time, for its whole run.
std::mutex monitorMu;

using MonitorBuffer = std::vector<std::optional<MonitorDescription>>;

MonitorDescription describe(std::string name, bool primary, int x, int y, int width, int height) {
  MonitorDescription d;
  d.Name = std::move(name);
  d.IsPrimary = primary;
  d.Left = x;
  d.Top = y;
  d.Right = x + width;
  d.Bottom = y + height;
  return d;
}

// RandR 1.5 monitors: what desktops treat as monitors, including ones
// defined with `xrandr --setmonitor`.
bool readMonitors(xcb_connection_t* c, xcb_window_t root, MonitorBuffer& buf) {
  xcbPtr<xcb_randr_get_monitors_reply_t> r(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!r) return false;
  std::vector<xcb_randr_monitor_info_t*> infos;
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    infos.push_back(it.data);
    names.push_back(xcb_get_atom_name(c, it.data->name));
  }
  for (std::size_t i = 0; i < infos.size(); ++i) {
    xcbPtr<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(c, names[i], nullptr));
    std::string name;
    if (n) name.assign(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
    const auto* m = infos[i];
    buf.emplace_back(describe(decodeLatin1(name), m->primary != 0, m->x, m->y, m->width, m->height));
  }
  return true;
}

// Older servers: one monitor per active CRTC, named after its first output.
bool readCrtcs(xcb_connection_t* c, xcb_window_t root, MonitorBuffer& buf) {
  xcbPtr<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!res) return false;
  xcbPtr<xcb_randr_get_output_primary_reply_t> primary(
      xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
  const xcb_randr_output_t primaryOutput = primary ? primary->output : XCB_NONE;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  const int count = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
  for (int i = 0; i < count; ++i) {
    xcbPtr<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
    if (!crtc || crtc->mode == XCB_NONE || xcb_randr_get_crtc_info_outputs_length(crtc.get()) == 0) continue;
    const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
    const int nOutputs = xcb_randr_get_crtc_info_outputs_length(crtc.get());
    xcbPtr<xcb_randr_get_output_info_reply_t> out(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[0], res->config_timestamp), nullptr));
    std::string name;
    if (out) {
      name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(out.get())),
                  xcb_randr_get_output_info_name_length(out.get()));
    }
    const bool isPrimary = std::find(outputs, outputs + nOutputs, primaryOutput) != outputs + nOutputs;
    buf.emplace_back(describe(decodeLatin1(name), isPrimary, crtc->x, crtc->y, crtc->width, crtc->height));
  }
  return true;
}

}  // namespace

std::vector<MonitorInfo> enumX11Monitors(int randrMinorLimit) {
  std::lock_guard lock(monitorMu);
  MonitorBuffer monitorBuf;
  xConnection x;
  if (!x.ok()) return {};
  xcb_connection_t* c = x.get();

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  bool read = false;
  if (ext && ext->present && randrMinorLimit >= 3) {
    xcbPtr<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    const int minor = !v ? -1 : v->major_version > 1 ? 99 : std::min<int>(v->minor_version, randrMinorLimit);
    if (minor >= 5) read = readMonitors(c, x.root(), monitorBuf);
    if (!read && minor >= 3) read = readCrtcs(c, x.root(), monitorBuf);
  }
  if (!read || monitorBuf.empty()) {
    // Without RandR the one screen is the one monitor.
    monitorBuf.clear();
    const xcb_screen_t* s = x.screen();
    monitorBuf.emplace_back(describe("screen", true, 0, 0, s->width_in_pixels, s->height_in_pixels));
  }
  // X lets every output go unflagged (Xvfb does); the server then treats its
  // first as the primary, and so do we, so one monitor is always メイン.
  const bool anyPrimary =
      std::any_of(monitorBuf.begin(), monitorBuf.end(), [](const auto& d) { return d && d->IsPrimary; });
  if (!anyPrimary) monitorBuf.front()->IsPrimary = true;
  return numberMonitors(monitorBuf);
}

std::vector<MonitorInfo> EnumMonitors() { return enumX11Monitors(5); }

std::optional<Size> DesktopSize() {
  xConnection x;
  if (!x.ok()) return std::nullopt;
  // Asked now rather than read from the connection's set-up: the screen may
  // have been resized since the server started.
  xcbPtr<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), x.root()), nullptr));
  if (!g) return std::nullopt;
  return Size{g->width, g->height};
}

}  // namespace winlist
