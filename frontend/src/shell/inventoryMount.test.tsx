// The inventory screens as the signed-in frame mounts them: the whole App against a
// scripted native side that serves the connection status and the inventory commands.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, resetConnectionsForTests } from '../App';
import type { ConnectionStatus } from '../connection/connectionAdapter';
import { forgetPrewarmForTests } from '../connection/SignInScreen';
import { resetHoldingsStore } from '../dashboard/holdings';
import { resetInventoryControllers } from '../inventory/inventoryController';
import { signedInStatus } from '../test/connectionFixtures';
import { tick, until } from '../test/fakeTime';
import { installFakeNativeInventory, type FakeNativeInventory } from '../test/fakeNativeInventory';

let native: FakeNativeInventory;
let status: ConnectionStatus;

const signedOut = (authorityGeneration: number): ConnectionStatus => ({
  ...signedInStatus({ authorityGeneration }),
  phase: 'disconnected',
  memberVerified: false,
  chromeRunning: false,
  accountVerified: false,
  checkedAt: null,
});

const rail = () => screen.getByRole('group', { name: '대메뉴' });
const menu = () => screen.getByRole('group', { name: '중메뉴' });

function open(section: string, entry: string): void {
  fireEvent.click(within(rail()).getByRole('button', { name: section }));
  fireEvent.click(within(menu()).getByRole('button', { name: entry }));
}

async function signIn(authorityGeneration = 2): Promise<void> {
  status = signedInStatus({ authorityGeneration });
  await until(() => screen.getByRole('navigation', { name: '작업 탐색' }));
}

async function signOut(): Promise<void> {
  status = signedOut(status.authorityGeneration);
  await until(() => screen.getByRole('heading', { name: 'NIVRA 로그인' }));
}

async function saveNewItem(name: string): Promise<void> {
  const button = screen.getByRole('button', { name: '새 재고' }) as HTMLButtonElement;
  await until(() => !button.disabled);
  fireEvent.click(button);
  const dialog = screen.getByRole('dialog', { name: '새 재고' });
  fireEvent.click(within(dialog).getByRole('radio', { name: '직접 입력' }));
  fireEvent.change(within(dialog).getByLabelText('상품명', { exact: false }), { target: { value: name } });
  fireEvent.change(within(dialog).getByLabelText('모델 번호', { exact: false }), { target: { value: 'MT-0001' } });
  fireEvent.change(within(dialog).getByLabelText('사이즈', { exact: false }), { target: { value: '270' } });
  fireEvent.click(within(dialog).getByRole('button', { name: '재고 저장' }));
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetInventoryControllers();
  Object.defineProperty(window, 'matchMedia', {
    configurable: true,
    value: (query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }),
  });
  native = installFakeNativeInventory();
  status = signedOut(1);
  native.override('connection_status', () => status);
  native.override('connection_saved_account', () => ({ supported: true, username: null, saved: false, confirmed: false }));
  native.override('support_record', () => null);
  native.override('kream_holdings', () => ({
    workspace: 'lab-main',
    authorityGeneration: status.authorityGeneration,
    source: 'collectedKream',
    revision: 0,
    lastObservedAt: null,
    wholeSyncedAt: null,
    rows: [],
    counts: { bidding: 0, inStock: 0, pending: 0 },
    goneRows: [],
    unconfirmedRows: [],
  }));
  native.override('inventory_sale_sync', () => ({
    workspace: 'lab-main',
    authorityGeneration: status.authorityGeneration,
    deducted: 0,
    restored: 0,
    pending: [],
  }));
  render(<App />);
});

afterEach(() => {
  cleanup();
  resetConnectionsForTests();
  forgetPrewarmForTests();
  resetInventoryControllers();
  resetHoldingsStore();
  native.remove();
  vi.useRealTimers();
});

// Each case signs in and renders the whole frame; a loaded machine needs more than the default time.
describe('inventory screens in the signed-in frame', { timeout: 20_000 }, () => {
  it('opens on the inventory list and reaches recovery and activity through the tools menu', async () => {
    await signIn();
    await until(() => screen.getByText('현재 재고 48개 (직접 48 + 보관 0)'));
    expect(screen.getByRole('heading', { name: '재고 관리', level: 1 })).toBeTruthy();

    open('도구', '자료 · 복구');
    expect(screen.getByRole('heading', { name: '자료 · 복구', level: 1 })).toBeTruthy();
    expect(screen.getByRole('button', { name: '자료 관리' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '계정 연결 확인' }));
    expect(screen.getByRole('dialog', { name: '계정 · KREAM 연결' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });

    open('도구', '작업 기록');
    expect(screen.getByRole('heading', { name: '작업 기록', level: 1 })).toBeTruthy();
    expect(screen.getByText('아직 기록이 없습니다')).toBeTruthy();
  });

  it('draws compact rows as soon as the display settings say so', async () => {
    await signIn();
    const firstRow = () => within(screen.getByRole('list', { name: '재고 목록' })).getAllByRole('listitem')[0];
    await until(() => firstRow());
    expect(firstRow().style.height).toBe('64px');
    fireEvent.click(screen.getByRole('button', { name: '화면 설정' }));
    fireEvent.click(screen.getByLabelText('촘촘하게', { exact: false }));
    fireEvent.click(screen.getByRole('button', { name: '설정 저장' }));
    await until(() => firstRow().style.height === '48px');
  });

  it('shows the saves to confirm on other screens, and 요청 확인 opens 자료 · 복구', async () => {
    await signIn();
    native.dropReplyOnce('outbox_execute');
    await saveNewItem('끊긴 저장');
    await until(() => screen.getByText('저장 결과를 확인할 요청 1건이 있습니다.'));

    open('도구', '작업 기록');
    const notice = screen.getByText('저장 결과를 확인할 요청 1건이 있습니다.').closest('[role="status"]') as HTMLElement;
    fireEvent.click(within(notice).getByRole('button', { name: '요청 확인' }));
    expect(screen.getByRole('heading', { name: '자료 · 복구', level: 1 })).toBeTruthy();
    await until(() => screen.getByText('끊긴 저장'));
    // The recovery screen lists the saves itself; the inventory screen shows its own banner.
    open('INVENTORY', '재고 관리');
    expect(screen.getAllByText('저장 결과를 확인할 요청 1건이 있습니다.')).toHaveLength(1);
  });

  it('Ctrl+K goes to the inventory and focuses its search, but not while a dialog is open', async () => {
    await signIn();
    open('도구', '작업 기록');
    fireEvent.keyDown(window, { key: 'F1' });
    expect(screen.getByRole('dialog', { name: '도움말' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    await tick(50);
    expect(screen.getByRole('heading', { name: '작업 기록', level: 1 })).toBeTruthy();

    fireEvent.click(within(screen.getByRole('dialog', { name: '도움말' })).getByRole('button', { name: '닫기' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    await until(() => document.activeElement === screen.getByRole('searchbox', { name: '재고 검색' }));
    expect(screen.getByRole('heading', { name: '재고 관리', level: 1 })).toBeTruthy();
  });

  it('signing out drops what the inventory screens held for that sign-in', async () => {
    await signIn(2);
    await saveNewItem('로그아웃 전 저장');
    await until(() => screen.getByText('재고를 등록했습니다.'));
    open('도구', '작업 기록');
    expect(screen.getByText('재고를 등록했습니다.')).toBeTruthy();

    await signOut();
    // Even a sign-in under the same authority generation starts with an empty activity log.
    await signIn(2);
    open('도구', '작업 기록');
    expect(screen.getByText('아직 기록이 없습니다')).toBeTruthy();
  });
});
