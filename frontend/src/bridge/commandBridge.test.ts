import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';

// Fresh module state (gate, counters) for every test.
async function loadBridge() {
  vi.resetModules();
  return import('./commandBridge');
}

const busy = () => ({ code: 'WORK_BUSY', message: '다른 작업이 진행 중입니다. 잠시 후 다시 시도해 주세요.' });
const flush = () => vi.advanceTimersByTimeAsync(0);

describe('invokeCommand and presence', () => {
  afterEach(() => delete (window as { __NIVRA__?: unknown }).__NIVRA__);

  it('passes name and argument record through unchanged and returns the reply or the error as received', async () => {
    const shell = installFakeShell();
    const bridge = await loadBridge();
    expect(bridge.nativeAvailable()).toBe(true);
    const args = { payload: { workspace: 'lab-main' } };
    const reply = bridge.invokeCommand('inventory_list', args);
    expect(shell.calls[0].name).toBe('inventory_list');
    expect(shell.calls[0].args).toBe(args);
    shell.calls[0].resolve({ rows: [] });
    await expect(reply).resolves.toEqual({ rows: [] });

    const error = busy();
    const failed = bridge.invokeCommand('inventory_list', args);
    shell.calls[1].reject(error);
    await expect(failed).rejects.toBe(error);
  });

  it('outside the shell reports absence and refuses with NATIVE_REQUIRED', async () => {
    const bridge = await loadBridge();
    expect(bridge.nativeAvailable()).toBe(false);
    expect(bridge.nativeInvokePresent()).toBe(false);
    await expect(bridge.invokeCommand('inventory_list', { payload: {} })).rejects.toEqual({ code: 'NATIVE_REQUIRED' });
    const stop = bridge.listenNativeEvent('app-update-progress', () => {});
    expect(() => stop()).not.toThrow();
  });

  it('delivers native events until the subscription ends', async () => {
    const shell = installFakeShell();
    const bridge = await loadBridge();
    const seen: unknown[] = [];
    const stop = bridge.listenNativeEvent('app-update-progress', (payload) => seen.push(payload));
    shell.emit('app-update-progress', { done: 1 });
    shell.emit('other-event', { done: 2 });
    stop();
    stop();
    shell.emit('app-update-progress', { done: 3 });
    expect(seen).toEqual([{ done: 1 }]);
  });
});

describe('invokeReported', () => {
  let shell: FakeShell;
  beforeEach(() => (shell = installFakeShell()));
  afterEach(() => shell.remove());

  it('reports the failure under its category and rejects with the same value', async () => {
    const bridge = await loadBridge();
    const error = { code: 'STOCK_UNAVAILABLE', message: '재고 화면 비밀 내용' };
    const call = bridge.invokeReported('inventory', 'stock_list', { payload: {} });
    shell.callsOf('stock_list')[0].reject(error);
    await expect(call).rejects.toBe(error);
    expect(shell.callsOf('support_record').map((c) => c.args)).toEqual([
      { payload: { category: 'inventory', code: 'STOCK_UNAVAILABLE' } },
    ]);
  });
});

