#include "platform/qvSharedLibrary.h"

#include <dlfcn.h>

namespace qv {

TqvSharedLibrary::TqvSharedLibrary(const char* ASoName) : FHandle(::dlopen(ASoName, RTLD_NOW | RTLD_LOCAL)) {}

void* TqvSharedLibrary::Symbol(const char* AName) {
  void* s = FHandle ? ::dlsym(FHandle, AName) : nullptr;
  if (!s) FMissing = true;
  return s;
}

}  // namespace qv
