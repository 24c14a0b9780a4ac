#pragma once
/// \file
/// A set of the members of a small enumeration (at most 64 members), stored as a bit mask:
/// member N is bit N, so a set's Value() is the mask its members make.

#include <cstdint>
#include <initializer_list>
#include "platform/qvExport.h"

namespace QV_API qv {

template <class TEnum>
class TqvSet {
public:
  constexpr TqvSet() = default;
  constexpr TqvSet(std::initializer_list<TEnum> AMembers) {
    for (TEnum m : AMembers) FBits |= Bit(m);
  }
  /// The set whose mask is AValue.
  static constexpr TqvSet FromValue(uint64_t AValue) {
    TqvSet s;
    s.FBits = AValue;
    return s;
  }
  constexpr uint64_t Value() const { return FBits; }
  constexpr bool Contains(TEnum AMember) const { return (FBits & Bit(AMember)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TqvSet& Include(TEnum AMember) {
    FBits |= Bit(AMember);
    return *this;
  }
  constexpr TqvSet& Exclude(TEnum AMember) {
    FBits &= ~Bit(AMember);
    return *this;
  }
  constexpr TqvSet operator+(TqvSet AOther) const { return FromValue(FBits | AOther.FBits); }
  constexpr TqvSet operator-(TqvSet AOther) const { return FromValue(FBits & ~AOther.FBits); }
  constexpr TqvSet operator*(TqvSet AOther) const { return FromValue(FBits & AOther.FBits); }
  constexpr bool operator==(const TqvSet&) const = default;

private:
  static constexpr uint64_t Bit(TEnum AMember) { return uint64_t(1) << static_cast<unsigned>(AMember); }
  uint64_t FBits = 0;
};

}  // namespace qv