describe('invokeBusyRetry', () => {
  let shell: FakeShell;
  beforeEach(() => {
    vi.useFakeTimers();
    shell = installFakeShell();
  });
  afterEach(() => {
    shell.remove();
    vi.useRealTimers();
  });

  // Answers every call of `name` as it arrives, with `answer(attempt)`.
  function answerAll(name: string, answer: (attempt: number) => { ok: unknown } | { error: unknown }) {
    let answered = 0;
    return async () => {
      const pending = shell.callsOf(name);
      while (answered < pending.length) {
        const result = answer(answered);
        if ('ok' in result) pending[answered].resolve(result.ok);
        else pending[answered].reject(result.error);
        answered += 1;
      }
      await flush();
    };
  }

  it('sends a busy read four times, 500, 1,000 and 2,000 ms apart, and rejects with the fourth error', async () => {
    const bridge = await loadBridge();
    const errors = [busy(), busy(), busy(), busy()];
    const start = Date.now();
    const call = bridge.invokeBusyRetry('inventory_list', { payload: {} }, 'inventory');
    const outcome = call.then(
      () => 'resolved',
      (error: unknown) => error,
    );
    const answer = answerAll('inventory_list', (n) => ({ error: errors[n] }));
    await flush();
    for (let ms = 0; ms < 4000; ms += 100) {
      await answer();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(await outcome).toBe(errors[3]);
    expect(shell.callsOf('inventory_list').map((c) => c.at - start)).toEqual([0, 500, 1500, 3500]);
    expect(shell.callsOf('support_record').map((c) => c.args)).toEqual([
      { payload: { category: 'inventory', code: 'WORK_BUSY' } },
    ]);
  });

  it('reports nothing without a category, and returns the reply once the native side is free', async () => {
    const bridge = await loadBridge();
    const failing = bridge.invokeBusyRetry('kream_holdings', { payload: {} }).catch((e: unknown) => e);
    const answerFailing = answerAll('kream_holdings', () => ({ error: busy() }));
    const succeeding = bridge.invokeBusyRetry('sales_overview', { payload: {} });
    const answerSucceeding = answerAll('sales_overview', (n) => (n < 2 ? { error: busy() } : { ok: { rows: 3 } }));
    for (let ms = 0; ms < 4000; ms += 100) {
      await answerFailing();
      await answerSucceeding();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(await failing).toMatchObject({ code: 'WORK_BUSY' });
    await expect(succeeding).resolves.toEqual({ rows: 3 });
    expect(shell.callsOf('sales_overview')).toHaveLength(3);
    expect(shell.callsOf('support_record')).toHaveLength(0);
  });

  it.each([
    ['an inherited code', () => Object.create({ code: 'WORK_BUSY' })],
    ['a computed code', () => ({ get code() { return 'WORK_BUSY'; } })],
    ['a lower-case code', () => ({ code: 'work_busy' })],
  ])('does not retry a failure that is WORK_BUSY only through %s', async (_name, make) => {
    const bridge = await loadBridge();
    const error = make();
    const call = bridge.invokeBusyRetry('outbox_list', { payload: {} }, 'inventory').catch((e: unknown) => e);
    await flush();
    shell.callsOf('outbox_list')[0].reject(error);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await call).toBe(error);
    expect(shell.callsOf('outbox_list')).toHaveLength(1);
  });

  it('holds a third read while two are in flight and starts the waiters in call order', async () => {
    const bridge = await loadBridge();
    const names = ['r1', 'r2', 'r3', 'r4'];
    const calls = names.map((name) =>
      bridge.invokeBusyRetry(name, { payload: {} }).then(
        (value) => ({ value }),
        (error: unknown) => ({ error }),
      ),
    );
    await flush();
    expect(shell.calls.map((c) => c.name)).toEqual(['r1', 'r2']);
    shell.callsOf('r2')[0].resolve('two');
    await flush();
    expect(shell.calls.map((c) => c.name)).toEqual(['r1', 'r2', 'r3']);
    shell.callsOf('r1')[0].reject({ code: 'NOT_FOUND' });
    await flush();
    expect(shell.calls.map((c) => c.name)).toEqual(['r1', 'r2', 'r3', 'r4']);
    expect(await calls[1]).toEqual({ value: 'two' });
    expect(await calls[0]).toEqual({ error: { code: 'NOT_FOUND' } });
  });

  it('lets a third read run at once while two wait out their busy delay outside the gate', async () => {
    const bridge = await loadBridge();
    void bridge.invokeBusyRetry('r1', { payload: {} });
    void bridge.invokeBusyRetry('r2', { payload: {} });
    await flush();
    shell.callsOf('r1')[0].reject(busy());
    shell.callsOf('r2')[0].reject(busy());
    await flush();
    void bridge.invokeBusyRetry('r3', { payload: {} });
    await flush();
    expect(shell.callsOf('r3')).toHaveLength(1);
    expect(shell.calls).toHaveLength(3);
  });
});

describe('newCommandId', () => {
  it('makes distinct lowercase 8-4-4-4-12 ids', async () => {
    const { newCommandId } = await loadBridge();
    const a = newCommandId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(newCommandId()).not.toBe(a);
  });
});
