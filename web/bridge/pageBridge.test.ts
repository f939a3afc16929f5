import { afterEach, describe, expect, it, vi } from 'vitest';
import { BYTES, CHANNEL, INVOKE_PATH, PARCEL_WAIT_MS, installPageBridge, type BridgeWindow, type PageBytes } from './pageBridge';

interface Bridge {
  invoke(command: unknown, args?: unknown): Promise<unknown>;
  listen(event: string, handler: unknown): () => void;
  Channel: new (onmessage?: unknown) => { id: number; toJSON(): unknown };
  currentWindow: { label: string; onFocusChanged(handler: unknown): () => void };
  notification: {
    isPermissionGranted(): Promise<unknown>;
    requestPermission(): Promise<unknown>;
    sendNotification(options: unknown): Promise<unknown>;
  };
  __receive(message: unknown): void;
}

interface Call {
  command: string;
  args: Record<string, unknown>;
  page: string;
  seq: number;
}

// A window with the host's message handlers; `answer` plays the host.
function setUp(options: { answer?: (call: Call) => string; pageBytes?: boolean } = {}) {
  const answer = options.answer ?? (() => '{"ok":null}');
  const posted: Call[] = [];
  const ready: string[] = [];
  const fetched: { input: string; body: Uint8Array }[] = [];
  const sent: { json: string; raw: Uint8Array; reply: (text: string) => void }[] = [];
  const pageBytes: PageBytes | undefined = options.pageBytes
    ? { send: (json, raw, reply) => sent.push({ json, raw, reply }), onparcel: null }
    : undefined;
  const win: BridgeWindow = {
    webkit: {
      messageHandlers: {
        vellumark: {
          postMessage: (text) => {
            const call = JSON.parse(text) as Call;
            posted.push(call);
            return Promise.resolve(answer(call));
          },
        },
        vellumarkReady: { postMessage: (text) => void ready.push(text) },
      },
    },
    __vellumarkPageBytes: pageBytes,
    crypto: {
      getRandomValues: <T extends ArrayBufferView | null>(array: T): T => {
        if (array) new Uint8Array(array.buffer).set([0, 1, 2, 0xab, 0xcd, 0xef, 0x10, 0xff]);
        return array;
      },
    },
    fetch: (input, init) => {
      fetched.push({ input, body: new Uint8Array(init.body) });
      return Promise.resolve({ text: () => Promise.resolve('{"ok":"posted"}') });
    },
    setTimeout: (handler, ms) => setTimeout(handler, ms),
    clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  };
  installPageBridge(win);
  return { win, bridge: win.__vellumark as Bridge, posted, ready, fetched, sent, pageBytes };
}

const bytes = (...values: number[]) => new Uint8Array(values);

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('installing', () => {
  it('needs the host message handler and never replaces a bridge already there', () => {
    const bare = { crypto, fetch, setTimeout, clearTimeout } as unknown as BridgeWindow;
    installPageBridge(bare);
    expect(bare.__vellumark).toBeUndefined();

    const { win, bridge } = setUp();
    installPageBridge(win);
    expect(win.__vellumark).toBe(bridge);
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(() => {
      (win as { __vellumark: unknown }).__vellumark = {};
    }).toThrow();
  });

  it('announces its page id and whether it takes parcels, and takes the extension off the window', () => {
    const plain = setUp();
    expect(plain.ready.map((text) => JSON.parse(text) as unknown)).toEqual([{ page: '000102abcdef10ff', parcels: false }]);
    const withBytes = setUp({ pageBytes: true });
    expect(JSON.parse(withBytes.ready[0])).toMatchObject({ parcels: true });
    expect(withBytes.win.__vellumarkPageBytes).toBeUndefined();
  });
});

