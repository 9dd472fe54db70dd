// The failure values of the station's configuration and arm layers, in one include: configuration
// errors, serial transport errors, the station error that wraps them and the helpers their texts share.
#pragma once

#include "station/config_error.h"
#include "station/duration_text.h"
#include "station/station_error.h"
#include "station/system_error.h"
#include "station/transport_error.h"
