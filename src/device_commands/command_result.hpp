// CommandResult<T>: the value of a device command or the CommandError it answers instead; the
// command module turns either into the bridge's answer.
#pragma once

#include "base/result.hpp"
#include "core/command_error.hpp"

namespace orx::devcmd {

template <class T>
using CommandResult = base::Result<T, app::CommandError>;

using base::Done;

}  // namespace orx::devcmd
