// SdkResult<T>: a value or the English error text of a device-library call; the texts reach callers
// unchanged and each caller picks its own error code.
#pragma once

#include <string>

#include "base/result.h"

namespace orx::core {

template <class T>
using SdkResult = base::Result<T, std::string>;

using Unit = base::Done;

}  // namespace orx::core