#pragma once
// One copy of the program per user session. The first start owns a
// rendezvous and listens on it; a later start finds it, asks the first copy
// to show its window and ends.
//
// Linux: a lock file held with flock() decides who is first (the kernel drops
// it when a copy dies, so a crash never blocks later starts) and a Unix socket
// beside it carries the request. Both live in $XDG_RUNTIME_DIR when that is a
// folder owned by us and closed to others and the socket's path fits a Unix
// socket address (108 bytes), else in /tmp/<appId>-<uid>, created 0700 and
// checked the same way. Each side checks the other's user
// id (SO_PEERCRED) on the connection.
// Windows: a mutex in the session namespace ("Local\<appId>...") owned by the
// first copy's listener thread (abandoned, not left behind, when it dies),
// and named events for the request and its acknowledgement.

#include <functional>
#include <memory>
#include <string>

namespace instance {

// What a later start's hand-over came to.
enum class Handover {
  Shown,         // the first copy ran onActivate
  NotAnswering,  // a first copy holds the guard but gave no answer in time (stopped, hung or busy)
  Unreached,     // nobody to ask: this copy is itself first, or the listener is not ours
};

// What a later start says when the first copy does not answer (a message
// box titled with the program's name), before it ends.
inline constexpr const char* MsgNotAnswering =
    "Wrenfield Share "
    "はすでに起動していますが、応答がありません。しばらく待ってから、もう一度起動してください。";

class SingleInstance {
 public:
  // Called on the first copy's listener thread each time a later start asks
  // for the window. It must return promptly, must not throw and must not
  // destroy the SingleInstance (post the work to the UI thread instead).
  using ActivateFn = std::function<void()>;

  // Decides whether this copy is the first for `appId` in this user session.
  // The first copy starts a listener thread that sleeps in the kernel until a
  // request or the destructor wakes it; onActivate is kept for its life.
  // `appId` is a plain name ([A-Za-z0-9][A-Za-z0-9._-]{0,63}); anything else
  // throws std::invalid_argument. Never fails otherwise: where no private
  // place for the rendezvous can be had (a folder or file owned by another
  // user or open to others), the copy runs on its own as a first copy without
  // the guard (Guarded() is false). A first copy that holds the guard but
  // cannot listen still keeps later starts out; they just cannot reach it.
  // Any thread; blocks briefly, up to about a second while the copy holding
  // the guard is not listening (it is starting, or it is being torn down and
  // this start then becomes the first).
  static std::unique_ptr<SingleInstance> Acquire(const std::string& appId, ActivateFn onActivate);

  // Stops the listener without delay (no request is then handled), removes
  // the rendezvous and lets the next start become first. Any thread but the
  // listener's own (that is, not from onActivate).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True for the copy that owns the rendezvous, and for an unguarded copy.
  bool IsFirst() const;
  // False when this copy runs without the guard (see Acquire).
  bool Guarded() const;

  // A later copy only: asks the first copy to show its window. Shown once
  // the first copy has run onActivate; NotAnswering when it gave no answer
  // within a few seconds (it is stopped or hung, busy, starting or ending);
  // Unreached when the listener belongs to another user or answers
  // something else, or when this copy is itself the first. Any thread;
  // blocks up to about three seconds.
  Handover ActivateFirst();

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace instance
