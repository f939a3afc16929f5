#include "page_bridge_script.h"

namespace vm::gtk {

// Defines window.__vellumark (see web/src/native.ts for its shape). Calls go to the
// "vellumark" message handler as JSON text; a call that carries bytes is POSTed
// to the app origin as one frame instead, since WebKit copies a large string
// through a script message several times over. Host messages arrive through
// __receive, run by the host.
const char* const kPageBridgeScript = R"JS((() => {
  if (window.__vellumark) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.vellumark) return;
  const BYTES = '$vmBytes';
  const CHANNEL = '$vmChannel';
  const INVOKE_PATH = '/__bridge/invoke';

  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
        const binary = atob(text);
        const out = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
        return out;
      };

  // Byte values are {"$vmBytes": "<base64>"} in place, or {"$vmBytes": N} for the
  // N-th base64 segment that follows a reply's JSON text.
  function revive(value, segments) {
    if (!value || typeof value !== 'object') return value;
    if (Array.isArray(value)) {
      for (let i = 0; i < value.length; i++) value[i] = revive(value[i], segments);
      return value;
    }
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === BYTES) {
      const bytes = value[BYTES];
      if (typeof bytes === 'string') return fromBase64(bytes);
      if (typeof bytes === 'number' && segments && typeof segments[bytes] === 'string') return fromBase64(segments[bytes]);
    }
    for (const key of keys) value[key] = revive(value[key], segments);
    return value;
  }

  function settle(text) {
    const cut = text.indexOf('\n');
    const reply = JSON.parse(cut < 0 ? text : text.slice(0, cut));
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw String(reply.error);
    return revive(reply.ok, cut < 0 ? null : text.slice(cut + 1).split('\n'));
  }

  function asBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  async function invoke(command, args) {
    const parts = [];
    let offset = 0;
    const json = JSON.stringify({ command: String(command), args: args === undefined ? {} : args }, (key, value) => {
      const bytes = asBytes(value);
      if (!bytes) return value;
      parts.push(bytes);
      const ref = { [BYTES]: [offset, bytes.byteLength] };
      offset += bytes.byteLength;
      return ref;
    });
    if (parts.length === 0) return settle(await handlers.vellumark.postMessage(json));
    const head = new TextEncoder().encode(json);
    const prefix = new TextEncoder().encode(head.byteLength + '\n');
    const frame = new Uint8Array(prefix.byteLength + head.byteLength + offset);
    frame.set(prefix, 0);
    frame.set(head, prefix.byteLength);
    let at = prefix.byteLength + head.byteLength;
    for (const part of parts) {
      frame.set(part, at);
      at += part.byteLength;
    }
    const response = await fetch(INVOKE_PATH, { method: 'POST', body: frame.buffer });
    return settle(await response.text());
  }

  const listeners = new Map();
  const held = new Map();
  function listen(event, handler) {
    if (typeof handler !== 'function') return () => {};
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    const waiting = held.get(event);
    if (waiting) {
      held.delete(event);
      for (const payload of waiting) queueMicrotask(() => handler(payload));
    }
    return () => { set.delete(handler); };
  }

  let nextChannelId = 1;
  const channels = new Map();
  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() { return { [CHANNEL]: this.id }; }
  }

  const focusHandlers = new Set();
  const currentWindow = {
    label: 'main',
    onFocusChanged(handler) {
      if (typeof handler !== 'function') return () => {};
      focusHandlers.add(handler);
      return () => { focusHandlers.delete(handler); };
    },
  };

  function receive(message) {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'event') {
      const payload = revive(message.payload, null);
      const set = listeners.get(message.event);
      if (!set || set.size === 0) {
        if (!held.has(message.event)) held.set(message.event, []);
        held.get(message.event).push(payload);
        return;
      }
      for (const handler of [...set]) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    } else if (message.kind === 'channel') {
      const channel = channels.get(message.id);
      if (channel) channel.onmessage(revive(message.message, null));
    } else if (message.kind === 'focus') {
      for (const handler of [...focusHandlers]) {
        try { handler(Boolean(message.focused)); } catch (error) { console.error(error); }
      }
    }
  }

  const notification = {
    isPermissionGranted: () => invoke('notification:is_permission_granted', {}),
    requestPermission: () => invoke('notification:request_permission', {}).then((granted) => (granted ? 'granted' : 'denied')),
    sendNotification: (options) => {
      const o = typeof options === 'string' ? { title: options } : options || {};
      return invoke('notification:send', { title: String(o.title ?? ''), body: String(o.body ?? ''), group: String(o.group ?? '') });
    },
  };

  Object.defineProperty(window, '__vellumark', {
    value: Object.freeze({ invoke, listen, Channel, currentWindow, notification, __receive: receive }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  if (handlers.vellumarkReady) handlers.vellumarkReady.postMessage('ready');
})();
)JS";

}  // namespace vm::gtk
