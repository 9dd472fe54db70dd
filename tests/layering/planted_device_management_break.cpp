// A USB-link board command reaching into the station for the board upload's owner or the deployment. Built
// linked to the board commands' library alone, it must not compile: the owner they share with the station's
// deploy stands below both.
#include "station/deploy/deploy_transport.h"

int planted_device_management_break() {
  return 0;
}
