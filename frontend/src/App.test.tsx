import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode, useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, resetConnectionsForTests } from './App';
import { defaultStatus, type ConnectionStatus } from './connection/connectionAdapter';
import { forgetPrewarmForTests } from './connection/SignInScreen';
import { resetInventoryControllers } from './inventory/inventoryController';
import { PREFERENCES_KEY } from './shell/preferences';
import { MARKET_PANE, type MarketPaneProps } from './shell/screens';
import { browserReady, memberReady, signedInStatus } from './test/connectionFixtures';
import { installFakeShell, type FakeCall, type FakeShell } from './test/fakeShell';

const W = 'lab-main';
const signedOut = (generation = 1): ConnectionStatus => ({ ...defaultStatus(W), generation });

function InventoryStub() {
  return <h1>재고 관리</h1>;
}

let shell: FakeShell;
const answered = new Set<FakeCall>();
let savedMember: object = { supported: true, username: null, saved: false };
let savedKream: object = { supported: true, username: null, saved: false, confirmed: false };

async function tick(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Answers saved-account reads and support reports as they come.
async function serveBackground(): Promise<void> {
  for (let round = 0; round < 5; round += 1) {
    let any = false;
    for (const call of shell.calls) {
      if (answered.has(call)) continue;
      if (call.name === 'connection_saved_account') {
        const kind = (call.args as { payload: { kind: string } }).payload.kind;
        answered.add(call);
        call.resolve(kind === 'member' ? savedMember : savedKream);
        any = true;
      } else if (call.name === 'support_record') {
        answered.add(call);
        call.resolve(null);
      }
    }
    if (!any) break;
    await tick();
  }
}

function next(name: string): FakeCall {
  const call = shell.callsOf(name).find((c) => !answered.has(c));
  if (!call) throw new Error(`no pending ${name}; calls: ${shell.calls.map((c) => c.name).join(', ')}`);
  answered.add(call);
  return call;
}

async function reply(name: string, value: unknown): Promise<void> {
  next(name).resolve(value);
  await tick();
  await serveBackground();
}

async function poll(status: ConnectionStatus): Promise<void> {
  await tick(1500);
  await reply('connection_status', status);
}

async function signIn(authorityGeneration = 2, generation = 5): Promise<void> {
  await reply('connection_status', signedInStatus({ generation, authorityGeneration }));
  await poll(signedInStatus({ generation, authorityGeneration }));
}

function setViewportWidth(width: number): void {
  Object.defineProperty(window, 'matchMedia', {
    configurable: true,
    value: (query: string) => {
      const limit = Number(/max-width:\s*(\d+)px/.exec(query)?.[1] ?? Infinity);
      return { matches: width <= limit, media: query, addEventListener() {}, removeEventListener() {} };
    },
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  answered.clear();
  localStorage.clear();
  savedMember = { supported: true, username: null, saved: false };
  savedKream = { supported: true, username: null, saved: false, confirmed: false };
  setViewportWidth(1440);
});

afterEach(() => {
  cleanup();
  MARKET_PANE.component = null;
  resetConnectionsForTests();
  forgetPrewarmForTests();
  resetInventoryControllers();
  shell.remove();
  vi.useRealTimers();
});

const renderApp = () => render(<App screens={{ inventory: InventoryStub }} />);

describe('start of the window', () => {
  it('shows the wait screen until a signed-out status arrives, then the member step', async () => {
    renderApp();
    expect(screen.getByText('로그인 상태 확인 중')).toBeTruthy();
    await reply('connection_status', signedOut());
    expect(screen.getByRole('heading', { name: 'NIVRA 로그인' })).toBeTruthy();
    expect(screen.getByLabelText('NIVRA 아이디')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '브라우저 미리보기 열기' })).toBeNull();
  });

  it('gives up waiting after 3.5 s while the first status is still out', async () => {
    renderApp();
    await tick(3499);
    expect(screen.getByText('로그인 상태 확인 중')).toBeTruthy();
    await tick(1);
    expect(screen.getByRole('heading', { name: 'NIVRA 로그인' })).toBeTruthy();
  });

  it('outside the desktop shell the sign-in is disabled with its note', async () => {
    shell.remove();
    renderApp();
    await tick(0);
    await tick(3500);
    expect(screen.getByText('NIVRA 앱에서 로그인해 주세요.')).toBeTruthy();
    expect((screen.getByLabelText('NIVRA 아이디') as HTMLInputElement).disabled).toBe(true);
  });

  it('outside the desktop shell the sign-in screen opens the browser preview of the inventory', async () => {
    shell.remove();
    renderApp();
    await tick(3500);
    fireEvent.click(screen.getByRole('button', { name: '브라우저 미리보기 열기' }));
    for (let i = 0; i < 100 && !screen.queryByText('현재 재고 48개 (직접 등록만)'); i += 1) await tick(20);
    expect(screen.getByText('현재 재고 48개 (직접 등록만)')).toBeTruthy();
    expect(screen.getByRole('button', { name: '직접 등록 48' })).toBeTruthy();
    fireEvent.click(within(screen.getByRole('navigation', { name: '미리보기 화면' })).getByRole('button', { name: '자료 · 복구' }));
    expect(screen.getAllByText('설치한 NIVRA 앱에서 복사본을 선택해 주세요.').length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole('button', { name: '로그인 화면으로' }));
    expect(screen.getByText('NIVRA 앱에서 로그인해 주세요.')).toBeTruthy();
  });
});

