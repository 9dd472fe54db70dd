// A blocking call the unattended mode makes on its way out, waited for at most a bound: the exit must
// happen even when a stop or a file's finish hangs.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace orx::autorun {

// Runs `work` on a thread of its own and waits at most `bound` for it: its answer, or none when it had
// not answered by then (the thread then finishes on its own and its answer is dropped). An exception
// of `work` reaches the caller.
template <class Work>
auto run_within(std::chrono::milliseconds bound, Work work) -> std::optional<decltype(work())> {
  using Answer = decltype(work());
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  std::thread([answered, work = std::move(work)]() mutable {
    try {
      answered->set_value(work());
    } catch (...) {
      answered->set_exception(std::current_exception());
    }
  }).detach();
  if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace orx::autorun
