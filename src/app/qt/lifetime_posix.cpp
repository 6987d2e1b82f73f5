#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lifetime.h"

namespace app {

namespace {

sigset_t stopRequests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopRequests() {
  sigset_t set = stopRequests();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void setupSignalHandler(std::shared_ptr<reconnect::ReconnectManager> reconnectMgr,
                        std::shared_ptr<ffmpeg::StreamManager> streamMgr) {
  // Requests stay blocked in every thread; only this watcher takes them, and
  // only the first. Later ones stay pending until _exit.
  std::thread([reconnectMgr = std::move(reconnectMgr), streamMgr = std::move(streamMgr)] {
    sigset_t set = stopRequests();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    reconnectMgr->Stop();
    streamMgr->StopAndWait(std::chrono::seconds(3));
    _exit(0);
  }).detach();
}

void RaiseStopRequest() { kill(getpid(), SIGTERM); }

}  // namespace app
