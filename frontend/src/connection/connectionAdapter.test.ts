import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { accountTagFor, accountTagOf } from './accountTag';
import { checkSavedAccount, checkStatus, createConnectionAdapter, defaultStatus, type ConnectionStatus } from './connectionAdapter';
import { CONNECTION_MESSAGES } from './connectionMessages';
import { COLLECTION_MESSAGES } from '../collection/collectionMessages';
import { browserReady, signedInStatus } from '../test/connectionFixtures';

const W = 'lab-main';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('status check', () => {
  const refused: Array<[string, unknown]> = [
    ['an extra member', { ...signedInStatus(), extra: 1 }],
    ['a missing member', (({ busy: _b, ...rest }) => rest)(signedInStatus())],
    ['another workspace', signedInStatus({ workspace: 'lab-alt' })],
    ['a negative generation', signedInStatus({ generation: -1 })],
    ['an unsafe authority generation', signedInStatus({ authorityGeneration: 2 ** 53 })],
    ['an unknown phase', { ...signedInStatus(), phase: 'ready' }],
    ['a flag that is not boolean', { ...signedInStatus(), busy: 0 }],
    ['checkedAt zero', signedInStatus({ checkedAt: 0 })],
    ['autoRetryAt zero', signedInStatus({ autoRetryAt: 0 })],
    ['an errorCode number', { ...signedInStatus(), errorCode: 7 }],
    ['accountVerified with phase browserReady', signedInStatus({ phase: 'browserReady' })],
    ['accountVerified without chrome', signedInStatus({ chromeRunning: false })],
    ['browserReady without the member', { ...browserReady(), memberVerified: false }],
    ['browserReady with a check time', { ...browserReady(), checkedAt: 5 }],
    ['identityVerified without the account', { ...browserReady(), phase: 'identityVerified' }],
    ['initialSyncReady while busy', signedInStatus({ initialSyncReady: true, busy: true })],
    ['initialSyncReady with an error', signedInStatus({ initialSyncReady: true, errorCode: 'WORK_BUSY' })],
    ['an array', [signedInStatus()]],
    ['a getter member', Object.defineProperty({ ...signedInStatus() }, 'busy', { get: () => false, enumerable: true })],
  ];
  it.each(refused)('refuses %s', (_label, reply) => {
    expect(() => checkStatus(reply, W)).toThrow(expect.objectContaining({ code: 'CONNECTION_INVALID_RESPONSE' }));
  });

  it('accepts consistent statuses and keeps autoRetryAt', () => {
    expect(checkStatus(signedInStatus({ initialSyncReady: true }), W).initialSyncReady).toBe(true);
    expect(checkStatus(browserReady(), W).phase).toBe('browserReady');
    expect(checkStatus(defaultStatus(W), W)).toEqual(defaultStatus(W));
    expect(checkStatus({ ...defaultStatus(W), memberVerified: true, autoRetryAt: 99 }, W).autoRetryAt).toBe(99);
  });

  it('shows an unknown errorCode as CONNECTION_INTERNAL and keeps known ones', () => {
    expect(checkStatus({ ...defaultStatus(W), errorCode: 'SOMETHING_NEW' }, W).errorCode).toBe('CONNECTION_INTERNAL');
    expect(checkStatus({ ...defaultStatus(W), errorCode: 'toString' }, W).errorCode).toBe('CONNECTION_INTERNAL');
    expect(checkStatus({ ...defaultStatus(W), errorCode: 'CHROME_NOT_FOUND' }, W).errorCode).toBe('CHROME_NOT_FOUND');
  });
});

describe('saved-account check', () => {
  const cases: Array<[string, 'member' | 'kream', unknown, boolean]> = [
    ['a saved member', 'member', { supported: true, username: 'seller', saved: true }, true],
    ['nothing saved', 'member', { supported: true, username: null, saved: false }, true],
    ['a confirmed kream account', 'kream', { supported: true, username: 'a@b.c', saved: true, confirmed: true }, true],
    ['member with confirmed', 'member', { supported: true, username: null, saved: false, confirmed: false }, false],
    ['kream without confirmed', 'kream', { supported: true, username: null, saved: false }, false],
    ['saved without a name', 'member', { supported: true, username: null, saved: true }, false],
    ['a name but not saved', 'member', { supported: true, username: 'x', saved: false }, false],
    ['an empty name', 'member', { supported: true, username: '', saved: true }, false],
    ['a name over 256', 'member', { supported: true, username: 'x'.repeat(257), saved: true }, false],
    ['saved while unsupported', 'member', { supported: false, username: 'x', saved: true }, false],
    ['confirmed but not saved', 'kream', { supported: true, username: null, saved: false, confirmed: true }, false],
  ];
  it.each(cases)('%s', (_label, kind, reply, ok) => {
    if (ok) expect(checkSavedAccount(reply, kind)).toEqual(reply);
    else expect(() => checkSavedAccount(reply, kind)).toThrow(expect.objectContaining({ code: 'ACCOUNT_STORAGE' }));
  });
});

