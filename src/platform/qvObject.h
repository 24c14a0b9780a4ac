#pragma once
/// \file
/// Root types shared by every module: the object root, the exception root, bytes and date-times.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>
#include "platform/qvExport.h"

namespace QV_API qv {

/// A dynamic array of bytes: the type of every byte buffer that crosses a module boundary.
using TqvByteArray = std::vector<uint8_t>;

/// A date-time as a day count from 30 December 1899; the fraction is the time of day.
using TqvDateTime = double;

/// Root of the class hierarchy: polymorphic, with a virtual destructor.
class TqvObject {
public:
  TqvObject() = default;
  virtual ~TqvObject() = default;
  TqvObject(const TqvObject&) = default;
  TqvObject& operator=(const TqvObject&) = default;
};

/// Root of every exception this library raises; carries a message.
class EqvException : public std::exception {
public:
  explicit EqvException(std::string AMessage = {}) : FMessage(std::move(AMessage)) {}
  /// The message text.
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string AMessage) { FMessage = std::move(AMessage); }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  std::string FMessage;
};

/// A text that is not a whole number, or a value that cannot be assigned or converted.
class EqvConvertError : public EqvException {
public:
  using EqvException::EqvException;
};

/// A list index or argument out of its range.
class EqvListError : public EqvException {
public:
  using EqvException::EqvException;
};

/// A plain notification: the sender only.
using TqvNotifyEvent = std::function<void(TqvObject* Sender)>;

/// Progress of a long operation: bytes done so far and the total (0 when unknown).
using TqvProgressEvent = std::function<void(TqvObject* Sender, int64_t ABytesProceed, int64_t ATotalBytes)>;

/// Brackets BeginUpdate/EndUpdate of any object that has them; EndUpdate runs on every exit.
template <class T>
class TqvUpdateGuard {
public:
  explicit TqvUpdateGuard(T& AObject) : FObject(AObject) { FObject.BeginUpdate(); }
  ~TqvUpdateGuard() { FObject.EndUpdate(); }
  TqvUpdateGuard(const TqvUpdateGuard&) = delete;
  TqvUpdateGuard& operator=(const TqvUpdateGuard&) = delete;

private:
  T& FObject;
};

/// The one form of a property setter: when AValue differs from AField, stores it and calls
/// AChanged (the owner's change report). True when the value changed.
template <class T, class V, class F>
bool StoreProperty(T& AField, const V& AValue, F&& AChanged) {
  if (AField == AValue) return false;
  AField = AValue;
  AChanged();
  return true;
}

/// Change notification with update brackets: Changed() inside BeginUpdate/EndUpdate is deferred
/// to one DoChanged() at the outermost EndUpdate.
class TqvChangeNotifier {
public:
  virtual ~TqvChangeNotifier() = default;
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0 && --FUpdateCount == 0 && FChangePending) {
      FChangePending = false;
      DoChanged();
    }
  }
  int UpdateCount() const { return FUpdateCount; }
  /// Reports a change now, or at the outermost EndUpdate.
  void Changed() {
    if (FUpdateCount > 0)
      FChangePending = true;
    else
      DoChanged();
  }

protected:
  /// Raises the change event; overridden by classes that have one.
  virtual void DoChanged() {}
  /// A property setter's work (StoreProperty with Changed): true when the value changed.
  template <class T, class V>
  bool Store(T& AField, const V& AValue) {
    return StoreProperty(AField, AValue, [this] { Changed(); });
  }

private:
  int FUpdateCount = 0;
  bool FChangePending = false;
};

}  // namespace qv
