// A station error source reaching up into the arm's machinery. Built linked to the error library alone,
// it must not compile: the errors see only the arm's value types and their texts (arm_types.h).
#include "station/arm/arm_types.h"
#include "station/arm/torque_gate.h"

int planted_errors_break() {
  return 0;
}
