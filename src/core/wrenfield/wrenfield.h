#pragma once
// Addresses of the streaming service for a stream key.

#include <string>

namespace wrenfield {

// The service host ("host" or "host:port"): WRENFIELD_HOST from the
// environment when set and non-empty, else the build-time default.
std::string Host();

// Ingest address "rtmp://{host}/live/{key}". The key is inserted unescaped;
// callers pass a non-empty key.
std::string RTMPURL(const std::string& key);

// Viewer address "rtspt://{host}/live/{key}", or "" for an empty key.
std::string ViewURL(const std::string& key);

}  // namespace wrenfield
