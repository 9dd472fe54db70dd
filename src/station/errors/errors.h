// The failure values of the station's configuration and arm layers, in one include: configuration
// errors, serial transport errors, the station error that wraps them and the helpers their texts share.
#pragma once

#include "station/errors/config_error.h"
#include "station/errors/duration_text.h"
#include "station/errors/station_error.h"
#include "station/errors/system_error.h"
#include "station/errors/transport_error.h"
