#pragma once

// Failures are checked by their full message.

#include <exception>
#include <string>

namespace tervalen_test {

// The message of the exception f throws, or "<no exception>".
template <class F>
std::string thrown_message(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace tervalen_test
