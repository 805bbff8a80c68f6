// The op table: every op name a request may carry, mapped to its handler.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "hub/conn.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

class Hub;

// An op handler: runs inside the request's task with the hub lock held,
// takes the connection and the request, and returns the reply's result or
// an error (its text, code and data go into the error reply). It may block
// through the runtime's blocking calls. An exception that escapes it
// becomes an error reply with its text and the log line "hub error".
using Handler =
    std::function<Result<js::Value>(Hub&, const ConnRef&, const js::Object&)>;

// An op handler that waits for a peer (a browser, a linked hub): a
// coroutine (task/co.h) that awaits the peer's answer holding no thread,
// and whose result is sent as the reply once it ends, however late. It
// takes the connection and the request by value, since it outlives the
// task that read the request. An exception that escapes it is handled as
// a Handler's.
using AwaitingHandler =
    std::function<task::Co<Result<js::Value>>(Hub&, ConnRef, js::Object)>;

// What the table holds for an op: either kind of handler.
using Op = std::variant<Handler, AwaitingHandler>;

using OpTable = std::map<std::string, Op, std::less<>>;

// The hub's table: exactly the 51 ops clients may send. Built once, never
// changed. The handlers of each family of ops are in that family's own
// file (core_ops, pick_ops, snapshot_ops, tab_ops, choice_ops,
// account_ops, machine_ops...); the ops of families this build does not carry
// yet are one list in ops.cc and answer "<op> is not available yet".
const OpTable& DefaultOps();

// A handler that fails with "<op> is not available yet".
Handler NotAvailable(std::string op);

// Registers the module hub.js with HUB_OPS: the names of DefaultOps() in
// ascending byte order. Start-up only.
void RegisterModule();

}  // namespace kst::hub
