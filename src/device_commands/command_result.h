// CommandResult<T>: the value of a device command or the CommandError it answers instead; the
// command module turns either into the bridge's answer.
#pragma once

#include "base/result.h"
#include "core/command_error.h"

namespace orx::device_commands {

template <class T>
using CommandResult = base::Result<T, core::CommandError>;

using base::Done;

}  // namespace orx::device_commands