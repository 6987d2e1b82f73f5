#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "winlist/internal.h"
#include "winlist/winlist.h"
#include "winlist/x11.h"

namespace winlist {

namespace {

// One window enumeration at a time, for its whole run.
std::mutex enumMu;

// Longest title we read, in 32-bit units of the property protocol.
constexpr std::uint32_t maxTitleUnits = 16384;

// The root's _NET_SUPPORTING_WM_CHECK must name a live window that names
// itself; otherwise a client list left behind by a window manager that has
// gone would be believed.
bool haveWindowManager(xcb_ewmh_connection_t* ewmh, xcb_window_t root) {
  xcb_window_t check = XCB_NONE;
  if (!xcb_ewmh_get_supporting_wm_check_reply(ewmh, xcb_ewmh_get_supporting_wm_check(ewmh, root), &check,
                                              nullptr)) {
    return false;
  }
  xcb_window_t self = XCB_NONE;
  if (!xcb_ewmh_get_supporting_wm_check_reply(ewmh, xcb_ewmh_get_supporting_wm_check(ewmh, check), &self,
                                              nullptr)) {
    return false;
  }
  return self == check;
}

// nullopt when the manager keeps no client list.
std::optional<std::vector<xcb_window_t>> managedClients(xcb_ewmh_connection_t* ewmh, int screen) {
  xcb_ewmh_get_windows_reply_t list;
  if (!xcb_ewmh_get_client_list_reply(ewmh, xcb_ewmh_get_client_list(ewmh, screen), &list, nullptr)) {
    return std::nullopt;
  }
  std::vector<xcb_window_t> out(list.windows, list.windows + list.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&list);
  return out;
}

std::vector<xcb_window_t> rootChildren(xcb_connection_t* c, xcb_window_t root) {
  std::vector<xcb_window_t> out;
  xcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (tree) {
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    out.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
  }
  return out;
}

std::string_view propertyBytes(const xcb_get_property_reply_t* r) {
  if (!r || r->type == XCB_NONE || r->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(r)),
          static_cast<std::size_t>(xcb_get_property_value_length(r))};
}

struct candidate {
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_property_cookie_t netName;
  xcb_get_property_cookie_t name;
};

}  // namespace

std::vector<WindowInfo> EnumVisibleWindows() {
  std::lock_guard lock(enumMu);
  std::vector<WindowInfo> enumBuf;
  xConnection x;
  if (!x.ok()) return enumBuf;
  xcb_connection_t* c = x.get();

  xcb_ewmh_connection_t ewmh;
  if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return enumBuf;

  // With a window manager the root's children are its frames; the clients
  // it lists are the application windows, which stay mapped while shown.
  std::optional<std::vector<xcb_window_t>> clients;
  if (haveWindowManager(&ewmh, x.root())) clients = managedClients(&ewmh, x.screenNumber());
  const bool managed = clients.has_value();
  const std::vector<xcb_window_t> windows = managed ? std::move(*clients) : rootChildren(c, x.root());

  // Ask for everything first, then read the answers: one round trip.
  std::vector<candidate> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    pending.push_back(
        {w, xcb_get_window_attributes(c, w),
         xcb_get_property(c, 0, w, ewmh._NET_WM_NAME, ewmh.UTF8_STRING, 0, maxTitleUnits),
         xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, maxTitleUnits)});
  }
  for (const candidate& p : pending) {
    xcbPtr<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(c, p.attributes, nullptr));
    xcbPtr<xcb_get_property_reply_t> netName(xcb_get_property_reply(c, p.netName, nullptr));
    xcbPtr<xcb_get_property_reply_t> name(xcb_get_property_reply(c, p.name, nullptr));
    if (!attr) continue;  // gone meanwhile
    const bool visible =
        managed ? attr->map_state != XCB_MAP_STATE_UNMAPPED : attr->map_state == XCB_MAP_STATE_VIEWABLE;
    if (!visible) continue;
    std::string title = sanitizeUtf8(propertyBytes(netName.get()));
    if (title.empty() && name && name->type == ewmh.UTF8_STRING) {
      title = sanitizeUtf8(propertyBytes(name.get()));
    } else if (title.empty()) {
      title = decodeLatin1(propertyBytes(name.get()));
    }
    if (title.empty()) continue;
    enumBuf.push_back(WindowInfo{std::move(title), static_cast<std::uintptr_t>(p.window)});
  }
  xcb_ewmh_connection_wipe(&ewmh);
  sortWindows(enumBuf);
  return enumBuf;
}

bool WindowExists(std::uintptr_t window) {
  // X ids leave their top three bits clear; anything wider is no window of ours.
  if (window == XCB_NONE || window > 0x1FFFFFFFu) return false;
  xConnection x;
  if (!x.ok()) return false;
  xcbPtr<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(
      x.get(), xcb_get_window_attributes(x.get(), static_cast<xcb_window_t>(window)), nullptr));
  return attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace winlist
