import { afterEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { gateListValid, probeGate, runGateCheck, SPOOFED_PAYLOAD } from './gateCheck';

let shell: FakeShell | undefined;
afterEach(() => {
  shell?.remove();
  shell = undefined;
});

// Runs `run` while answering each call as it arrives: `answer(name)` gives the
// rejection, or undefined to admit the call.
async function settleAll(fake: FakeShell, run: Promise<unknown>, answer: (name: string) => unknown) {
  let seen = 0;
  const pump = setInterval(() => {
    while (seen < fake.calls.length) {
      const call = fake.calls[seen++];
      const error = answer(call.name);
      if (error === undefined) call.resolve(null);
      else call.reject(error);
    }
  }, 0);
  try {
    return await run;
  } finally {
    clearInterval(pump);
  }
}

describe('command-gate check', () => {
  it.each([
    [[], false],
    [['bootstrap', 'task_status'], true],
    [['bootstrap', 'bootstrap'], false],
    [['bootstrap', 'Task_status'], false],
    [['bootstrap', 'selfcheck_report'], false],
    [['bootstrap', 7], false],
  ])('list %j valid: %s', (list, valid) => {
    expect(gateListValid(list)).toBe(valid);
  });

  it('probes every name once with the spoofed claims and reports the refusals', async () => {
    shell = installFakeShell();
    const report = await settleAll(shell, probeGate(['bootstrap', 'task_status']), () => ({
      code: 'AUTH_REQUIRED',
      message: 'no',
    }));
    expect(shell.calls.map((c) => [c.name, c.args])).toEqual([
      ['bootstrap', { payload: SPOOFED_PAYLOAD }],
      ['task_status', { payload: SPOOFED_PAYLOAD }],
    ]);
    expect(report).toEqual({
      ok: true,
      details: {
        kind: 'native-auth-gate',
        rejected: [
          { command: 'bootstrap', code: 'AUTH_REQUIRED' },
          { command: 'task_status', code: 'AUTH_REQUIRED' },
        ],
      },
    });
  });

  it('stops at an admitted command and keeps the refusals before it', async () => {
    shell = installFakeShell();
    const report = await settleAll(shell, probeGate(['bootstrap', 'task_status', 'fixture_start']), (name) =>
      name === 'task_status' ? undefined : { code: 'AUTH_REQUIRED' },
    );
    expect(shell.calls.map((c) => c.name)).toEqual(['bootstrap', 'task_status']);
    expect(report).toEqual({
      ok: false,
      details: { kind: 'native-auth-gate', rejected: [{ command: 'bootstrap', code: 'AUTH_REQUIRED' }] },
    });
  });

  it('fails without calling anything on an invalid list', async () => {
    shell = installFakeShell();
    expect(await probeGate(['bootstrap', 'bootstrap'])).toEqual({
      ok: false,
      details: { kind: 'native-auth-gate', rejected: [] },
    });
    expect(shell.calls).toEqual([]);
  });

  it('ignores a refused report only in the ordinary form', async () => {
    for (const ordinary of [true, false]) {
      shell = installFakeShell();
      const run = runGateCheck({ commands: ['bootstrap'], ordinary });
      const outcome = settleAll(shell, run, () => ({ code: 'AUTH_REQUIRED' })).then(
        () => 'resolved',
        () => 'rejected',
      );
      expect(await outcome).toBe(ordinary ? 'resolved' : 'rejected');
      expect(shell.callsOf('selfcheck_report')).toHaveLength(1);
      shell.remove();
    }
  });
});
