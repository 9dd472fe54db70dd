// The station layer's value-or-error results: the application's one result type.
#pragma once

#include "base/result.h"

namespace orx::station {

using base::Done;
using base::fail;
using base::Result;
using base::Status;
using base::Unexpected;

}  // namespace orx::station