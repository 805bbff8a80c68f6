// The text of a failure caught at the base of a task or a handler.
#pragma once

#include <exception>
#include <string>

namespace kst::task {

// The what() of a standard exception, "unknown failure" for anything else.
inline std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace kst::task
