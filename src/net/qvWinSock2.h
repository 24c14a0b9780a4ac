#pragma once
/// \file
/// The socket library's start-up and what it offers. The socket calls themselves are the
/// platform's (platform/qvSockets.h); they are always present, so nothing is bound at run time.

#include "platform/qvSockets.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Version 2.2 as WSAStartup takes it.
constexpr uint16_t qvWinsockVersion = 0x0202;

/// Counts a user of the socket library (each client component calls it once); 0 on success.
int WSAStartup(uint16_t AVersionRequested);
/// Releases one user; 0 on success, SOCKET_ERROR without a matching WSAStartup.
int WSACleanup();
/// Whether getaddrinfo and IPv6 literals are available (always here).
bool IPv6Available();

}  // namespace qv
