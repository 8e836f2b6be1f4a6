/*
 * Carries calls and answers between a page's JavaScript and native commands. The injected bridge
 * script posts a command, the invoke key and the arguments; parse_bridge_call turns that message
 * into a BridgeCall, and a Reply takes the result back. Copies of a Reply share one State, which
 * lets a single answer through and delivers it on the main thread.
 */
#include "shell/bridge.hpp"

#include <atomic>

#include "shell/main_thread.hpp"

namespace pelmor::shell {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  // Runs when the last copy of the Reply is gone: a command that forgot to answer still gets an
  // error sent, so the page's promise does not hang.
  ~State() {
    if (!done.exchange(true)) deliver(Answer{false, json::write("internal: the command ended without an answer")});
  }
  // Moves the sink out, so it may run once only; callers must first win the exchange on done. The
  // posted task owns the sink and does not need the State any more.
  void deliver(Answer a) {
    post_to_main([sink = std::move(sink), a = std::move(a)]() mutable { sink(std::move(a)); });
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Reply::answer(Answer a) {
  // The atomic exchange picks one winner among threads answering together; later answers are
  // dropped without an error.
  if (!state_ || state_->done.exchange(true)) return;
  state_->deliver(std::move(a));
}

void Reply::resolve_json(std::string json_text) { answer(Answer{true, std::move(json_text)}); }

void Reply::reject(std::string_view text) { answer(Answer{false, json::write(text)}); }

// True as soon as an answer is claimed, which can be before the sink has run.
bool Reply::answered() const { return state_ && state_->done.load(); }

Result<InvokeArgs> InvokeArgs::from_json(std::string text) {
  auto value = json::parse(text);
  if (!value) return std::move(value).error();
  if (!value->is_object()) return AgentError::internal("the arguments are not an object");
  InvokeArgs args;
  args.json = std::move(text);
  args.value = std::move(value).value();
  return args;
}

Result<BridgeCall> parse_bridge_call(std::string_view text) {
  const auto malformed = [] { return AgentError::internal("malformed bridge call"); };
  const auto message = json::parse(text);
  if (!message || !message->is_object()) return malformed();
  const json::Value* cmd = message->find("cmd");
  const json::Value* key = message->find("key");
  const json::Value* payload = message->find("payload");
  const json::Value* args = message->find("args");
  // Only the presence of args is checked here, because its type depends on payload.
  if (cmd == nullptr || !cmd->is_string() || key == nullptr || !key->is_string() || payload == nullptr ||
      !payload->is_string() || args == nullptr) {
    return malformed();
  }
  BridgeCall call;
  call.command = cmd->as_string();
  call.key = key->as_string();
  if (payload->as_string() == "bytes") {
    if (!args->is_array()) return malformed();
    call.args.bytes = true;
  } else if (payload->as_string() == "json") {
    if (!args->is_string()) return malformed();
    // The arguments are JSON text inside a JSON string, so they are parsed a second time:
    // "{\"a\":1}" becomes an object with a = 1.
    auto read = InvokeArgs::from_json(args->as_string());
    if (!read) return malformed();
    call.args = std::move(read).value();
  } else {
    return malformed();
  }
  return call;
}

std::string bridge_script(std::string_view invoke_key) {
  std::string script = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler || window.__PELMOR_IPC__) return;
  var post = handler.postMessage.bind(handler);
  var key = '@KEY@';
  function payload(args) {
    if (args instanceof ArrayBuffer) return ['bytes', Array.from(new Uint8Array(args))];
    if (ArrayBuffer.isView(args)) {
      return ['bytes', Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength))];
    }
    return ['json', args === undefined ? {} : args];
  }
  function ipc(cmd, args) {
    try {
      var p = payload(args);
      var body = p[0] === 'json' ? JSON.stringify(p[1]) : p[1];
      return post({ cmd: cmd, key: key, payload: p[0], args: body }).then(function (text) {
        var answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    } catch (e) {
      return Promise.reject(e);
    }
  }
  Object.defineProperty(window, '__PELMOR_IPC__', { value: ipc });
})();
)JS";
  const auto put = [&](std::string_view token, std::string_view value) {
    // Replaces the first occurrence only, so each token must stand in the template once; a missing
    // token would make replace throw.
    script.replace(script.find(token), token.size(), value);
  };
  put("@HANDLER@", kBridgeHandlerName);
  put("@KEY@", invoke_key);  // Z85 has no quote or backslash
  return script;
}

// Must be injected after bridge_script, since it returns early without that script's function. An
// omitted argument is sent as an empty object.
std::string_view core_page_api_script() {
  return R"JS((function () {
  'use strict';
  var ipc = window.__PELMOR_IPC__;
  if (typeof ipc !== 'function' || window.__PELMOR__) return;
  var api = {};
  api.core = Object.freeze({
    invoke: function (cmd, args) { return ipc(cmd, args === undefined ? {} : args); }
  });
  Object.defineProperty(window, '__PELMOR__', { value: api, enumerable: true });
})();
)JS";
}

}  // namespace pelmor::shell
