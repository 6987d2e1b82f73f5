#pragma once
// Sound devices of Windows through WASAPI in shared mode: the capture
// endpoints as the system names them, the default render device in loopback
// (what the computer plays) and a capture endpoint (a microphone), each a
// CaptureSource for PcmFeed. A source is opened, polled and dropped on one
// thread; COM is set up for that thread as needed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sound/pcm_feed.h"
#include "sound/sound.h"

namespace sound {

// The active capture endpoints: each one's id (stable across restarts) and
// friendly name (as the system's sound settings show it); empty when there
// are none or WASAPI is not there. Any thread.
std::vector<Mic> CaptureEndpoints();

// What the default render device plays (loopback).
OpenedCapture OpenComputerSound();
// The capture endpoint with this id, or the default one when `id` is empty.
OpenedCapture OpenMicrophone(const std::string& id);

// "WASAPI 0x88890003 AUDCLNT_E_WRONG_ENDPOINT_TYPE": the code, and its
// name when it is one of the usual ones.
std::string DescribeAudioError(long hresult);

}  // namespace sound
