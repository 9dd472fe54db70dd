// A base-layer source reaching into the station. Built twice: linked to the station it compiles (so the
// source itself is sound), linked to the base layer alone it must not, and a test checks that it does not.
#include "station/config/config.h"

int planted_break_max_count() {
  return orx::station::kMaxCount;
}
