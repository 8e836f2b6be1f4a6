#pragma once
// The JSON bridge between a page and the agent: what a call carries, the reply that takes exactly
// one answer, and the scripts that give application pages their global page API.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/value.hpp"
#include "result.hpp"

namespace pelmor::shell {

class App;

// One answer: success or failure, each carrying a JSON value as text.
struct Answer {
  bool ok = true;
  std::string json = "null";
};

// Takes exactly one answer for a call. Copies share the call; the first answer wins and later ones
// are dropped. Any thread may answer; the answer reaches the page from the main thread. A call whose
// last copy goes away unanswered is answered with a failure, so no page promise hangs.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;  // run once, on the main thread

  Reply() = default;
  explicit Reply(Sink sink);

  void resolve_json(std::string json_text);
  // Success with `value` as json::write writes it.
  template <class T>
  void resolve(const T& value) {
    resolve_json(json::write(value));
  }
  void resolve_null() { resolve_json("null"); }
  void reject(std::string_view text);  // the failure as a JSON string
  void answer(Answer a);

  bool valid() const { return state_ != nullptr; }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The arguments of a call: a JSON object, or a raw byte body.
struct InvokeArgs {
  bool bytes = false;
  std::string json = "{}";  // the object's text as the page serialised it
  json::Value value;        // that text read by the strict reader (an object unless `bytes`)

  // Arguments read from `text`, which must hold one JSON object.
  static Result<InvokeArgs> from_json(std::string text);
};

// One call as the invoke handler sees it. The handler takes `reply` when it handles the call.
struct Invoke {
  std::string command;
  InvokeArgs args;
  Reply reply;
  App* app = nullptr;
  std::string window_label;
};

// A message as the page's bridge script posts it.
struct BridgeCall {
  std::string command;
  std::string key;
  InvokeArgs args;
};

// Reads the posted message: {"cmd": text, "key": text, "payload": "json", "args": the arguments
// object as JSON text} or {..., "payload": "bytes", "args": [byte, ...]}.
Result<BridgeCall> parse_bridge_call(std::string_view json);

// The document-start script that posts calls; it holds the per-run key in a closure.
std::string bridge_script(std::string_view invoke_key);

// The shell's page API: window.__PELMOR__.core.invoke(command, args) -> Promise.
std::string_view core_page_api_script();

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "pelmor";

}  // namespace pelmor::shell
