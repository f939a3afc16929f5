// The page side of the native command bridge: defines window.__vellumark (see
// src/local/native.ts for its shape) before any of the document's own scripts run.
// The desktop host runs it in the app's own top frame; it is built beside the bundle
// (build.mjs) and compiled into the window (tools/web_assets.cmake).
//
// Calls go to the "vellumark" message handler as JSON text. Byte values travel
// beside the text through the web-process extension (host/platform/gtk/page_bytes):
// a call's bytes through its send(), a reply's as parcels that arrive just before
// the reply naming them. Without the extension a call with bytes is POSTed to the
// app origin as one frame and replies carry their bytes as base64. Every call is
// numbered so the host can run them in the order they were made whatever road each
// took. Host messages arrive through __receive, run by the host.

export const BYTES = '$vmBytes';
export const CHANNEL = '$vmChannel';
export const INVOKE_PATH = '/__bridge/invoke';
export const PARCEL_WAIT_MS = 10000;

/** One of WebKit's script message handlers. */
export interface MessageHandler {
  postMessage(message: string): Promise<string> | void;
}

/** What the web-process extension puts on the window before the bridge runs. */
export interface PageBytes {
  send(json: string, raw: Uint8Array, reply: (text: string) => void): void;
  onparcel: ((id: number, bytes: Uint8Array | null) => void) | null;
}

/** The parts of the window the bridge uses; tests hand it a stand-in. */
export interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __vellumark?: unknown;
  __vellumarkPageBytes?: PageBytes;
  crypto: { getRandomValues<T extends ArrayBufferView | null>(array: T): T };
  fetch(input: string, init: { method: string; body: ArrayBuffer }): Promise<{ text(): Promise<string> }>;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
}

type Handler = (payload: unknown) => void;
type Segments = string[] | null;
type Parcels = Map<number, Uint8Array> | null;

/** A host message to the page: an event, a reply-channel message or a focus change. */
export type HostMessage =
  | { kind: 'event'; event: string; payload: unknown }
  | { kind: 'channel'; id: number; message: unknown }
  | { kind: 'focus'; focused: boolean };

const hasOwn = (value: object, key: string): boolean => Object.prototype.hasOwnProperty.call(value, key);
const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

interface Uint8ArrayWithBase64 {
  fromBase64?: (text: string) => Uint8Array;
}
const nativeFromBase64 = (Uint8Array as unknown as Uint8ArrayWithBase64).fromBase64;
export const fromBase64: (text: string) => Uint8Array =
  typeof nativeFromBase64 === 'function'
    ? (text) => nativeFromBase64.call(Uint8Array, text)
    : (text) => {
        const binary = atob(text);
        const out = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
        return out;
      };

/**
 * Byte values are {"$vmBytes": "<base64>"} in place, {"$vmBytes": N} for the N-th
 * base64 segment that follows a reply's JSON text, or {"$vmBytes": {"parcel": ID}}
 * for a parcel, already taken into `taken`. Revives in place and returns the value.
 */
export function revive(value: unknown, segments: Segments, taken: Parcels = null): unknown {
  if (!value || typeof value !== 'object') return value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) value[i] = revive(value[i], segments, taken);
    return value;
  }
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record);
  if (keys.length === 1 && keys[0] === BYTES) {
    const bytes = record[BYTES];
    if (typeof bytes === 'string') return fromBase64(bytes);
    if (typeof bytes === 'number' && segments && typeof segments[bytes] === 'string') return fromBase64(segments[bytes]);
    if (isRecord(bytes) && taken && typeof bytes.parcel === 'number' && taken.has(bytes.parcel)) {
      return taken.get(bytes.parcel);
    }
  }
  for (const key of keys) record[key] = revive(record[key], segments, taken);
  return record;
}

/** The ids of the parcels a reply names, in the order they appear. */
export function parcelIds(value: unknown, out: number[] = []): number[] {
  if (!value || typeof value !== 'object') return out;
  if (Array.isArray(value)) {
    for (const item of value) parcelIds(item, out);
    return out;
  }
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record);
  const bytes = record[BYTES];
  if (keys.length === 1 && keys[0] === BYTES && isRecord(bytes) && typeof bytes.parcel === 'number') {
    out.push(bytes.parcel);
    return out;
  }
  for (const key of keys) parcelIds(record[key], out);
  return out;
}

function asBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

function concat(parts: Uint8Array[], total: number, into = new Uint8Array(total), at = 0): Uint8Array {
  for (const part of parts) {
    into.set(part, at);
    at += part.byteLength;
  }
  return into;
}

