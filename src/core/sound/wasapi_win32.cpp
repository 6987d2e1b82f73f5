/*
 * Captures sound through WASAPI, either what the default render device plays or what a capture
 * endpoint records, in shared mode and in the device's own mix format. openEndpoint builds the
 * chain from enumerator to started client and hands it to a WasapiSource, whose Poll drains the
 * waiting packets through a Converter into floats. The source also carries the COM initialization
 * of the thread that opened it, so it must be destroyed on that same thread. Failures travel as a
 * SourceError, which tells a missing device from other errors.
 */
#include "sound/wasapi_win32.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>

#include "platform/wide_string.h"

namespace sound {
namespace {

// PKEY_Device_FriendlyName, spelled out: its header only declares it.
constexpr PROPERTYKEY friendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// What the device is asked to hold for us: far more than a tick, so a slow
// write to FFmpeg does not overflow it.
constexpr REFERENCE_TIME bufferDuration = 10'000'000;  // 1 s in 100 ns units

// COM for this thread while it lives; a thread that already has an
// apartment of another kind keeps it.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // Each successful CoInitializeEx needs its own CoUninitialize, including S_FALSE for a thread
    // already initialized. A failed one, as with another kind of apartment, must not be balanced.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Owns one COM reference and releases it on destruction. It can be moved but not copied, and a
// moved-from one is null and releases nothing. put and putVoid hand out the raw slot without
// releasing what it holds, so use them only while it is empty.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }
  void** putVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

struct CoTaskString {
  LPWSTR p = nullptr;
  // CoTaskMemFree accepts null, so this also holds when GetId failed and p was never set.
  ~CoTaskString() { CoTaskMemFree(p); }
};

// Returns null for a code not listed, and DescribeAudioError then gives the number alone.
const char* audioErrorName(HRESULT hr) {
  switch (hr) {
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE: return "AUDCLNT_E_WRONG_ENDPOINT_TYPE";
    case AUDCLNT_E_DEVICE_INVALIDATED: return "AUDCLNT_E_DEVICE_INVALIDATED";
    case AUDCLNT_E_DEVICE_IN_USE: return "AUDCLNT_E_DEVICE_IN_USE";
    case AUDCLNT_E_UNSUPPORTED_FORMAT: return "AUDCLNT_E_UNSUPPORTED_FORMAT";
    case AUDCLNT_E_SERVICE_NOT_RUNNING: return "AUDCLNT_E_SERVICE_NOT_RUNNING";
    case E_NOTFOUND: return "E_NOTFOUND";
    case E_ACCESSDENIED: return "E_ACCESSDENIED";
    default: return nullptr;
  }
}

// No such device: gone, unplugged or never there.
bool isMissing(HRESULT hr) {
  // An invalidated device counts too, so one unplugged during capture is reported by Poll as
  // missing, just as one that cannot be opened.
  return hr == E_NOTFOUND || hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

OpenedCapture failure(HRESULT hr) {
  // The source stays null, which is how callers recognize a failure.
  OpenedCapture r;
  r.error = {isMissing(hr), DescribeAudioError(hr)};
  return r;
}

bool subFormatIs(const GUID& g, unsigned long tag) {
  // KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT: the format tag in the
  // first field, then the common tail.
  static constexpr GUID base = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  return g.Data1 == tag && g.Data2 == base.Data2 && g.Data3 == base.Data3 &&
         std::equal(std::begin(g.Data4), std::end(g.Data4), std::begin(base.Data4));
}

// Accepts 32-bit float and 16, 24 or 32-bit PCM. Anything else is nullopt, which openEndpoint
// reports as AUDCLNT_E_UNSUPPORTED_FORMAT.
std::optional<DeviceFormat> deviceFormat(const WAVEFORMATEX& wf) {
  WORD tag = wf.wFormatTag;
  int centre = -1;
  // 22 is the size of the fields WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX; with fewer, the cast
  // would read past the structure. The tag then stays extensible and is refused below.
  if (tag == WAVE_FORMAT_EXTENSIBLE && wf.cbSize >= 22) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wf);
    // Channels come in the order of their bits in the mask.
    const DWORD mask = ext.dwChannelMask;
    // The centre's index is the number of speakers with lower bits. For a 5.1 mask of 0x3F, front
    // centre is 0x4, the bits below it are 0x3, and the index is 2. Without all three front
    // speakers it stays -1.
    if ((mask & SPEAKER_FRONT_CENTER) && (mask & SPEAKER_FRONT_LEFT) && (mask & SPEAKER_FRONT_RIGHT))
      centre = std::popcount(mask & (SPEAKER_FRONT_CENTER - 1));
    if (subFormatIs(ext.SubFormat, WAVE_FORMAT_IEEE_FLOAT))
      tag = WAVE_FORMAT_IEEE_FLOAT;
    else if (subFormatIs(ext.SubFormat, WAVE_FORMAT_PCM))
      tag = WAVE_FORMAT_PCM;
  }
  if (wf.nChannels == 0 || wf.nSamplesPerSec == 0) return std::nullopt;
  DeviceFormat f;
  f.channels = wf.nChannels;
  f.rate = static_cast<int>(wf.nSamplesPerSec);
  f.centre = centre;
  if (tag == WAVE_FORMAT_IEEE_FLOAT && wf.wBitsPerSample == 32)
    f.sample = DeviceFormat::Sample::Float32;
  else if (tag == WAVE_FORMAT_PCM && wf.wBitsPerSample == 16)
    f.sample = DeviceFormat::Sample::Int16;
  else if (tag == WAVE_FORMAT_PCM && wf.wBitsPerSample == 24)
    f.sample = DeviceFormat::Sample::Int24;
  else if (tag == WAVE_FORMAT_PCM && wf.wBitsPerSample == 32)
    f.sample = DeviceFormat::Sample::Int32;
  else
    return std::nullopt;
  // If the computed frame size differed from the device's step, samples would be read from the
  // wrong offsets after the first frame.
  if (f.FrameBytes() != wf.nBlockAlign) return std::nullopt;
  return f;
}

class WasapiSource : public CaptureSource {
 public:
  WasapiSource(std::unique_ptr<ComScope> com, Com<IAudioClient> client, Com<IAudioCaptureClient> capture,
               DeviceFormat format)
      : com_(std::move(com)), client_(std::move(client)), capture_(std::move(capture)), convert_(format) {}
  // The body runs before the members are destroyed, so the client is still held and COM is still
  // initialized.
  ~WasapiSource() override { client_->Stop(); }

