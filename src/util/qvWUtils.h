#pragma once
/// \file
/// Character-in-set test and small string copies.

#include <cstddef>
#include <cstring>
#include <string_view>
#include "platform/qvExport.h"

namespace QV_API qv {

/// True when C is one of the characters of ASet.
constexpr bool CharInSet(char C, std::string_view ASet) { return ASet.find(C) != std::string_view::npos; }

/// Copies at most AMaxLen bytes of ASource into ADest (which holds AMaxLen + 1 bytes) and
/// terminates it with NUL; returns ADest.
char* StrPLCopy(char* ADest, std::string_view ASource, size_t AMaxLen);

}  // namespace qv