/** Defines window.__vellumark on `target`; does nothing without the host's message handler. */
export function installPageBridge(target: BridgeWindow): void {
  if (target.__vellumark) return;
  const handlers = target.webkit?.messageHandlers;
  const found = handlers?.vellumark;
  if (!handlers || !found) return;
  const host: MessageHandler = found;

  const pageBytes = target.__vellumarkPageBytes ?? null;
  delete target.__vellumarkPageBytes;
  const pageId = Array.from(target.crypto.getRandomValues(new Uint8Array(8)), (b) =>
    b.toString(16).padStart(2, '0'),
  ).join('');
  let nextSeq = 1;

  // Parcels that arrived, and calls waiting for one, by id.
  const parcels = new Map<number, Uint8Array | null>();
  const parcelWaiters = new Map<number, (bytes: Uint8Array | null) => void>();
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
  function takeParcel(id: number): Promise<Uint8Array> {
    if (parcels.has(id)) {
      const bytes = parcels.get(id);
      parcels.delete(id);
      return bytes ? Promise.resolve(bytes) : Promise.reject("The result's bytes could not be read.");
    }
    return new Promise((resolve, reject) => {
      const timer = target.setTimeout(() => {
        parcelWaiters.delete(id);
        reject("The result's bytes did not arrive.");
      }, PARCEL_WAIT_MS);
      parcelWaiters.set(id, (bytes) => {
        target.clearTimeout(timer);
        if (bytes) resolve(bytes);
        else reject("The result's bytes could not be read.");
      });
    });
  }

  // Replies are {"ok": VALUE} or {"error": SENTENCE}; errors reject with the sentence.
  async function settle(text: string): Promise<unknown> {
    const cut = text.indexOf('\n');
    const reply = JSON.parse(cut < 0 ? text : text.slice(0, cut)) as Record<string, unknown>;
    const segments = cut < 0 ? null : text.slice(cut + 1).split('\n');
    const ids = parcelIds(reply);
    if (ids.length === 0) {
      if (hasOwn(reply, 'error')) throw String(reply.error);
      return revive(reply.ok, segments);
    }
    const taken = new Map<number, Uint8Array>();
    // Parcels are claimed even for an error, so none is left behind.
    const results = await Promise.allSettled(ids.map((id) => takeParcel(id)));
    if (hasOwn(reply, 'error')) throw String(reply.error);
    for (let i = 0; i < ids.length; i++) {
      const result = results[i];
      if (result.status === 'rejected') throw result.reason;
      taken.set(ids[i], result.value);
    }
    return revive(reply.ok, segments, taken);
  }

  async function invoke(command: unknown, args?: unknown): Promise<unknown> {
    const parts: Uint8Array[] = [];
    let offset = 0;
    const call = { command: String(command), args: args === undefined ? {} : args, page: pageId, seq: nextSeq++ };
    const json = JSON.stringify(call, (_key, value: unknown) => {
      const bytes = asBytes(value);
      if (!bytes) return value;
      parts.push(bytes);
      const ref = { [BYTES]: [offset, bytes.byteLength] };
      offset += bytes.byteLength;
      return ref;
    });
    if (parts.length === 0) return settle(String(await host.postMessage(json)));
    if (pageBytes) {
      const raw = parts.length === 1 ? parts[0] : concat(parts, offset);
      return settle(await new Promise<string>((resolve) => pageBytes.send(json, raw, resolve)));
    }
    const head = new TextEncoder().encode(json);
    const prefix = new TextEncoder().encode(`${head.byteLength}\n`);
    const frame = concat([prefix, head, ...parts], prefix.byteLength + head.byteLength + offset);
    const response = await target.fetch(INVOKE_PATH, { method: 'POST', body: frame.buffer as ArrayBuffer });
    return settle(await response.text());
  }

  const listeners = new Map<string, Set<Handler>>();
  const held = new Map<string, unknown[]>();
  function listen(event: string, handler: unknown): () => void {
    if (typeof handler !== 'function') return () => {};
    const listener = handler as Handler;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(listener);
    const waiting = held.get(event);
    if (waiting) {
      held.delete(event);
      for (const payload of waiting) queueMicrotask(() => listener(payload));
    }
    return () => {
      set.delete(listener);
    };
  }

  let nextChannelId = 1;
  const channels = new Map<number, Channel>();
  class Channel {
    readonly id: number;
    onmessage: Handler;
    constructor(onmessage?: unknown) {
      this.id = nextChannelId++;
      this.onmessage = typeof onmessage === 'function' ? (onmessage as Handler) : () => {};
      channels.set(this.id, this);
    }
    toJSON(): Record<string, number> {
      return { [CHANNEL]: this.id };
    }
  }

  const focusHandlers = new Set<(focused: boolean) => void>();
  const currentWindow = {
    label: 'main',
    onFocusChanged(handler: unknown): () => void {
      if (typeof handler !== 'function') return () => {};
      const listener = handler as (focused: boolean) => void;
      focusHandlers.add(listener);
      return () => {
        focusHandlers.delete(listener);
      };
    },
  };

  function runEach<T>(handlers: Iterable<(value: T) => void>, value: T): void {
    for (const handler of [...handlers]) {
      try {
        handler(value);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function receive(message: unknown): void {
    if (!isRecord(message)) return;
    if (message.kind === 'event') {
      const event = String(message.event);
      const payload = revive(message.payload, null);
      const set = listeners.get(event);
      if (!set || set.size === 0) {
        const waiting = held.get(event) ?? [];
        waiting.push(payload);
        held.set(event, waiting);
        return;
      }
      runEach(set, payload);
    } else if (message.kind === 'channel') {
      const channel = channels.get(message.id as number);
      if (channel) channel.onmessage(revive(message.message, null));
    } else if (message.kind === 'focus') {
      runEach(focusHandlers, Boolean(message.focused));
    }
  }

  const notification = {
    isPermissionGranted: () => invoke('notification:is_permission_granted', {}),
    requestPermission: () =>
      invoke('notification:request_permission', {}).then((granted) => (granted ? 'granted' : 'denied')),
    sendNotification: (options: unknown) => {
      const o: Record<string, unknown> =
        typeof options === 'string' ? { title: options } : isRecord(options) ? options : {};
      const text = (value: unknown) => String(value ?? '');
      return invoke('notification:send', { title: text(o.title), body: text(o.body), group: text(o.group) });
    },
  };

  Object.defineProperty(target, '__vellumark', {
    value: Object.freeze({ invoke, listen, Channel, currentWindow, notification, __receive: receive }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  void handlers.vellumarkReady?.postMessage(JSON.stringify({ page: pageId, parcels: Boolean(pageBytes) }));
}