describe('calls', () => {
  it('numbers every call of the page, in the order made', async () => {
    const { bridge, posted } = setUp();
    await Promise.all([bridge.invoke('a'), bridge.invoke('b', { x: 1 }), bridge.invoke(7, undefined)]);
    expect(posted).toEqual([
      { command: 'a', args: {}, page: '000102abcdef10ff', seq: 1 },
      { command: 'b', args: { x: 1 }, page: '000102abcdef10ff', seq: 2 },
      { command: '7', args: {}, page: '000102abcdef10ff', seq: 3 },
    ]);
  });

  it.each([
    ['a value', '{"ok":{"n":1}}', { n: 1 }],
    ['bytes in place', `{"ok":{"clip":{"${BYTES}":"AQID"}}}`, { clip: bytes(1, 2, 3) }],
    ['bytes after the text', `{"ok":{"a":{"${BYTES}":1},"b":[{"${BYTES}":0}]}}\nBw==\nCAk=`, { a: bytes(8, 9), b: [bytes(7)] }],
    ['a missing segment left as it is', `{"ok":{"a":{"${BYTES}":4}}}`, { a: { [BYTES]: 4 } }],
  ])('answers %s', async (_name, reply, expected) => {
    const { bridge } = setUp({ answer: () => reply });
    expect(await bridge.invoke('x')).toEqual(expected);
  });

  it("rejects with the host's sentence", async () => {
    const { bridge } = setUp({ answer: () => '{"error":"Production team is required."}' });
    await expect(bridge.invoke('x')).rejects.toBe('Production team is required.');
  });

  it('posts a call with bytes as one frame when there is no extension', async () => {
    const { bridge, fetched, posted } = setUp();
    const buffer = new Uint8Array([9, 9, 5, 6, 7]).buffer;
    await expect(bridge.invoke('save', { a: bytes(1, 2), b: new Uint8Array(buffer, 2, 3) })).resolves.toBe('posted');
    expect(posted).toEqual([]);
    expect(fetched).toHaveLength(1);
    expect(fetched[0].input).toBe(INVOKE_PATH);
    const frame = fetched[0].body;
    const newline = frame.indexOf(10);
    const length = Number(new TextDecoder().decode(frame.slice(0, newline)));
    const json = JSON.parse(new TextDecoder().decode(frame.slice(newline + 1, newline + 1 + length))) as Call;
    expect(json.args).toEqual({ a: { [BYTES]: [0, 2] }, b: { [BYTES]: [2, 3] } });
    expect([...frame.slice(newline + 1 + length)]).toEqual([1, 2, 5, 6, 7]);
  });

  it('hands bytes to the extension beside the text, joined in order', async () => {
    const { bridge, sent } = setUp({ pageBytes: true });
    const done = bridge.invoke('save', { a: bytes(1), b: [bytes(2, 3)] });
    expect(sent).toHaveLength(1);
    expect((JSON.parse(sent[0].json) as Call).args).toEqual({ a: { [BYTES]: [0, 1] }, b: [{ [BYTES]: [1, 2] }] });
    expect([...sent[0].raw]).toEqual([1, 2, 3]);
    sent[0].reply('{"ok":true}');
    await expect(done).resolves.toBe(true);
  });
});

describe('parcels', () => {
  const parcel = (id: number) => ({ [BYTES]: { parcel: id } });

  it('takes parcels that came before the reply or after it, inside records and lists', async () => {
    let deliver: (() => void) | null = null;
    const t = setUp({
      pageBytes: true,
      answer: () => {
        t.pageBytes!.onparcel!(1, bytes(1));
        deliver = () => t.pageBytes!.onparcel!(2, bytes(2));
        return JSON.stringify({ ok: { first: parcel(1), list: [parcel(2)] } });
      },
    });
    const reply = t.bridge.invoke('read');
    await vi.waitFor(() => expect(deliver).not.toBeNull());
    deliver!();
    expect(await reply).toEqual({ first: bytes(1), list: [bytes(2)] });
  });

  it('fails a reply whose parcel could not be read or never comes', async () => {
    const unread = setUp({
      pageBytes: true,
      answer: () => {
        unread.pageBytes!.onparcel!(4, null);
        return JSON.stringify({ ok: parcel(4) });
      },
    });
    await expect(unread.bridge.invoke('read')).rejects.toBe("The result's bytes could not be read.");

    vi.useFakeTimers();
    const lost = setUp({ pageBytes: true, answer: () => JSON.stringify({ ok: parcel(9) }) });
    const reply = lost.bridge.invoke('read');
    const settled = expect(reply).rejects.toBe("The result's bytes did not arrive.");
    await vi.advanceTimersByTimeAsync(PARCEL_WAIT_MS);
    await settled;
  });

  it('claims the parcels of an error reply, so none is left for a later reply', async () => {
    vi.useFakeTimers();
    let reply = JSON.stringify({ error: 'No clip.', clip: parcel(3) });
    let deliver = true;
    const t = setUp({
      pageBytes: true,
      answer: () => {
        if (deliver) t.pageBytes!.onparcel!(3, bytes(3));
        return reply;
      },
    });
    await expect(t.bridge.invoke('read')).rejects.toBe('No clip.');
    // A later reply naming the same id must not find the old bytes.
    deliver = false;
    reply = JSON.stringify({ ok: parcel(3) });
    const settled = expect(t.bridge.invoke('read')).rejects.toBe("The result's bytes did not arrive.");
    await vi.advanceTimersByTimeAsync(PARCEL_WAIT_MS);
    await settled;
  });
});