  // Takes every packet waiting now and returns without blocking; true with nothing added just
  // means the device had none. On false, earlier packets of the same call may already have been
  // converted.
  bool Poll(std::vector<float>& out, SourceError& error) override {
    for (;;) {
      UINT32 packet = 0;
      HRESULT hr = capture_->GetNextPacketSize(&packet);
      if (FAILED(hr)) return fail(hr, error);
      if (packet == 0) return true;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return fail(hr, error);
      // This is a success code, so FAILED lets it through. No buffer was handed out, so there is
      // none to release.
      if (hr == AUDCLNT_S_BUFFER_EMPTY) return true;
      // With this flag the contents of data are to be ignored, but the frames still count as time
      // and are passed on as silence.
      if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
        convert_.PushSilence(frames, out);
      else
        convert_.Push(data, frames, out);
      // Only after the conversion, since data points into the device's buffer. The packet must be
      // given back before the next GetBuffer.
      capture_->ReleaseBuffer(frames);
    }
  }

 private:
  bool fail(HRESULT hr, SourceError& error) {
    error = {isMissing(hr), DescribeAudioError(hr)};
    return false;
  }
  std::unique_ptr<ComScope> com_;  // outlives the interfaces below
  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
  Converter convert_;
};

// With loopback the id is ignored and the default render device is used; otherwise an empty id
// means the default capture device. Every failing step returns at once, and the locals release
// what was obtained so far.
OpenedCapture openEndpoint(const std::string& id, bool loopback) {
  // Declared first so that it is destroyed last: on an early return the interfaces below are
  // released while COM is still initialized. On success it moves into the source.
  auto com = std::make_unique<ComScope>();
  Com<IMMDeviceEnumerator> devices;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), devices.putVoid());
  if (FAILED(hr)) return failure(hr);
  Com<IMMDevice> device;
  if (loopback)
    hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  else if (id.empty())
    hr = devices->GetDefaultAudioEndpoint(eCapture, eConsole, device.put());
  else
    hr = devices->GetDevice(platform::wide(id).c_str(), device.put());
  if (FAILED(hr)) return failure(hr);
  if (!loopback && !id.empty()) {
    // An id kept from an earlier run may name a device now unplugged.
    DWORD state = 0;
    // E_NOTFOUND makes the caller see a missing device rather than a system error. If the state
    // itself cannot be read, Activate decides.
    if (SUCCEEDED(device->GetState(&state)) && state != DEVICE_STATE_ACTIVE) return failure(E_NOTFOUND);
  }
  Com<IAudioClient> client;
  hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid());
  if (FAILED(hr)) return failure(hr);
  WAVEFORMATEX* mix = nullptr;
  hr = client->GetMixFormat(&mix);
  if (FAILED(hr)) return failure(hr);
  const auto format = deviceFormat(*mix);
  if (!format) {
    CoTaskMemFree(mix);
    return failure(AUDCLNT_E_UNSUPPORTED_FORMAT);
  }
  // The loopback flag is what allows capture from a render endpoint. No event callback is asked
  // for, so the packets have to be fetched by polling.
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0,
                          bufferDuration, 0, mix, nullptr);
  // Freed before the result is tested, so both outcomes are covered; format no longer depends on
  // it.
  CoTaskMemFree(mix);
  if (FAILED(hr)) return failure(hr);
  Com<IAudioCaptureClient> capture;
  hr = client->GetService(__uuidof(IAudioCaptureClient), capture.putVoid());
  if (FAILED(hr)) return failure(hr);
  hr = client->Start();
  if (FAILED(hr)) return failure(hr);
  OpenedCapture r;
  r.source = std::make_unique<WasapiSource>(std::move(com), std::move(client), std::move(capture), *format);
  return r;
}

}  // namespace

