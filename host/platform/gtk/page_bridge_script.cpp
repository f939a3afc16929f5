#include "platform/gtk/page_bridge_script.h"

namespace vm::gtk {

// Defines window.__vellumark (see web/src/native.ts for its shape). Calls go to the
// "vellumark" message handler as JSON text. Byte values travel beside the text
// through the web-process extension (page_bytes/): a call's bytes through its
// send(), a reply's as parcels that arrive just before the reply naming them.
// Without the extension a call with bytes is POSTed to the app origin as one frame
// and replies carry their bytes as base64. Every call is numbered so the host can
// run them in the order they were made whatever road each took. Host messages
// arrive through __receive, run by the host.
const char* const kPageBridgeScript = R"JS((() => {
  if (window.__vellumark) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.vellumark) return;
  const BYTES = '$vmBytes';
  const CHANNEL = '$vmChannel';
  const INVOKE_PATH = '/__bridge/invoke';
  const PARCEL_WAIT_MS = 10000;

  const pageBytes = window.__vellumarkPageBytes || null;
  delete window.__vellumarkPageBytes;
  const pageId = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
  let nextSeq = 1;

  // Parcels that arrived, and calls waiting for one, by id.
  const parcels = new Map();
  const parcelWaiters = new Map();
  if (pageBytes) {
    pageBytes.onparcel = (id, bytes) => {
      const waiter = parcelWaiters.get(id);
      if (waiter) {
        parcelWaiters.delete(id);
        waiter(bytes);
      } else {
        parcels.set(id, bytes);
      }
    };
  }
  function takeParcel(id) {
    if (parcels.has(id)) {
      const bytes = parcels.get(id);
      parcels.delete(id);
      return bytes ? Promise.resolve(bytes) : Promise.reject("The result's bytes could not be read.");
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        parcelWaiters.delete(id);
        reject("The result's bytes did not arrive.");
      }, PARCEL_WAIT_MS);
      parcelWaiters.set(id, (bytes) => {
        clearTimeout(timer);
        if (bytes) resolve(bytes);
        else reject("The result's bytes could not be read.");
      });
    });
  }

  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
        const binary = atob(text);
        const out = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
        return out;
      };

  // Byte values are {"$vmBytes": "<base64>"} in place, {"$vmBytes": N} for the
  // N-th base64 segment that follows a reply's JSON text, or {"$vmBytes":
  // {"parcel": ID}} for a parcel, already taken into `taken`.
  function revive(value, segments, taken) {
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
      if (bytes && typeof bytes === 'object' && taken && taken.has(bytes.parcel)) return taken.get(bytes.parcel);
    }
    for (const key of keys) value[key] = revive(value[key], segments, taken);
    return value;
  }

  function parcelIds(value, out) {
    if (!value || typeof value !== 'object') return out;
    if (Array.isArray(value)) {
      for (const item of value) parcelIds(item, out);
      return out;
    }
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === BYTES && value[BYTES] && typeof value[BYTES] === 'object' &&
        typeof value[BYTES].parcel === 'number') {
      out.push(value[BYTES].parcel);
      return out;
    }
    for (const key of keys) parcelIds(value[key], out);
    return out;
  }

  async function settle(text) {
    const cut = text.indexOf('\n');
    const reply = JSON.parse(cut < 0 ? text : text.slice(0, cut));
    const ids = parcelIds(reply, []);
    if (ids.length === 0) {
      if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw String(reply.error);
      return revive(reply.ok, cut < 0 ? null : text.slice(cut + 1).split('\n'), null);
    }
    const taken = new Map();
    // Parcels are claimed even for an error, so none is left behind.
    const results = await Promise.allSettled(ids.map((id) => takeParcel(id)));
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw String(reply.error);
    for (let i = 0; i < ids.length; i++) {
      if (results[i].status === 'rejected') throw results[i].reason;
      taken.set(ids[i], results[i].value);
    }
    return revive(reply.ok, cut < 0 ? null : text.slice(cut + 1).split('\n'), taken);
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
    const call = { command: String(command), args: args === undefined ? {} : args, page: pageId, seq: nextSeq++ };
    const json = JSON.stringify(call, (key, value) => {
      const bytes = asBytes(value);
      if (!bytes) return value;
      parts.push(bytes);
      const ref = { [BYTES]: [offset, bytes.byteLength] };
      offset += bytes.byteLength;
      return ref;
    });
    if (parts.length === 0) return settle(await handlers.vellumark.postMessage(json));
    if (pageBytes) {
      let raw = parts[0];
      if (parts.length > 1) {
        raw = new Uint8Array(offset);
        let at = 0;
        for (const part of parts) {
          raw.set(part, at);
          at += part.byteLength;
        }
      }
      return settle(await new Promise((resolve) => pageBytes.send(json, raw, resolve)));
    }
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
  if (handlers.vellumarkReady) handlers.vellumarkReady.postMessage(JSON.stringify({ page: pageId, parcels: Boolean(pageBytes) }));
})();
)JS";

// Added only with VELLUMARK_STARTUP_TRACE=1: reports the first contentful paint.
const char* const kStartupPaintScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellumarkStartup;
  if (!handler) return;
  // Looked for on every frame until it exists: a paint observer is not offered everywhere.
  const look = () => {
    const paint = performance.getEntriesByType('paint').find((entry) => entry.name === 'first-contentful-paint');
    if (paint) handler.postMessage(performance.now() - paint.startTime);
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})();
)JS";

}  // namespace vm::gtk
