#pragma once

// Lets a user interrupt reach long native loops. The core never talks to R:
// the routine frame installs a probe for the duration of a call, and loops
// poll between chunks of work. When the probe reports a pending interrupt,
// the poll throws `Interrupted`, which unwinds every frame (workspaces go
// back to their pools on the way) before the frame hands the interrupt to R.
// Without a probe (native tests, the C-callable from other code) a poll costs
// a thread-local load and a compare.

#include <chrono>
#include <exception>

namespace tervalen {
namespace runtime {

class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// True when the user asked to stop. Called on the installing thread only.
using InterruptProbe = bool (*)();

// How often a polling loop asks the probe at most: well under the second a
// user waits for, well above the cost of asking.
constexpr std::chrono::milliseconds kInterruptPollInterval{50};

struct InterruptPollState {
  InterruptProbe probe = nullptr;
  std::chrono::steady_clock::duration interval{};
  std::chrono::steady_clock::time_point next{};
};

// Per thread: only the thread that runs the routine frame asks R.
inline thread_local InterruptPollState interrupt_poll_state;

// Installs `probe` until the scope ends, restoring what was there before.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptProbe probe,
                          std::chrono::steady_clock::duration interval = kInterruptPollInterval)
      : saved_(interrupt_poll_state) {
    interrupt_poll_state.probe = probe;
    interrupt_poll_state.interval = interval;
    interrupt_poll_state.next = std::chrono::steady_clock::now() + interval;
  }
  ~InterruptScope() { interrupt_poll_state = saved_; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptPollState saved_;
};

// Between chunks of work, never inside lane kernels: throws Interrupted when
// the probe, asked at most once per interval, reports an interrupt.
inline void poll_interrupt() {
  InterruptPollState& state = interrupt_poll_state;
  if (state.probe == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < state.next) return;
  state.next = now + state.interval;
  if (state.probe()) throw Interrupted();
}

}  // namespace runtime
}  // namespace tervalen
