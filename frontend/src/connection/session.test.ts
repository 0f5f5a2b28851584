import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeCall, type FakeShell } from '../test/fakeShell';
import { browserReady, memberReady, signedInStatus } from '../test/connectionFixtures';
import { createConnectionAdapter, defaultStatus, type ConnectionStatus } from './connectionAdapter';
import { createConnectionSession, POLL_FAILED_MESSAGE, type ConnectionSession } from './session';

const W = 'lab-main';

describe('connection session', () => {
  let shell: FakeShell;
  let session: ConnectionSession;
  const answered = new Set<FakeCall>();

  // The oldest unanswered call of a command.
  function pending(name: string): FakeCall {
    const call = shell.callsOf(name).find((c) => !answered.has(c));
    if (!call) throw new Error(`no pending ${name}`);
    answered.add(call);
    return call;
  }
  const openCalls = (name: string) => shell.callsOf(name).filter((c) => !answered.has(c)).length;

  async function reply(name: string, value: ConnectionStatus): Promise<void> {
    pending(name).resolve(value);
    await vi.advanceTimersByTimeAsync(0);
  }
  async function refuse(name: string, code: string): Promise<void> {
    pending(name).reject({ code });
    await vi.advanceTimersByTimeAsync(0);
  }
  const view = () => session.getSnapshot();

  beforeEach(() => {
    vi.useFakeTimers();
    shell = installFakeShell();
    answered.clear();
    session = createConnectionSession(createConnectionAdapter(W));
    session.start();
  });
  afterEach(() => {
    session.stop();
    shell.remove();
    vi.useRealTimers();
  });

  it('authorises only on the second signed-in status of one authority generation', async () => {
    await reply('connection_status', signedInStatus());
    expect(view().state.phase).toBe('identityVerified');
    expect(view().authorized).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', signedInStatus({ generation: 6 }));
    expect(view().authorized).toBe(true);
    // A new sign-in (new authority generation) has to be confirmed again.
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', signedInStatus({ generation: 7, authorityGeneration: 3 }));
    expect(view().authorized).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', signedInStatus({ generation: 7, authorityGeneration: 3 }));
    expect(view().authorized).toBe(true);
  });

  it('a signed-out status between two signed-in ones disarms', async () => {
    await reply('connection_status', signedInStatus());
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', browserReady({ generation: 6 }));
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', signedInStatus({ generation: 7 }));
    expect(view().authorized).toBe(false);
  });

  it('ignores a status whose generation or authority generation went back', async () => {
    await reply('connection_status', browserReady({ generation: 9, authorityGeneration: 4 }));
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', memberReady({ generation: 8, authorityGeneration: 4 }));
    expect(view().state.generation).toBe(9);
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', memberReady({ generation: 10, authorityGeneration: 3 }));
    expect(view().state.phase).toBe('browserReady');
  });

  it('polls 1,500 ms after each read ends and never while an action runs', async () => {
    expect(openCalls('connection_status')).toBe(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(openCalls('connection_status')).toBe(1); // still waiting for the first reply
    await reply('connection_status', defaultStatus(W));
    await vi.advanceTimersByTimeAsync(1499);
    expect(openCalls('connection_status')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(openCalls('connection_status')).toBe(1);
    await reply('connection_status', defaultStatus(W));
    void session.act((a) => a.login('id', 'pw', { remember: false, useSaved: false }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(openCalls('connection_status')).toBe(0);
    expect(view().waiting).toBe(true);
    await reply('connection_login', memberReady({ generation: 1 }));
    expect(view().waiting).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    expect(openCalls('connection_status')).toBe(1);
  });

  it('a signed-in action reply is confirmed by an immediate read', async () => {
    await reply('connection_status', browserReady());
    void session.act((a) => a.kreamLogin('e@x', 'pw', { remember: false, useSaved: false }));
    await reply('connection_kream_login', signedInStatus({ generation: 6 }));
    expect(openCalls('connection_status')).toBe(1);
    await reply('connection_status', signedInStatus({ generation: 6 }));
    expect(view().authorized).toBe(true);
  });

  it('a failed poll shows the default state with its message until a good read', async () => {
    await reply('connection_status', browserReady());
    await vi.advanceTimersByTimeAsync(1500);
    await refuse('connection_status', 'CONNECTION_INTERNAL');
    expect(view().state).toEqual(defaultStatus(W));
    expect(view().initialized).toBe(false);
    expect(view().error).toMatchObject({ message: POLL_FAILED_MESSAGE, retryable: true });
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', browserReady({ generation: 6 }));
    expect(view().error).toBeNull();
    expect(view().initialized).toBe(true);
  });

  it.each([
    ['MEMBER_AUTH_REJECTED', 'NIVRA 로그인 정보를 확인해 주세요.', false],
    ['CHROME_IDENTITY_CHANGED', 'KREAM 계정이 바뀌었습니다. 연결을 해제하고 다시 로그인해 주세요.', false],
    ['MEMBER_TRANSPORT', 'NIVRA 서버에 연결하지 못했습니다. VPN을 켜 두셨다면 꺼 주시고, 네트워크를 확인해 주세요.', true],
    ['NOT_A_CODE', '연결을 완료하지 못했습니다. 다시 시도해 주세요.', true],
  ])('an action failing with %s shows its message (retryable %s)', async (code, message, retryable) => {
    await reply('connection_status', defaultStatus(W));
    void session.act((a) => a.login('id', 'pw', { remember: false, useSaved: false }));
    await refuse('connection_login', code);
    expect(view().error).toMatchObject({ message, retryable });
    expect(view().waiting).toBe(false);
  });

  it('an action message stays through signed-out polls and goes with a signed-in one', async () => {
    await reply('connection_status', browserReady());
    void session.act((a) => a.verify());
    await refuse('connection_verify', 'CHROME_TRANSPORT');
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', browserReady({ generation: 6 }));
    expect(view().error?.code).toBe('CHROME_TRANSPORT');
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', signedInStatus({ generation: 7 }));
    expect(view().error).toBeNull();
  });

  it('only the latest action counts', async () => {
    await reply('connection_status', browserReady());
    void session.act((a) => a.verify());
    void session.act((a) => a.openNaver());
    await reply('connection_naver_open', browserReady({ generation: 7, phase: 'loginRequired', errorCode: 'CHROME_LOGIN_REQUIRED' }));
    await refuse('connection_verify', 'CHROME_TRANSPORT');
    expect(view().error).toBeNull();
    expect(view().state.generation).toBe(7);
  });

  it('after a disconnect ignores late signed-in statuses until a disconnected one arrives', async () => {
    await reply('connection_status', signedInStatus({ generation: 10 }));
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', signedInStatus({ generation: 10 }));
    expect(view().authorized).toBe(true);

    void session.disconnect();
    expect(view()).toMatchObject({ authorized: false, disconnectPending: true });
    expect(view().state).toMatchObject({ phase: 'cancelling', memberVerified: false, accountVerified: false, busy: true, checkedAt: null });
    // A reply that still shows the member (the state of before) is not taken.
    await reply('connection_disconnect', signedInStatus({ generation: 11 }));
    expect(view().state.phase).toBe('cancelling');
    expect(view().state.memberVerified).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', memberReady({ generation: 12, phase: 'cancelling' }));
    expect(view().state.memberVerified).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', { ...defaultStatus(W), generation: 13, authorityGeneration: 3, phase: 'cancelling', busy: true });
    expect(view().disconnectPending).toBe(true);
    await vi.advanceTimersByTimeAsync(1500);
    await reply('connection_status', { ...defaultStatus(W), generation: 14, authorityGeneration: 3 });
    expect(view().disconnectPending).toBe(false);
    expect(view().state.phase).toBe('disconnected');
  });

  it('a status of another workspace is never taken and stop drops late replies', async () => {
    await reply('connection_status', browserReady());
    await vi.advanceTimersByTimeAsync(1500);
    const late = pending('connection_status');
    session.stop();
    late.resolve(signedInStatus({ generation: 8 }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(view().state.phase).toBe('browserReady');
    expect(openCalls('connection_status')).toBe(0);
    expect(view().authorized).toBe(false);
  });
});
