/*
 * Builds the closed-connection errors, with one shared text; IsClosed tells them by their detail,
 * so a CloseError matches through its base ClosedDetail.
 */
#include "ws/close_error.h"

#include <memory>

namespace kst::ws {

const Error& ErrClosed() {
  static const Error* const kErr =
      new Error(std::string(kClosedText), std::make_shared<ClosedDetail>());
  return *kErr;
}

Error MakeCloseError(int code, std::string reason) {
  return Error(std::string(kClosedText),
               std::make_shared<CloseError>(code, std::move(reason)));
}

bool IsClosed(const Error& e) { return e.Find<ClosedDetail>() != nullptr; }

}  // namespace kst::ws
