#include "services/DiagDatabaseHooks.h"

namespace {
// Set once, while the program's static objects are initialised.
TDiagDatabaseHooks& Hooks() {
  static TDiagDatabaseHooks hooks;
  return hooks;
}
}  // namespace

bool RegisterDiagDatabaseHooks(const TDiagDatabaseHooks& AHooks) {
  Hooks() = AHooks;
  return true;
}

const TDiagDatabaseHooks& DiagDatabaseHooks() {
  return Hooks();
}