describe('host messages', () => {
  it('holds events until the first listener, then hands them over in order', async () => {
    const { bridge } = setUp();
    bridge.__receive({ kind: 'event', event: 'link', payload: { url: 'a' } });
    bridge.__receive({ kind: 'event', event: 'link', payload: { bytes: { [BYTES]: 'AQ==' } } });
    const seen: unknown[] = [];
    bridge.listen('link', (payload: unknown) => seen.push(payload));
    expect(seen).toEqual([]);
    await Promise.resolve();
    expect(seen).toEqual([{ url: 'a' }, { bytes: bytes(1) }]);
  });

  it('runs every listener even when one throws, and stops after unsubscribing', () => {
    const { bridge } = setUp();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    bridge.listen('e', () => {
      throw new Error('listener broke');
    });
    const stop = bridge.listen('e', (payload: unknown) => seen.push(payload));
    bridge.__receive({ kind: 'event', event: 'e', payload: 1 });
    stop();
    bridge.__receive({ kind: 'event', event: 'e', payload: 2 });
    expect(seen).toEqual([1]);
    expect(error).toHaveBeenCalledTimes(2);
    expect(bridge.listen('e', 'not a function')).toBeTypeOf('function');
  });

  it('routes channel messages by id and sends a channel as its id', async () => {
    const { bridge, posted } = setUp();
    const first: unknown[] = [];
    const second: unknown[] = [];
    const a = new bridge.Channel((m: unknown) => first.push(m));
    const b = new bridge.Channel((m: unknown) => second.push(m));
    await bridge.invoke('stream', { onProgress: b });
    expect(posted[0].args).toEqual({ onProgress: { [CHANNEL]: b.id } });
    bridge.__receive({ kind: 'channel', id: a.id, message: { step: 1 } });
    bridge.__receive({ kind: 'channel', id: b.id, message: { [BYTES]: 'Ag==' } });
    bridge.__receive({ kind: 'channel', id: 999, message: 'nobody' });
    expect(first).toEqual([{ step: 1 }]);
    expect(second).toEqual([bytes(2)]);
  });

  it('tells focus handlers about focus until they unsubscribe', () => {
    const { bridge } = setUp();
    const seen: boolean[] = [];
    const stop = bridge.currentWindow.onFocusChanged((focused: boolean) => seen.push(focused));
    bridge.__receive({ kind: 'focus', focused: true });
    bridge.__receive({ kind: 'focus', focused: 0 });
    stop();
    bridge.__receive({ kind: 'focus', focused: true });
    bridge.__receive(null);
    bridge.__receive('focus');
    expect(seen).toEqual([true, false]);
    expect(bridge.currentWindow.label).toBe('main');
  });
});

describe('notifications', () => {
  it('call the host with text fields and answer the permission as a word', async () => {
    const t = setUp({ answer: (call) => (call.command === 'notification:request_permission' ? '{"ok":true}' : '{"ok":false}') });
    expect(await t.bridge.notification.requestPermission()).toBe('granted');
    expect(await t.bridge.notification.isPermissionGranted()).toBe(false);
    await t.bridge.notification.sendNotification('Note saved');
    await t.bridge.notification.sendNotification({ title: 'A', body: 3, group: null });
    expect(t.posted.map((call) => [call.command, call.args])).toEqual([
      ['notification:request_permission', {}],
      ['notification:is_permission_granted', {}],
      ['notification:send', { title: 'Note saved', body: '', group: '' }],
      ['notification:send', { title: 'A', body: '3', group: '' }],
    ]);
  });
});
