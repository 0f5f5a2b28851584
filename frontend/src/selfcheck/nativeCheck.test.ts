import { describe, expect, it, vi } from 'vitest';
import { BUSY_TRIES, callBusyTolerant, runNativeCheck } from './nativeCheck';

const noWait = () => Promise.resolve();

describe('the busy-tolerant call', () => {
  it.each([
    ['a reply at once', [], 1, 'reply'],
    ['a reply after two WORK_BUSY refusals', ['WORK_BUSY', 'WORK_BUSY'], 3, 'reply'],
    ['another refusal, not repeated', ['INVALID_INPUT'], 1, 'INVALID_INPUT'],
    ['the fiftieth WORK_BUSY fails', Array(BUSY_TRIES).fill('WORK_BUSY'), BUSY_TRIES, 'WORK_BUSY'],
  ])('%s', async (_, refusals: string[], sends, outcome) => {
    const invoke = vi.fn(async (_name: string, _args: object) => {
      const code = refusals[invoke.mock.calls.length - 1];
      if (code !== undefined) throw { code };
      return 'reply';
    });
    const answer = await callBusyTolerant(invoke, noWait, 'inventory_list', { workspace: 'lab-alt' }).catch(
      (error: { code: string }) => error.code,
    );
    expect(answer).toBe(outcome);
    expect(invoke).toHaveBeenCalledTimes(sends);
    expect(invoke).toHaveBeenCalledWith('inventory_list', { payload: { workspace: 'lab-alt' } });
  });
});

describe('the native self-check outside the shell', () => {
  it('calls nothing and sends no report', async () => {
    const invoke = vi.fn();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await runNativeCheck({ native: false, invoke })).toBeUndefined();
    expect(invoke).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith('Native WebView required');
    error.mockRestore();
  });
});
