#include "integrations/bridge_args.h"

namespace kst::integrations {

Ctx CtxArg::ToCtx() const {
  Ctx ctx;
  ctx.app = app;
  ctx.browsers = browsers;
  ctx.log = [](std::string_view) {};
  ctx.once = [](std::string_view) { return true; };
  return ctx;
}

}  // namespace kst::integrations
