import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { previewSupportReports } from '../bridge/supportGateway';
import type { Photo, PhotoAdapter, PhotoSize } from './photoAdapter';
import { COLLECTION_SETTLED_EVENT, createPhotoScheduler, MAX_RUNNING, MAX_WAITING, type PhotoRequest, type PhotoScheduler } from './photoScheduler';

interface Call {
  productId: string;
  refresh: boolean;
  size: PhotoSize;
  cacheOnly: boolean;
  at: number;
  resolve(photo: Photo): void;
  reject(error: unknown): void;
}

const photo = (productId: string, dataLength = 30): Photo => ({ productId, dataUrl: 'x'.repeat(dataLength), width: 1, height: 1 });

// An adapter whose calls stay pending until the test answers them, or are answered at
// once by `answer` when one is set.
function fakeAdapter() {
  const calls: Call[] = [];
  let answer: ((call: Call) => void) | undefined;
  const adapter: PhotoAdapter = {
    available: true,
    photo: (_workspace, productId, refresh = false, size = 'large', cacheOnly = false) =>
      new Promise<Photo>((resolve, reject) => {
        const call = { productId, refresh, size, cacheOnly, at: Date.now(), resolve, reject };
        calls.push(call);
        answer?.(call);
      }),
  };
  return {
    adapter,
    calls,
    callsOf: (productId: string) => calls.filter((call) => call.productId === productId),
    answerWith: (next: (call: Call) => void) => {
      answer = next;
    },
  };
}

let fake: ReturnType<typeof fakeAdapter>;
let events: EventTarget;
let scheduler: PhotoScheduler;

const ask = (productId: string, extra: Partial<PhotoRequest> = {}) =>
  scheduler.request({ workspace: 'ws', scopeKey: 'inventory', productId, ...extra });
const settleMicrotasks = () => vi.advanceTimersByTimeAsync(0);
const outcome = (promise: Promise<unknown>) => promise.then((value) => ({ value }), (error: unknown) => ({ error }));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  fake = fakeAdapter();
  events = new EventTarget();
  scheduler = createPhotoScheduler(fake.adapter, { events });
});
afterEach(() => {
  scheduler.dispose();
  vi.useRealTimers();
});

