#include "context/page_api.hpp"

#include <optional>
#include <string>

#include "platform/json_read.hpp"
#include "platform/json_write.hpp"
#include "platform/memory.hpp"

namespace qel::context {
namespace {

// Shared part. `transport` offers call(cmd, args) -> Promise<reply>, ready() -> Promise that
// settles once events can be delivered, and holdsReplies() -> whether events reach this page
// now. Listeners get {event, id, payload}.
//
// Events and replies travel on separate channels, so the native side numbers its events and
// tells with each reply (`after`) how many it had sent by then; a reply is handed out only
// once the page has delivered those events, so a command's events always come first.
constexpr std::string_view kCore = R"js((function () {
  'use strict';
  if (window.__SHELL__) return;
  var listeners = new Map();
  var nextId = 1;
  var seen = 0;
  var held = [];
  // A reply whose events never arrive (a lost channel) is not held for ever.
  var HOLD_LIMIT_MS = 3000;
  function release(all) {
    held = held.filter(function (h) {
      if (!all && h.after > seen) return true;
      clearTimeout(h.timer);
      h.go();
      return false;
    });
  }
  // The numbering restarts where the native side says (a new event channel).
  function baseline(seq) {
    if (typeof seq === 'number' && seq > seen) seen = seq;
    release(false);
  }
  function deliver(name, payload, seq) {
    var set = listeners.get(name);
    if (set) {
      Array.from(set.entries()).forEach(function (entry) {
        try {
          entry[1]({ event: name, id: entry[0], payload: payload });
        } catch (err) {
          setTimeout(function () { throw err; });
        }
      });
    }
    baseline(seq);
  }
  function afterItsEvents(reply) {
    var after = reply && typeof reply.after === 'number' ? reply.after : 0;
    if (after <= seen || !transport.holdsReplies()) return Promise.resolve(reply);
    return new Promise(function (resolve) {
      var h = { after: after, go: function () { resolve(reply); } };
      h.timer = setTimeout(function () {
        held = held.filter(function (x) { return x !== h; });
        h.go();
      }, HOLD_LIMIT_MS);
      held.push(h);
    });
  }
  function asError(err) {
    return err instanceof Error ? err : new Error(String(err));
  }
  var transport = (/*TRANSPORT*/)(deliver, baseline, function () { release(true); });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var body;
      try {
        body = args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args));
      } catch (err) {
        reject(asError(err));
        return;
      }
      transport.call(String(cmd), body).then(afterItsEvents).then(function (reply) {
        if (reply && reply.ok === true) {
          resolve(reply.value === undefined ? null : reply.value);
        } else {
          reject(new Error(reply && typeof reply.error === 'string' ? reply.error : '本地服务无响应，请重试'));
        }
      }, function (err) {
        reject(asError(err));
      });
    });
  }
  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject(new Error('handler must be a function'));
    name = String(name);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return transport.ready().then(function () {
      return function unlisten() {
        var set = listeners.get(name);
        if (set) set.delete(id);
      };
    });
  }
  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen })
  });
  Object.defineProperty(window, '__SHELL__', { value: api, enumerable: false, configurable: false, writable: false });
})();
)js";

// The window numbers events from 1 for each document it loads. The message handler exists
// only in the window's own script world; calls reach it as "qel-call" events ("<id>:<call>")
// and replies come back as "qel-reply" events ("<id>:<reply>"); a page that reloads drops the
// rest.
constexpr std::string_view kWebKitTransport = R"js(function (deliver) {
  var dispatch = window.dispatchEvent.bind(window);
  var Event = window.CustomEvent;
  var pending = new Map();
  var next = 1;
  window.addEventListener('qel-reply', function (ev) {
    var text = ev.detail;
    if (typeof text !== 'string') return;
    var cut = text.indexOf(':');
    var id = Number(text.slice(0, cut));
    var settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(text.slice(cut + 1));
  });
  Object.defineProperty(window, '__qelDeliverEvent', {
    value: function (name, payload, seq) { deliver(name, payload, seq); },
    enumerable: false, configurable: false, writable: false
  });
  return {
    call: function (cmd, args) {
      return new Promise(function (resolve) {
        var id = next++;
        pending.set(id, resolve);
        dispatch(new Event('qel-call', { detail: id + ':' + JSON.stringify({ cmd: cmd, args: args }) }));
      }).then(function (text) { return JSON.parse(text); });
    },
    ready: function () { return Promise.resolve(); },
    holdsReplies: function () { return true; }
  };
})js";