describe('sign-in', () => {
  it('sends the member sign-in, clears the password, and shows a rejected sign-in on the id field', async () => {
    renderApp();
    await reply('connection_status', signedOut());
    expect(screen.getByText('NIVRA 아이디를 입력하면 로그인할 수 있습니다.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('NIVRA 아이디'), { target: { value: '  seller  ' } });
    expect(screen.getByText('비밀번호를 입력하면 로그인할 수 있습니다.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('비밀번호'), { target: { value: 'secret' } });
    fireEvent.click(screen.getByRole('button', { name: '로그인' }));
    const call = next('connection_login');
    expect(call.args).toEqual({ payload: { workspace: W, username: 'seller', password: 'secret', remember: false, useSaved: false } });
    expect((screen.getByLabelText('비밀번호') as HTMLInputElement).value).toBe('');
    call.reject({ code: 'MEMBER_AUTH_REJECTED' });
    await tick();
    await serveBackground();
    expect(screen.getByRole('alert').textContent).toContain('NIVRA 로그인 정보를 확인해 주세요.');
    const id = screen.getByLabelText('NIVRA 아이디');
    expect(document.activeElement).toBe(id);
    expect(id.getAttribute('aria-invalid')).toBe('true');
    // An input problem offers no plain re-check; dismissing hides it.
    expect(screen.queryByRole('button', { name: '연결 상태 다시 확인' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '알림 닫기' }));
    expect(screen.queryByText('NIVRA 로그인 정보를 확인해 주세요.')).toBeNull();
  });

  it('a submit with a missing field sends nothing', async () => {
    renderApp();
    await reply('connection_status', signedOut());
    fireEvent.change(screen.getByLabelText('NIVRA 아이디'), { target: { value: 'seller' } });
    fireEvent.click(screen.getByRole('button', { name: '로그인' }));
    expect(shell.callsOf('connection_login')).toHaveLength(0);
  });

  it('offers a saved password and signs in with it when the field stays empty', async () => {
    savedMember = { supported: true, username: 'seller', saved: true };
    renderApp();
    await reply('connection_status', signedOut());
    const id = screen.getByLabelText('NIVRA 아이디') as HTMLInputElement;
    expect(id.value).toBe('seller');
    expect((screen.getByLabelText('비밀번호') as HTMLInputElement).placeholder).toBe('저장된 비밀번호');
    expect((screen.getByLabelText('이 기기에서 계정 저장') as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '로그인' }));
    expect(next('connection_login').args).toEqual({
      payload: { workspace: W, username: 'seller', password: '', remember: true, useSaved: true },
    });
  });

  it('shows the frame only after the second signed-in status', async () => {
    renderApp();
    await reply('connection_status', browserReady());
    expect(screen.getByRole('heading', { name: 'KREAM 로그인' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('KREAM 이메일'), { target: { value: 'me@mail.com ' } });
    fireEvent.change(screen.getByLabelText('KREAM 비밀번호'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'KREAM 로그인' }));
    expect(screen.getAllByText('확인 중…')).toHaveLength(1);
    expect(next('connection_kream_login').args).toEqual({
      payload: { workspace: W, username: 'me@mail.com', password: 'pw', remember: false, useSaved: false },
    });
    await act(async () => {
      [...shell.callsOf('connection_kream_login')].at(-1)!.resolve(signedInStatus({ generation: 6 }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.queryByRole('navigation', { name: '작업 탐색' })).toBeNull();
    // The confirming read is sent at once, without the usual pause.
    await reply('connection_status', signedInStatus({ generation: 6 }));
    expect(screen.getByRole('navigation', { name: '작업 탐색' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: '재고 관리' })).toBeTruthy();
  });

  it('a refused KREAM password shows its message and gives the fields back for another try', async () => {
    renderApp();
    await reply('connection_status', browserReady());
    fireEvent.change(screen.getByLabelText('KREAM 이메일'), { target: { value: 'me@mail.com' } });
    fireEvent.change(screen.getByLabelText('KREAM 비밀번호'), { target: { value: 'wrong' } });
    fireEvent.click(screen.getByRole('button', { name: 'KREAM 로그인' }));
    await reply('connection_kream_login', browserReady({ generation: 6, errorCode: 'CHROME_LOGIN_INPUT_INVALID' }));
    expect(screen.getByRole('alert').textContent).toContain('KREAM 이메일과 비밀번호를 확인해 주세요.');
    expect(screen.queryByText(/KREAM 로그인을 다시 확인하는 중입니다/)).toBeNull();
    const email = screen.getByLabelText('KREAM 이메일') as HTMLInputElement;
    const password = screen.getByLabelText('KREAM 비밀번호') as HTMLInputElement;
    expect([email.disabled, password.disabled]).toEqual([false, false]);
    expect(document.activeElement).toBe(email);
    expect(email.getAttribute('aria-invalid')).toBe('true');
    // The corrected password goes out as a new e-mail sign-in, not a re-check.
    await poll(browserReady({ generation: 7, errorCode: 'CHROME_LOGIN_INPUT_INVALID' }));
    fireEvent.change(password, { target: { value: 'right' } });
    fireEvent.click(screen.getByRole('button', { name: 'KREAM 로그인' }));
    expect(shell.callsOf('connection_verify')).toHaveLength(0);
    expect(next('connection_kream_login').args).toEqual({
      payload: { workspace: W, username: 'me@mail.com', password: 'right', remember: false, useSaved: false },
    });
  });

  it('Escape in a KREAM field keeps the sign-in; the visible cancel goes back to the member step', async () => {
    renderApp();
    const waiting = browserReady({ phase: 'loginRequired', errorCode: 'CHROME_LOGIN_REQUIRED' });
    await reply('connection_status', browserReady());
    const email = screen.getByLabelText('KREAM 이메일');
    email.focus();
    fireEvent.keyDown(email, { key: 'Escape' });
    expect(shell.callsOf('connection_disconnect')).toHaveLength(0);
    expect(screen.getByRole('heading', { name: 'KREAM 로그인' })).toBeTruthy();
    await poll(waiting);
    fireEvent.click(screen.getByRole('button', { name: '연결 해제 · 작업 중단' }));
    expect(shell.callsOf('connection_disconnect')).toHaveLength(1);
    expect(screen.getByText('연결을 해제하고 있습니다.')).toBeTruthy();
    expect(screen.getByRole('button', { name: '연결 중단 처리 중' })).toHaveProperty('disabled', true);
    await reply('connection_disconnect', signedOut(9));
    expect(screen.getByRole('heading', { name: 'NIVRA 로그인' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: /연결 해제/ })).toBeNull();
  });

  it('re-checks a waiting browser sign-in every 3 s, only inside the 2-minute window', async () => {
    renderApp();
    const waiting = browserReady({ phase: 'loginRequired', errorCode: 'CHROME_LOGIN_REQUIRED' });
    await reply('connection_status', waiting);
    // Without a button press nothing re-checks.
    await poll(waiting);
    await tick(6000);
    expect(shell.callsOf('connection_verify')).toHaveLength(0);
    expect(screen.getByText(/KREAM 로그인을 다시 확인하는 중입니다/)).toBeTruthy();
    await serveBackground();
    fireEvent.click(screen.getByRole('button', { name: '네이버로 로그인' }));
    await reply('connection_naver_open', waiting);
    await tick(2999);
    expect(shell.callsOf('connection_verify')).toHaveLength(0);
    await tick(1);
    expect(shell.callsOf('connection_verify')).toHaveLength(1);
    await reply('connection_verify', waiting);
    await tick(3000);
    expect(shell.callsOf('connection_verify')).toHaveLength(2);
    await reply('connection_verify', waiting);
    // Past the window the re-checks stop; the ordinary polls go on.
    for (let i = 0; i < 50; i += 1) {
      await tick(3000);
      for (const call of shell.calls) {
        if (answered.has(call)) continue;
        if (call.name === 'connection_verify' || call.name === 'connection_status') {
          answered.add(call);
          call.resolve(waiting);
        }
      }
      await serveBackground();
    }
    const verifies = shell.callsOf('connection_verify').length;
    expect(verifies).toBeGreaterThan(10);
    expect(verifies).toBeLessThanOrEqual(41);
    await tick(30_000);
    await serveBackground();
    expect(shell.callsOf('connection_verify').length).toBe(verifies);
  });

  it('opens the browser ahead once when a KREAM account is saved', async () => {
    savedKream = { supported: true, username: 'me@mail.com', saved: true, confirmed: true };
    renderApp();
    await reply('connection_status', memberReady());
    expect(shell.callsOf('connection_chrome_open')).toHaveLength(1);
    await reply('connection_chrome_open', memberReady({ generation: 6 }));
    await poll(memberReady({ generation: 7 }));
    expect(shell.callsOf('connection_chrome_open')).toHaveLength(1);
  });

  it('shows the automatic re-try notice and re-tries with the saved account', async () => {
    savedKream = { supported: true, username: 'me@mail.com', saved: true, confirmed: true };
    vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
    const retryAt = Date.parse('2026-01-01T00:02:30Z') / 1000;
    renderApp();
    await reply('connection_status', browserReady({ autoRetryAt: retryAt }));
    expect(screen.getByText('KREAM 연결을 자동으로 다시 시도하는 중 · 3분 뒤')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '지금 다시 시도' }));
    expect(next('connection_kream_login').args).toEqual({
      payload: { workspace: W, username: 'me@mail.com', password: '', remember: true, useSaved: true },
    });
  });
});

describe('signed-in frame', () => {
  it('opens tools on receipt first and on the last visited screen later', async () => {
    renderApp();
    await signIn();
    const rail = screen.getByRole('group', { name: '대메뉴' });
    fireEvent.click(within(rail).getByRole('button', { name: '도구' }));
    const menu = screen.getByRole('group', { name: '중메뉴' });
    expect(within(menu).getByRole('button', { name: '현금영수증' }).getAttribute('aria-current')).toBe('page');
    fireEvent.click(within(menu).getByRole('button', { name: '자료 · 복구' }));
    expect(screen.getByRole('heading', { name: '자료 · 복구', level: 1 })).toBeTruthy();
    fireEvent.click(within(rail).getByRole('button', { name: 'INVENTORY' }));
    fireEvent.click(within(rail).getByRole('button', { name: '도구' }));
    expect(screen.getByRole('heading', { name: '자료 · 복구', level: 1 })).toBeTruthy();
  });

  it('a new authority generation rebuilds the frame on the inventory screen', async () => {
    renderApp();
    await signIn(2);
    fireEvent.click(within(screen.getByRole('group', { name: '대메뉴' })).getByRole('button', { name: '쪽감시자' }));
    expect(screen.queryByRole('heading', { name: '재고 관리' })).toBeNull();
    await poll(signedInStatus({ generation: 9, authorityGeneration: 3 }));
    await poll(signedInStatus({ generation: 9, authorityGeneration: 3 }));
    expect(screen.getByRole('heading', { name: '재고 관리' })).toBeTruthy();
  });

  it('collapses the menu at 1,000 px: the current section toggles it', async () => {
    setViewportWidth(1000);
    renderApp();
    await signIn();
    const menu = document.querySelector<HTMLElement>('[aria-label="중메뉴"]')!;
    expect(menu.hidden).toBe(true);
    const inventory = within(screen.getByRole('group', { name: '대메뉴' })).getByRole('button', { name: 'INVENTORY' });
    fireEvent.click(inventory);
    expect(menu.hidden).toBe(false);
    fireEvent.keyDown(window, { key: 'Escape', isComposing: true });
    expect(menu.hidden).toBe(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(menu.hidden).toBe(true);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '작업 메뉴' }));
    // A real press comes before the click: on the current section it still folds the
    // open menu, and a press elsewhere closes it.
    fireEvent.click(inventory);
    expect(menu.hidden).toBe(false);
    fireEvent.pointerDown(inventory);
    fireEvent.click(inventory);
    expect(menu.hidden).toBe(true);
    fireEvent.click(inventory);
    fireEvent.pointerDown(document.body);
    expect(menu.hidden).toBe(true);
  });

  it('F1 opens help on the current topic; F1 inside a dialog does nothing', async () => {
    vi.stubGlobal('fetch', () => Promise.resolve(new Response('LICENCE TEXT')));
    renderApp();
    await signIn();
    fireEvent.keyDown(window, { key: 'F1' });
    const help = screen.getByRole('dialog', { name: '도움말' });
    const current = within(help).getByText('지금 화면').closest('details')!;
    expect(current.open).toBe(true);
    expect(within(current).getByText('재고 관리', { selector: 'summary' })).toBeTruthy();
    fireEvent.click(within(help).getByRole('button', { name: '닫기' }));
    fireEvent.click(screen.getByRole('button', { name: '화면 설정' }));
    fireEvent.keyDown(window, { key: 'F1' });
    expect(screen.queryByRole('dialog', { name: '도움말' })).toBeNull();
    vi.unstubAllGlobals();
  });

  it('saves display settings as the exact stored JSON and applies reduced motion', async () => {
    renderApp();
    await signIn();
    fireEvent.click(screen.getByRole('button', { name: '화면 설정' }));
    fireEvent.click(screen.getByLabelText(/촘촘하게/));
    fireEvent.click(screen.getByLabelText('화면 움직임 줄이기'));
    fireEvent.click(screen.getByRole('button', { name: '설정 저장' }));
    expect(localStorage.getItem(PREFERENCES_KEY)).toBe('{"version":1,"density":"compact","reduceMotion":true,"saleDeduct":"auto"}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.querySelector('.app-shell')!.classList.contains('reduce-motion')).toBe(true);
  });

  it('keeps the settings open with the storage message when the write is refused', async () => {
    renderApp();
    await signIn();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    fireEvent.click(screen.getByRole('button', { name: '화면 설정' }));
    fireEvent.click(screen.getByRole('button', { name: '설정 저장' }));
    expect(screen.getByRole('alert').textContent).toBe('설정을 보존할 수 없습니다. 저장 공간을 확인한 뒤 다시 시도해 주세요.');
    expect(screen.getByRole('dialog', { name: '화면 설정' })).toBeTruthy();
    vi.restoreAllMocks();
  });

  it('signs out from the account menu back to the sign-in screen', async () => {
    savedMember = { supported: true, username: 'seller', saved: true };
    renderApp();
    await signIn();
    const account = screen.getByRole('button', { name: /seller/ });
    expect(account.textContent).toContain('KREAM 연결됨');
    fireEvent.click(account);
    fireEvent.click(within(screen.getByRole('group', { name: '계정 기능' })).getByRole('button', { name: '로그아웃' }));
    expect(shell.callsOf('connection_disconnect')).toHaveLength(1);
    expect(screen.queryByRole('navigation', { name: '작업 탐색' })).toBeNull();
    await reply('connection_disconnect', { ...signedOut(6), authorityGeneration: 3, phase: 'cancelling', busy: true });
    await poll({ ...signedOut(7), authorityGeneration: 3 });
    expect(screen.getByRole('heading', { name: 'NIVRA 로그인' })).toBeTruthy();
  });

  it('the account dialog shows the verified member and account', async () => {
    savedMember = { supported: true, username: 'seller', saved: true };
    renderApp();
    await signIn();
    fireEvent.click(screen.getByRole('button', { name: /seller/ }));
    fireEvent.click(screen.getByRole('button', { name: '저장 계정' }));
    await serveBackground();
    const dialog = screen.getByRole('dialog', { name: '계정 · KREAM 연결' });
    expect(within(dialog).getByText('계정 신원 확인됨')).toBeTruthy();
    expect(within(dialog).getByText('seller')).toBeTruthy();
    expect(within(dialog).getByText('연결됨 (이 기기에 저장 안 함)')).toBeTruthy();
  });

  it('keeps a running marketplace pane alive on other screens and offers the way back', async () => {
    let mounts = 0;
    function Pane({ tab, visible, report }: MarketPaneProps) {
      useEffect(() => {
        mounts += 1;
        report({ autoBid: { running: true, rows: 1234 }, keepAlive: false, pendingBid: 'storage' });
      }, [report]);
      return <p>{`pane ${tab} ${visible ? 'shown' : 'hidden'}`}</p>;
    }
    MARKET_PANE.component = Pane;
    renderApp();
    await signIn();
    expect(screen.queryByText(/^pane/)).toBeNull();
    const rail = screen.getByRole('group', { name: '대메뉴' });
    fireEvent.click(within(rail).getByRole('button', { name: 'KREAM+' }));
    expect(screen.getByText('pane normal shown')).toBeTruthy();
    fireEvent.click(within(rail).getByRole('button', { name: 'INVENTORY' }));
    expect(screen.getByText('pane normalauto hidden', { ignore: '' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: '재고 관리' })).toBeTruthy();
    expect(screen.getByText('결과를 확인하지 못한 입찰 요청이 있습니다.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '자동입찰 1,234행 진행 중' }));
    expect(screen.getByText('pane normalauto shown')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /자동입찰 .*행 진행 중/ })).toBeNull();
    expect(mounts).toBe(1);
  });

  it('asks before signing out while the KREAM data are being read', async () => {
    renderApp();
    await signIn();
    cleanup();
    render(<App screens={{ inventory: InventoryStub }} collectionReading={() => true} />);
    await serveBackground();
    fireEvent.click(screen.getByRole('button', { name: /KREAM 연결됨/ }));
    fireEvent.click(screen.getByRole('button', { name: '로그아웃' }));
    const question = screen.getByRole('dialog', { name: '로그아웃할까요?' });
    expect(document.activeElement).toBe(within(question).getByRole('button', { name: '계속 읽기' }));
    fireEvent.keyDown(question, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(shell.callsOf('connection_disconnect')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: /KREAM 연결됨/ }));
    fireEvent.click(screen.getByRole('button', { name: '로그아웃' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: '로그아웃' }));
    expect(shell.callsOf('connection_disconnect')).toHaveLength(1);
  });
});

describe('once-only behaviour under StrictMode', () => {
  it('opens the browser ahead once although effects run twice', async () => {
    savedKream = { supported: true, username: 'me@mail.com', saved: true, confirmed: true };
    render(
      <StrictMode>
        <App screens={{ inventory: InventoryStub }} />
      </StrictMode>,
    );
    // The read of the first, discarded mount may be out too; answer every read.
    for (const call of shell.callsOf('connection_status')) {
      answered.add(call);
      call.resolve(memberReady());
    }
    await tick();
    await serveBackground();
    expect(shell.callsOf('connection_chrome_open')).toHaveLength(1);
    await reply('connection_chrome_open', memberReady({ generation: 6 }));
    await poll(memberReady({ generation: 7 }));
    expect(shell.callsOf('connection_chrome_open')).toHaveLength(1);
  });

  it('Escape on the KREAM step disconnects', async () => {
    renderApp();
    await reply('connection_status', browserReady());
    fireEvent.keyDown(window, { key: 'Escape', isComposing: true });
    expect(shell.callsOf('connection_disconnect')).toHaveLength(0);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(shell.callsOf('connection_disconnect')).toHaveLength(1);
  });
});
