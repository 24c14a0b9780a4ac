#pragma once
/// \file
/// A registry from names to classes constructed by name, with name=value settings.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/qvObject.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Root of every object created by name (hashes, MACs, keys, signatures, canonicalizers).
class TqvConfigObject : public TqvObject {
public:
  TqvConfigObject() = default;
};

/// A class reference: its call is the class's virtual constructor and returns a new default
/// instance. Null is the null class.
using TqvConfigObjectClass = std::unique_ptr<TqvConfigObject> (*)();

namespace detail {
template <class T>
std::unique_ptr<TqvConfigObject> ConstructConfigObject() {
  return std::make_unique<T>();
}
}  // namespace detail

/// The class reference of T (a default-constructible TqvConfigObject descendant).
template <class T>
constexpr TqvConfigObjectClass ClassOf() {
  static_assert(std::is_base_of_v<TqvConfigObject, T>, "T must derive from TqvConfigObject");
  return &detail::ConstructConfigObject<T>;
}

/// Names (compared ignoring ASCII case) to classes, and name=value settings.
class TqvConfig : public TqvObject {
public:
  TqvConfig() = default;
  TqvConfig(const TqvConfig&) = delete;
  TqvConfig& operator=(const TqvConfig&) = delete;

  /// Registers AClass under AName, replacing an earlier entry; a null class removes the entry.
  void SetType(const std::string& AName, TqvConfigObjectClass AClass);
  /// The class registered under AName, or null.
  TqvConfigObjectClass GetType(const std::string& AName) const;
  /// A new instance of the class registered under AName, or null when the name is unknown.
  std::unique_ptr<TqvConfigObject> CreateInstance(const std::string& AName) const;
  /// The same, as T; null when the name is unknown or its class is no T.
  template <class T>
  std::unique_ptr<T> CreateInstanceOf(const std::string& AName) const {
    std::unique_ptr<TqvConfigObject> obj = CreateInstance(AName);
    if (auto* p = dynamic_cast<T*>(obj.get())) {
      obj.release();
      return std::unique_ptr<T>(p);
    }
    return nullptr;
  }
  /// The registered names in registration order.
  std::vector<std::string> TypeNames() const;

  /// The value of AName in the settings (empty when absent).
  std::string GetConfig(const std::string& AName) const { return FSettings.Values(AName); }
  /// Sets a value; an empty value removes it.
  void SetConfig(const std::string& AName, const std::string& AValue) { FSettings.SetValues(AName, AValue); }
  /// The settings list (lines name=value).
  TqvStringList& Settings() { return FSettings; }
  const TqvStringList& Settings() const { return FSettings; }

private:
  std::vector<std::pair<std::string, TqvConfigObjectClass>> FTypes;
  TqvStringList FSettings;
};

}  // namespace qv