// The window's own half of the WebKit transport, in its own script world. A call goes to the
// native side as "<tag>:<call>" and its reply comes back, as text, through __qelReply(tag,
// reply): nothing of either side's JavaScript values crosses. The tag is the page's call id
// behind this document's own mark, so a reply the native side sent to the document before this
// one (a reload crossing an answer on its way) is not taken for one of this document's calls.
constexpr std::string_view kWindowChannel = R"js((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.qel;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var dispatch = window.dispatchEvent.bind(window);
  var Event = window.CustomEvent;
  var words = new Uint32Array(2);
  window.crypto.getRandomValues(words);
  var mark = words[0].toString(36) + words[1].toString(36) + '.';
  window.addEventListener('qel-call', function (ev) {
    var text = ev.detail;
    if (typeof text !== 'string' || text.indexOf(':') < 0) return;
    post(mark + text);
  });
  Object.defineProperty(window, '__qelReply', {
    value: function (tag, reply) {
      if (typeof tag !== 'string' || typeof reply !== 'string' || tag.indexOf(mark) !== 0) return;
      dispatch(new Event('qel-reply', { detail: tag.slice(mark.length) + ':' + reply }));
    },
    enumerable: false, configurable: false, writable: false
  });
})();
)js";

// Replies come back as messages naming the call's id; a page that reloads drops the rest.
// Each document numbers its calls from a random start of its own, so a reply the native side
// sent to the document before this one (a reload crossing an answer on its way) settles none
// of this document's calls.
constexpr std::string_view kWebView2Transport = R"js(function (deliver) {
  var channel = window.chrome.webview;
  var post = channel.postMessage.bind(channel);
  var pending = new Map();
  var start = new Uint32Array(1);
  window.crypto.getRandomValues(start);
  var next = start[0] * 1048576 + 1;
  channel.addEventListener('message', function (ev) {
    var msg = ev.data;
    if (!msg || typeof msg.id !== 'number' || !pending.has(msg.id)) return;
    var settle = pending.get(msg.id);
    pending.delete(msg.id);
    settle(msg.reply);
  });
  Object.defineProperty(window, '__qelDeliverEvent', {
    value: function (name, payload, seq) { deliver(name, payload, seq); },
    enumerable: false, configurable: false, writable: false
  });
  return {
    call: function (cmd, args) {
      return new Promise(function (resolve) {
        var id = next++;
        pending.set(id, resolve);
        post({ kind: 'invoke', id: id, call: JSON.stringify({ cmd: cmd, args: args }) });
      });
    },
    ready: function () { return Promise.resolve(); },
    holdsReplies: function () { return true; }
  };
})js";

// Each event stream opens with the number of events sent before it ({"seq"} alone).
constexpr std::string_view kPageHostTransport = R"js(function (deliver, baseline, releaseAll) {
  var KEY = 'qel-token';
  var token = '';
  var match = /(?:^#|&)qel-token=([0-9a-f]+)/.exec(location.hash);
  if (match) {
    token = match[1];
    try { sessionStorage.setItem(KEY, token); } catch (err) { /* storage off: reloads need the fragment again */ }
    history.replaceState(history.state, '', location.pathname + location.search);
  } else {
    try { token = sessionStorage.getItem(KEY) || ''; } catch (err) { token = ''; }
  }
  // Captured before any page script runs, so the pages cannot intercept the token.
  var fetchNative = window.fetch.bind(window);
  var ready = null;
  // Replies wait for their events only while an event stream is open or opening.
  var streaming = false;
  function connect(onReady) {
    streaming = true;
    fetchNative('/events', { headers: { 'X-Qel-Token': token }, cache: 'no-store' }).then(function (res) {
      if (!res.ok || !res.body) throw new Error('events ' + res.status);
      var reader = res.body.getReader();
      var decoder = new TextDecoder();
      var buffer = '';
      function pump() {
        return reader.read().then(function (chunk) {
          if (chunk.done) throw new Error('events closed');
          buffer += decoder.decode(chunk.value, { stream: true }).replace(/\r\n?/g, '\n');
          var end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            var block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            onReady();
            var data = block.split('\n').filter(function (line) { return line.indexOf('data:') === 0; })
              .map(function (line) { return line.slice(5).replace(/^ /, ''); }).join('\n');
            if (!data) continue;
            var msg;
            try { msg = JSON.parse(data); } catch (err) { continue; }
            if (msg && typeof msg.event === 'string') deliver(msg.event, msg.payload, msg.seq);
            else if (msg) baseline(msg.seq);
          }
          return pump();
        });
      }
      return pump();
    }).catch(function () {
      streaming = false;
      releaseAll();
      onReady();
      setTimeout(function () { connect(function () {}); }, 1000);
    });
  }
  return {
    call: function (cmd, args) {
      return fetchNative('/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Qel-Token': token },
        body: JSON.stringify({ cmd: cmd, args: args }),
        cache: 'no-store'
      }).then(function (res) { return res.json(); });
    },
    ready: function () {
      if (!ready) ready = new Promise(function (resolve) { connect(resolve); });
      return ready;
    },
    holdsReplies: function () { return streaming; }
  };
})js";

}  // namespace

