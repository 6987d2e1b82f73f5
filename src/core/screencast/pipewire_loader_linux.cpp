/*
 * Loads the PipeWire module on the first Open and forwards each call through its function table.
 * The outcome, table or failure text, is kept for the whole process under one mutex, so later
 * opens reuse it.
 */
#include "screencast/pipewire_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "screencast/pipewire_module.h"

namespace screencast {

namespace {

std::mutex loadMu;
const PipeWireModule* loaded = nullptr;
std::string loadFailure;  // why it could not be loaded, kept: it will not load later either

// Never unloaded: PipeWire keeps threads and plugins of its own.
const PipeWireModule* load(platform::MaybeError* error) {
  std::lock_guard lock(loadMu);
  if (loaded == nullptr && loadFailure.empty()) {
    // RTLD_NOW resolves the symbols here, so a missing one fails the load instead of a later call.
    void* handle = ::dlopen(PipeWireModuleFile, RTLD_NOW | RTLD_LOCAL);
    void* entry = handle != nullptr ? ::dlsym(handle, PipeWireModuleEntry) : nullptr;
    if (entry != nullptr) loaded = reinterpret_cast<PipeWireModuleEntryFn>(entry)();
    if (loaded == nullptr) {
      const char* why = ::dlerror();
      // dlerror has nothing to say when the entry was found but returned null; the file name then
      // keeps the text from being empty, which would allow another try.
      loadFailure = why != nullptr ? why : PipeWireModuleFile;
    }
  }
  if (loaded == nullptr && error != nullptr)
    *error = platform::Error(std::string("画面共有の部品を読み込めません: ") + loadFailure);
  return loaded;
}

}  // namespace

std::unique_ptr<LoadedCapture> LoadedCapture::Open(int fd, std::uint32_t node, LatestFrame& sink,
                                                   PipeWireCapture::Events events,
                                                   platform::MaybeError* error) {
  const PipeWireModule* module = load(error);
  if (module == nullptr) {
    ::close(fd);
    return nullptr;
  }
  // From here the module owns the descriptor, on failure too, so it must not be closed again.
  PipeWireCapture* capture = module->open(fd, node, sink, std::move(events), error);
  if (capture == nullptr) return nullptr;
  return std::unique_ptr<LoadedCapture>(new LoadedCapture(module, capture));
}

// The capture was allocated inside the module and is deleted there; capture_ is never null, as
// Open builds no object without one.
LoadedCapture::~LoadedCapture() { module_->close(capture_); }

std::uint64_t LoadedCapture::Frames() const { return module_->frames(capture_); }

}  // namespace screencast
