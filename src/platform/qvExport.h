#pragma once
// What the shared library exports. Every public header opens the library's namespace as
// `namespace QV_API qv {`: the declarations inside are exported from libqv.so, while everything
// else (functions local to a source file, the static helpers of other libraries) stays hidden,
// since the library is built with -fvisibility=hidden. For the static library the attribute
// changes nothing.

#if defined(__GNUC__) || defined(__clang__)
#define QV_API [[gnu::visibility("default")]]
#else
#define QV_API
#endif
