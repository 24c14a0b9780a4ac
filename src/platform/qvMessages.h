#pragma once
/// \file
/// Waitable events, the per-thread message queue with hidden windows and window timers, and the
/// one wait primitive of the library.
///
/// Every thread has its own message queue. A hidden window (AllocateWindow) belongs to the thread
/// that created it; messages posted to it and its timers are dispatched on that thread only, and
/// only when that thread dispatches (ProcessMessages, PeekMessage/DispatchMessage, or a wait that
/// allows message processing). A timer produces at most one WM_TIMER per dispatch, when it is due.
/// Dispatching is re-entrant: a window method may itself wait and dispatch. An exception that
/// escapes a window method goes to the application error hook and does not unwind the dispatcher.
///
/// A GUI toolkit that runs its own event loop installs a pump hook (SetMessagePumpHook): waits that
/// allow message processing then call it regularly, so that the toolkit's events are handled while
/// the library waits. In the other direction, the toolkit's loop calls ProcessMessages when
/// MessageQueueHandle() becomes readable or MillisecondsToNextTimer() elapses.

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Result values and flags of MsgWaitForMultipleObjects.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
/// Wake on any kind of message.
constexpr uint32_t QS_ALLEVENTS = 0xBF;

/// Message numbers.
constexpr unsigned WM_NULL = 0x0000;
constexpr unsigned WM_TIMER = 0x0113;
constexpr unsigned WM_USER = 0x0400;

/// Something a wait can wait on: an event, a socket's network events.
class TqvWaitable : public TqvObject {
public:
  TqvWaitable() = default;
  TqvWaitable(const TqvWaitable&) = delete;
  TqvWaitable& operator=(const TqvWaitable&) = delete;

  /// True when the object is signalled now; a wait that reports it consumes the signal
  /// (auto-reset objects reset here).
  virtual bool TryConsume() = 0;
  /// The descriptor and poll() events to wait for; -1 when nothing can signal it at present.
  virtual int PollSetup(short& AEvents) = 0;
  /// Called with poll()'s result for the descriptor of PollSetup; true when the object became
  /// signalled (and was consumed as in TryConsume).
  virtual bool PollResult(short ARevents) = 0;
};

/// An auto-reset event (eventfd): SetEvent signals it, a wait that reports it resets it.
/// SetEvent may be called from any thread.
class TqvEvent : public TqvWaitable {
public:
  /// Raises EqvException with the system's text when no descriptor can be created.
  TqvEvent();
  ~TqvEvent() override;
  void SetEvent();
  void ResetEvent();
  /// The eventfd descriptor.
  int Handle() const { return FFd; }

  bool TryConsume() override;
  int PollSetup(short& AEvents) override;
  bool PollResult(short ARevents) override;

private:
  int FFd = -1;
};

/// Waits until one of AHandles is signalled, a message arrives for this thread (when AWakeMask is
/// not 0), or ATimeoutMs milliseconds pass (INFINITE: no limit). Returns WAIT_OBJECT_0 + index of
/// the first signalled handle, WAIT_OBJECT_0 + the number of handles when messages are waiting,
/// WAIT_TIMEOUT, or WAIT_FAILED (the thread's last error is set). Null handles are skipped.
/// Messages count as waiting while the queue holds a posted message or a due timer, and, while a
/// pump hook is installed, at least every few milliseconds so that the caller dispatches.
uint32_t MsgWaitForMultipleObjects(std::initializer_list<TqvWaitable*> AHandles, uint32_t ATimeoutMs,
                                   uint32_t AWakeMask);
uint32_t MsgWaitForMultipleObjects(TqvWaitable* const* AHandles, int ACount, uint32_t ATimeoutMs,
                                   uint32_t AWakeMask);

/// A hidden window: 0 is no window.
using TqvWindowHandle = uintptr_t;

/// One message for a window.
struct TqvMessage {
  TqvWindowHandle Window = 0;
  unsigned Msg = WM_NULL;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

/// The procedure of a hidden window.
using TqvWindowMethod = std::function<void(TqvMessage& AMessage)>;

/// Creates a hidden window owned by the calling thread whose messages go to AMethod; under the
/// process-wide window lock. Never returns 0.
TqvWindowHandle AllocateWindow(TqvWindowMethod AMethod);
/// Destroys the window, its timers and its waiting messages; under the window lock. A window
/// method may destroy its own window. Unknown handles are ignored.
void DeallocateWindow(TqvWindowHandle AWindow);
/// Default processing of a message that a window method does not handle (nothing).
void DefWindowProc(TqvMessage& AMessage);

/// Queues a message for the window's thread (from any thread). False for an unknown window.
bool PostMessage(TqvWindowHandle AWindow, unsigned AMsg, uintptr_t AWParam, intptr_t ALParam);
/// Sets or resets timer AId of the window: a WM_TIMER (WParam = AId) becomes due every AElapseMs
/// milliseconds (at least 1), counted from the last WM_TIMER taken from the queue. False for an
/// unknown window.
bool SetTimer(TqvWindowHandle AWindow, uintptr_t AId, uint32_t AElapseMs);
/// Stops timer AId of the window; false when there was none.
bool KillTimer(TqvWindowHandle AWindow, uintptr_t AId);

/// Takes (ARemove) or looks at the next message of the calling thread for AWindow (0: any
/// window): posted messages first, then a due timer. False when there is none.
bool PeekMessage(TqvMessage& AMessage, TqvWindowHandle AWindow, bool ARemove);
/// Calls the window method of AMessage.Window (nothing when the window is gone). An exception
/// of the method goes to the application error hook.
void DispatchMessage(TqvMessage& AMessage);
/// Dispatches every message that is waiting for the calling thread now, and runs the pump hook
/// once when one is installed. Returns the number of messages dispatched.
int ProcessMessages();

/// Milliseconds until the calling thread's next timer is due (0 when one is due or a message is
/// waiting), or -1 when it has neither.
int64_t MillisecondsToNextTimer();
/// A descriptor that becomes readable when a message is posted for the calling thread (for a
/// toolkit's event loop); the library reads it itself while it dispatches.
int MessageQueueHandle();

/// Called by waits that allow message processing, to let a GUI toolkit handle its events.
using TqvMessagePumpHook = std::function<void()>;
/// Installs (or, with an empty function, removes) the pump hook of the calling thread.
void SetMessagePumpHook(TqvMessagePumpHook AHook);
/// Runs the calling thread's pump hook once (not re-entered from inside itself); exceptions go
/// to the error hook.
void RunMessagePumpHook();

/// Receives exceptions that escape window methods and pump hooks.
using TqvApplicationErrorHook = std::function<void(std::exception_ptr AError)>;
/// Installs the process-wide error hook; without one the message is written to stderr.
void SetApplicationErrorHook(TqvApplicationErrorHook AHook);
/// Hands the current exception to the error hook (call from a catch block).
void HandleApplicationException();

}  // namespace qv