describe('connection adapter', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  const reports = () => shell.callsOf('support_record').map((call) => (call.args as { payload: { code: string } }).payload.code);

  it('sends each operation with its command and payload', async () => {
    const adapter = createConnectionAdapter(W);
    const pending = adapter.login('id', 'pw', { remember: true, useSaved: false });
    expect(shell.calls[0].name).toBe('connection_login');
    expect(shell.calls[0].args).toEqual({
      payload: { workspace: W, username: 'id', password: 'pw', remember: true, useSaved: false },
    });
    shell.calls[0].resolve(browserReady());
    await expect(pending).resolves.toEqual(browserReady());

    const table: Array<[() => Promise<unknown>, string, object]> = [
      [() => adapter.kreamLogin('e', 'p', { remember: false, useSaved: true }), 'connection_kream_login', { username: 'e', password: 'p', remember: false, useSaved: true }],
      [() => adapter.openNaver(), 'connection_naver_open', {}],
      [() => adapter.prewarm(), 'connection_chrome_open', {}],
      [() => adapter.verify(), 'connection_verify', {}],
      [() => adapter.disconnect(), 'connection_disconnect', {}],
      [() => adapter.status(), 'connection_status', {}],
      [() => adapter.savedAccount('kream'), 'connection_saved_account', { kind: 'kream' }],
    ];
    for (const [run, name, extra] of table) {
      void run().catch(() => {});
      const call = shell.calls[shell.calls.length - 1];
      expect(call.name).toBe(name);
      expect(call.args).toEqual({ payload: { workspace: W, ...extra } });
    }
  });

  it('maps native failures to known codes and reports them under market', async () => {
    const adapter = createConnectionAdapter(W);
    const known = adapter.login('a', 'b', { remember: false, useSaved: false });
    shell.calls[0].reject({ code: 'MEMBER_AUTH_REJECTED', message: 'native text' });
    await expect(known).rejects.toEqual({ code: 'MEMBER_AUTH_REJECTED' });
    const unknown = adapter.openNaver();
    shell.calls[2].reject({ code: 'SOMETHING_ELSE' });
    await expect(unknown).rejects.toEqual({ code: 'CONNECTION_INTERNAL' });
    const broken = adapter.verify();
    shell.calls[4].resolve({ ...defaultStatus(W), extra: true });
    await expect(broken).rejects.toEqual({ code: 'CONNECTION_INVALID_RESPONSE' });
    await flush();
    expect(reports()).toEqual(['MEMBER_AUTH_REJECTED', 'CONNECTION_INTERNAL', 'CONNECTION_INVALID_RESPONSE']);
  });

  it('reports a repeated status failure once and a repeated verify CHROME_LOGIN_REQUIRED once', async () => {
    const adapter = createConnectionAdapter(W);
    const answer = async (run: () => Promise<unknown>, settle: (call: FakeShell['calls'][number]) => void) => {
      const pending = run().catch(() => {});
      const call = shell.calls.filter((c) => c.name !== 'support_record').at(-1)!;
      settle(call);
      await pending;
    };
    const failWith = (code: string) => (call: FakeShell['calls'][number]) => call.reject({ code });
    const replyWith = (status: ConnectionStatus) => (call: FakeShell['calls'][number]) => call.resolve(status);
    const loginRequired = { ...browserReady(), phase: 'loginRequired' as const, errorCode: 'CHROME_LOGIN_REQUIRED' };

    await answer(adapter.status, failWith('CONNECTION_INTERNAL'));
    await answer(adapter.status, failWith('CONNECTION_INTERNAL'));
    await answer(adapter.status, failWith('WORK_BUSY'));
    await answer(adapter.status, replyWith(defaultStatus(W)));
    await answer(adapter.status, failWith('WORK_BUSY'));
    await answer(adapter.verify, replyWith(loginRequired));
    await answer(adapter.verify, replyWith(loginRequired));
    await answer(adapter.verify, replyWith(browserReady()));
    await answer(adapter.verify, replyWith(loginRequired));
    await answer(adapter.kreamLogin.bind(null, 'e', 'p', { remember: false, useSaved: false }), replyWith(loginRequired));
    await flush();
    expect(reports()).toEqual([
      'CONNECTION_INTERNAL',
      'WORK_BUSY',
      'WORK_BUSY',
      'CHROME_LOGIN_REQUIRED',
      'CHROME_LOGIN_REQUIRED',
      'CHROME_LOGIN_REQUIRED',
    ]);
  });

  it('keeps WORK_BUSY for saved accounts and turns every other failure into ACCOUNT_STORAGE', async () => {
    const adapter = createConnectionAdapter(W);
    const busy = adapter.savedAccount('member');
    shell.calls[0].reject({ code: 'WORK_BUSY' });
    await expect(busy).rejects.toEqual({ code: 'WORK_BUSY' });
    const other = adapter.savedAccount('member');
    shell.callsOf('connection_saved_account')[1].reject({ code: 'CONNECTION_INTERNAL' });
    await expect(other).rejects.toEqual({ code: 'ACCOUNT_STORAGE' });
  });

  it('outside the shell reads the default state and refuses the rest', async () => {
    shell.remove();
    const adapter = createConnectionAdapter(W);
    expect(adapter.available).toBe(false);
    await expect(adapter.status()).resolves.toEqual(defaultStatus(W));
    await expect(adapter.disconnect()).resolves.toEqual(defaultStatus(W));
    await expect(adapter.login('a', 'b', { remember: false, useSaved: false })).rejects.toEqual({ code: 'CONNECTION_UNAVAILABLE' });
    await expect(adapter.savedAccount('kream')).rejects.toEqual({ code: 'CONNECTION_UNAVAILABLE' });
  });
});

