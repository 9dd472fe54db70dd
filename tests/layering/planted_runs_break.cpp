// A calibration-run source reaching up into the station source. Built linked to the run library alone,
// it must not compile: the runs see the station only through their ports.
#include "station/source/station_source.h"

int planted_runs_break() {
  return 0;
}
