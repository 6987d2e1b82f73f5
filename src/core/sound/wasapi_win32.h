#pragma once
// Sound devices of Windows through WASAPI in shared mode: the capture
// endpoints as the system names them, the default render device in loopback
// (what the computer plays) and a capture endpoint (a microphone), each a
// PcmSource for PcmFeed. A source is opened, polled and dropped on one
// thread; COM is set up for that thread as needed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sound/pcm_feed.h"

namespace sound {

struct Microphone {
  std::string id;    // the endpoint's id, stable across restarts
  std::string name;  // its friendly name, as the system's sound settings show it
};

// The active capture endpoints; empty when there are none or WASAPI is not
// there. Any thread.
std::vector<Microphone> ListMicrophones();

// What the default render device plays (loopback).
OpenedSource OpenComputerSound();
// The capture endpoint with this id, or the default one when `id` is empty.
OpenedSource OpenMicrophone(const std::string& id);

// "WASAPI: <what> (0x88890003 AUDCLNT_E_WRONG_ENDPOINT_TYPE)".
std::string DescribeAudioError(const char* what, long hresult);

}  // namespace sound