describe('message table', () => {
  it('words all 27 browser failure kinds', () => {
    const kinds = [
      'CANCELLED', 'UNSUPPORTED_PLATFORM', 'NOT_FOUND', 'VERSION_INVALID', 'METADATA_INVALID', 'DOWNLOAD_FAILED',
      'BODY_TOO_LARGE', 'ARCHIVE_INVALID', 'CACHE_INVALID', 'STORAGE', 'DRIVER_START', 'DRIVER_UNAVAILABLE',
      'DRIVER_PROTOCOL', 'LOGIN_REQUIRED', 'PAGE_NOT_KREAM', 'AUTH_REJECTED', 'IDENTITY_CHANGED', 'INVALID_RESPONSE',
      'TRANSPORT', 'RATE_LIMITED', 'SERVER_UNAVAILABLE', 'SESSION_REVOKED', 'LOGIN_INPUT_INVALID',
      'LOGIN_PAGE_CHANGED', 'LOGIN_FORM_UNAVAILABLE', 'LOGIN_SUBMISSION_UNKNOWN', 'LOGIN_ALREADY_SUBMITTED',
    ];
    expect(kinds).toHaveLength(27);
    for (const kind of kinds) expect(CONNECTION_MESSAGES[`CHROME_${kind}`], kind).toMatch(/[가-힣]/);
  });
});

describe('account tag', () => {
  it.each([
    ['a saved and confirmed account', { supported: true, username: ' Seller@Mail.com ', saved: true, confirmed: true }, accountTagOf('seller@mail.com')],
    ['a saved but unconfirmed account', { supported: true, username: 'seller@mail.com', saved: true, confirmed: false }, 'unsaved'],
    ['nothing saved', { supported: true, username: null, saved: false, confirmed: false }, 'unsaved'],
    ['no reply', null, 'unsaved'],
  ])('%s', (_label, account, tag) => {
    expect(accountTagFor(account)).toBe(tag);
  });

  it('hashes UTF-16 units with FNV-1a and the second mix', () => {
    // FNV-1a of "abc" is 0x1a47e90b; the second half of "ab" was worked out with
    // exact integers; the empty name leaves both seeds unchanged.
    expect(accountTagOf('ABC').slice(0, 9)).toBe('k1a47e90b');
    expect(accountTagOf('')).toBe(`k811c9dc5${(1523705862).toString(16).padStart(8, '0')}`);
    expect(accountTagOf('AB')).toBe('k4d2505ca3280811c');
    expect(accountTagOf('판매자')).toMatch(/^k[0-9a-f]{16}$/);
  });
});

describe('connection message table', () => {
  it("holds the collection's codes, with the connection's own words for the shared ones", () => {
    expect(CONNECTION_MESSAGES.COLLECTION_KREAM_LOGIN_EXPIRED).toBe(COLLECTION_MESSAGES.COLLECTION_KREAM_LOGIN_EXPIRED);
    expect(CONNECTION_MESSAGES.AUTH_REQUIRED).toBe('회원과 KREAM 계정을 다시 확인해 주세요.');
    expect(CONNECTION_MESSAGES.WORK_BUSY).toBe('연결 작업이 진행 중입니다. 기다리거나 연결을 해제해 주세요.');
    expect(CONNECTION_MESSAGES.SCOPE_MISMATCH).toBe('작업공간이 바뀌었습니다. 새 공간에서 다시 연결해 주세요.');
    expect(checkStatus({ ...defaultStatus(W), errorCode: 'COLLECTION_STALE' }, W).errorCode).toBe('COLLECTION_STALE');
  });
});