describe('sharing and the cache', () => {
  it('makes one call for callers of one key and another for each other key', async () => {
    const same = [ask('1'), ask('1'), ask('1')];
    ask('1', { scopeKey: 'ledger' });
    ask('1', { size: 'small' });
    ask('1', { cacheOnly: true });
    expect(fake.calls.map((c) => [c.size, c.cacheOnly])).toEqual([
      ['large', false],
      ['large', false],
      ['small', false],
      ['large', true],
    ]);
    fake.calls[0].resolve(photo('1'));
    for (const result of await Promise.all(same)) expect(result).toEqual(photo('1'));
  });

  it('answers from the cache until the entry is 15 minutes old or a refresh is asked for', async () => {
    fake.answerWith((call) => call.resolve(photo(call.productId)));
    await ask('1');
    await vi.advanceTimersByTimeAsync(900_000);
    await ask('1');
    expect(fake.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await ask('1');
    expect(fake.calls).toHaveLength(2);
    await ask('1', { refresh: true });
    expect(fake.calls.map((c) => c.refresh)).toEqual([false, false, true]);
  });

  it('drops the least recently used entries beyond 200 entries or 32 MiB', async () => {
    fake.answerWith((call) => call.resolve(photo(call.productId, call.productId.startsWith('9') ? 8_000_000 : 30)));
    for (let i = 1; i <= 200; i += 1) await ask(String(i));
    await ask('1'); // a hit: now the most recent
    await ask('201'); // evicts 2, the least recent
    const before = fake.calls.length;
    await ask('1');
    expect(fake.calls.length).toBe(before);
    await ask('2');
    expect(fake.calls.length).toBe(before + 1);

    // Each photo counts twice its address length: two of 8,000,000 characters fit, a third does not.
    await ask('91');
    await ask('92');
    await ask('93');
    const afterBig = fake.calls.length;
    await ask('92');
    await ask('93');
    expect(fake.calls.length).toBe(afterBig);
    await ask('91');
    expect(fake.calls.length).toBe(afterBig + 1);
  });

  it('runs a refresh behind a pending plain request and lets later refreshes join it', async () => {
    const plain = ask('1');
    const refreshes = [ask('1', { refresh: true }), ask('1', { refresh: true }), ask('1')];
    expect(fake.calls).toHaveLength(1);
    fake.calls[0].resolve(photo('1', 10));
    await expect(plain).resolves.toEqual(photo('1', 10));
    await settleMicrotasks();
    expect(fake.calls.map((c) => c.refresh)).toEqual([false, true]);
    fake.calls[1].resolve(photo('1', 20));
    for (const result of await Promise.all(refreshes)) expect(result).toEqual(photo('1', 20));
    await expect(ask('1')).resolves.toEqual(photo('1', 20));
    expect(fake.calls).toHaveLength(2);
  });
});

describe('owners and the queue', () => {
  // Fills the six running slots with products 100..105.
  const fillSlots = () => Array.from({ length: MAX_RUNNING }, (_, i) => ask(String(100 + i)));

  it('cancels a request whose only owner left, before or while it waits', async () => {
    const gone = new AbortController();
    gone.abort();
    await expect(ask('1', { signal: gone.signal })).rejects.toMatchObject({ code: 'PHOTO_CANCELLED' });

    fillSlots();
    const leaving = new AbortController();
    const staying = new AbortController();
    const alone = ask('7', { signal: leaving.signal });
    const shared = [ask('8', { signal: leaving.signal }), ask('8', { signal: staying.signal })];
    leaving.abort();
    await expect(alone).rejects.toEqual({ code: 'PHOTO_CANCELLED', message: '사진 요청 화면이 변경되었습니다.' });
    await expect(shared[0]).rejects.toMatchObject({ code: 'PHOTO_CANCELLED' });
    fake.calls[0].resolve(photo('100'));
    fake.calls[1].resolve(photo('101'));
    await settleMicrotasks();
    expect(fake.calls.slice(MAX_RUNNING).map((c) => c.productId)).toEqual(['8']);
    fake.calls[MAX_RUNNING].resolve(photo('8'));
    await expect(shared[1]).resolves.toEqual(photo('8'));
  });

  it('refuses a new job with PHOTO_BUSY once 256 jobs wait, but still lets callers join', async () => {
    fillSlots();
    for (let i = 0; i < MAX_WAITING; i += 1) void ask(String(1000 + i));
    await expect(ask('5000')).rejects.toEqual({ code: 'PHOTO_BUSY', message: '사진 요청이 많습니다. 잠시 후 다시 시도해 주세요.' });
    const joined = ask('1000');
    fake.calls[0].resolve(photo('100'));
    await settleMicrotasks();
    fake.calls[MAX_RUNNING].resolve(photo('1000'));
    await expect(joined).resolves.toEqual(photo('1000'));
  });

  it('fails at once outside the shell and for a bad product number', async () => {
    await expect(ask('01')).rejects.toMatchObject({ code: 'PHOTO_INVALID' });
    const outside = createPhotoScheduler({ ...fake.adapter, available: false }, { events });
    await expect(outside.request({ workspace: 'ws', scopeKey: 's', productId: '1' })).rejects.toMatchObject({ code: 'PHOTO_UNAVAILABLE' });
    expect(fake.calls).toEqual([]);
  });
});

describe('busy marketplace and photos being checked', () => {
  it('backs off 15, 30, 60, 120, 240 and then 300 s, probing with the first waiting job', async () => {
    fake.answerWith((call) => call.reject({ code: 'IMAGE_BUSY' }));
    const notices: unknown[] = [];
    const first = outcome(ask('1', { onNotice: (n) => notices.push(n) }));
    void ask('2');
    await vi.advanceTimersByTimeAsync(1_100_000);
    expect(fake.callsOf('1').map((c) => c.at / 1000)).toEqual([0, 15, 45, 105, 225, 465, 765, 1065]);
    expect(fake.callsOf('2').map((c) => c.at / 1000)).toEqual([0]);
    expect(notices.slice(0, 3)).toEqual([null, 'busy', null]);

    // The collection read settled: both jobs run at once, and a success resets the back-off.
    fake.answerWith((call) => call.resolve(photo(call.productId)));
    events.dispatchEvent(new Event(COLLECTION_SETTLED_EVENT));
    await settleMicrotasks();
    expect(fake.calls.slice(-2).map((c) => [c.productId, c.at / 1000])).toEqual([
      ['1', 1_100],
      ['2', 1_100],
    ]);
    expect(await first).toEqual({ value: photo('1') });

    fake.answerWith((call) => call.reject({ code: 'IMAGE_BUSY' }));
    void ask('3');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(fake.callsOf('3').map((c) => c.at / 1000 - 1_100)).toEqual([0, 15]);
  });

  it('releases every waiting job when a probe gets through', async () => {
    fake.answerWith((call) => call.reject({ code: 'IMAGE_BUSY' }));
    const waiting = ['1', '2', '3'].map((id) => ask(id));
    await settleMicrotasks();
    fake.answerWith((call) => call.resolve(photo(call.productId)));
    await vi.advanceTimersByTimeAsync(15_000);
    await expect(Promise.all(waiting)).resolves.toHaveLength(3);
    expect(fake.calls.slice(3).map((c) => c.productId)).toEqual(['1', '2', '3']);
  });

  it('retries IMAGE_NEEDS_CHECK after 15, 30 and 60 s, then fails and reports it', async () => {
    fake.answerWith((call) => call.reject({ code: 'IMAGE_NEEDS_CHECK' }));
    const notices: unknown[] = [];
    const result = outcome(ask('1', { onNotice: (n) => notices.push(n) }));
    await vi.advanceTimersByTimeAsync(200_000);
    expect(fake.calls.map((c) => c.at / 1000)).toEqual([0, 15, 45, 105]);
    expect(await result).toEqual({ error: { code: 'IMAGE_NEEDS_CHECK' } });
    expect(notices).toEqual([null, 'check', null, 'check', null, 'check', null]);
    expect(previewSupportReports().at(-1)).toMatchObject({ category: 'inventory', code: 'IMAGE_NEEDS_CHECK' });
  });
});