// For example, 0x88890004 becomes "WASAPI 0x88890004 AUDCLNT_E_DEVICE_INVALIDATED".
std::string DescribeAudioError(long hresult) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hresult));
  std::string text = std::string("WASAPI ") + code;
  if (const char* name = audioErrorName(hresult)) text += std::string(" ") + name;
  return text;
}

// A failure to enumerate gives an empty list, the same as having no microphone. A single endpoint
// that cannot be read is skipped and the others are kept.
std::vector<Mic> CaptureEndpoints() {
  ComScope com;
  std::vector<Mic> out;
  Com<IMMDeviceEnumerator> devices;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              __uuidof(IMMDeviceEnumerator), devices.putVoid())))
    return out;
  Com<IMMDeviceCollection> list;
  if (FAILED(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, list.put()))) return out;
  UINT count = 0;
  if (FAILED(list->GetCount(&count))) return out;
  for (UINT i = 0; i < count; ++i) {
    Com<IMMDevice> device;
    CoTaskString id;
    if (FAILED(list->Item(i, device.put())) || FAILED(device->GetId(&id.p)) || !id.p) continue;
    Mic m;
    m.id = platform::narrow(id.p);
    Com<IPropertyStore> props;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, props.put()))) {
      PROPVARIANT name;
      PropVariantInit(&name);
      if (SUCCEEDED(props->GetValue(friendlyNameKey, &name)) && name.vt == VT_LPWSTR && name.pwszVal)
        m.name = platform::narrow(name.pwszVal);
      // Frees the string held by the variant, so the name is copied out first. PropVariantInit
      // makes this valid even when GetValue failed.
      PropVariantClear(&name);
    }
    if (m.name.empty()) m.name = m.id;
    out.push_back(std::move(m));
  }
  return out;
}

// Takes the default render device at the moment of the call; a source already open stays on its
// own endpoint.
OpenedCapture OpenComputerSound() { return openEndpoint({}, true); }

OpenedCapture OpenMicrophone(const std::string& id) { return openEndpoint(id, false); }

}  // namespace sound
