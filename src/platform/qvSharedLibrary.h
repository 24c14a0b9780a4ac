#pragma once
/// \file
/// A shared library opened at run time, for the parts of the system a program needs only when
/// it uses them (Kerberos, the PAC engine, the queue's database, the desktop keyring): a program
/// that never does starts without them and without the loader's work they cost.

#include "platform/qvExport.h"

namespace QV_API qv {

/// A shared library opened by its SONAME when the object is made, with its functions bound by
/// name. It stays loaded until the process ends (its functions may be kept anywhere).
class TqvSharedLibrary {
public:
  /// Opens ASoName ("libsqlite3.so.0"); Complete() tells whether it was found.
  explicit TqvSharedLibrary(const char* ASoName);

  /// Whether the library was opened and every symbol asked for so far was found.
  bool Complete() const { return FHandle != nullptr && !FMissing; }

  /// The address of symbol AName, or nullptr (and Complete() false from now on).
  void* Symbol(const char* AName);

  /// Binds AFunction to the library's function AName (nullptr when missing).
  template <class F>
  void Bind(F& AFunction, const char* AName) {
    AFunction = reinterpret_cast<F>(Symbol(AName));
  }

  /// A table of library ASoName's functions, filled by ABind(library, table): every function,
  /// or, when the library or any one of them is missing, none (a default table).
  template <class TTable, class FBind>
  static TTable Load(const char* ASoName, FBind ABind) {
    TTable table;
    TqvSharedLibrary library(ASoName);
    ABind(library, table);
    return library.Complete() ? table : TTable{};
  }

private:
  void* FHandle = nullptr;
  bool FMissing = false;
};

}  // namespace qv