std::string page_api_script(PageTransport transport) {
  std::string script(kCore);
  const std::string_view marker = "/*TRANSPORT*/";
  const std::string_view chosen = transport == PageTransport::WebKitMessages     ? kWebKitTransport
                                  : transport == PageTransport::WebView2Messages ? kWebView2Transport
                                                                                 : kPageHostTransport;
  script.replace(script.find(marker), marker.size(), chosen);
  return script;
}

std::string window_channel_script() { return std::string(kWindowChannel); }

nlohmann::json page_reply(const Result<nlohmann::json>& outcome) {
  if (outcome) return {{"ok", true}, {"value", *outcome}};
  return {{"ok", false}, {"error", outcome.error()}};
}

nlohmann::json page_reply(const Result<nlohmann::json>& outcome, std::uint64_t after) {
  nlohmann::json reply = page_reply(outcome);
  reply["after"] = after;
  return reply;
}

namespace {

// Never throws: bytes that are not UTF-8 become U+FFFD, and a reply no writer can take
// still settles the call. A value is written where it lies: a large answer (a whole
// catalogue) is not copied into a reply object first.
std::string reply_text(const Result<nlohmann::json>& outcome, std::optional<std::uint64_t> after) {
  try {
    const auto text = [](const nlohmann::json& v) {
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (!outcome) return text(after ? page_reply(outcome, *after) : page_reply(outcome));
    std::string out = after ? "{\"after\":" + std::to_string(*after) + "," : "{";
    out += "\"ok\":true,\"value\":";
    append_compact_json_lossy(out, *outcome);
    out += '}';
    return out;
  } catch (...) {
    return R"({"ok":false,"error":"命令结果无法送回页面，请重试"})";
  }
}

}  // namespace

std::string page_reply_json(const Result<nlohmann::json>& outcome) { return reply_text(outcome, std::nullopt); }

std::string page_reply_json(const Result<nlohmann::json>& outcome, std::uint64_t after) {
  return reply_text(outcome, after);
}

void release_large_reply(Result<nlohmann::json>& settled, std::size_t reply_bytes) {
  if (reply_bytes < platform::kLargeValueBytes) return;
  settled = nlohmann::json();
  platform::return_free_memory();
}

Result<PageCall> read_page_call(std::string_view text) {
  auto msg = read_json(text, JsonReadLimits{kJsonMaxDepth, /*refuse_duplicate_keys=*/true});
  if (!msg) {
    switch (msg.error()) {
      case JsonFault::TooDeep: return fail(std::string(kTooDeepCallText));
      case JsonFault::DuplicateKey: return fail(std::string(kDuplicateKeyCallText));
      case JsonFault::Syntax: break;
    }
    return fail(std::string(kBadCallText));
  }
  auto cmd = msg->find("cmd");
  if (!msg->is_object() || cmd == msg->end() || !cmd->is_string()) return fail(std::string(kBadCallText));
  PageCall call;
  call.command = cmd->get<std::string>();
  auto args = msg->find("args");
  if (args != msg->end() && args->is_object()) {
    call.args = std::move(*args);
  } else if (args != msg->end() && !args->is_null()) {
    call.raw_payload = true;
  }
  return call;
}

std::string event_delivery_script(std::string_view name, const nlohmann::json& payload) {
  const auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "window." + std::string(kEventHook) + "(" + dump(nlohmann::json(std::string(name))) + ", " + dump(payload) +
         ");";
}

std::string event_delivery_script(std::string_view name, const nlohmann::json& payload, std::uint64_t seq) {
  std::string script = event_delivery_script(name, payload);
  script.insert(script.size() - 2, ", " + std::to_string(seq));
  return script;
}

nlohmann::json event_stream_message(std::string_view name, const nlohmann::json& payload, std::uint64_t seq) {
  return {{"event", std::string(name)}, {"payload", payload}, {"seq", seq}};
}

}  // namespace qel::context
